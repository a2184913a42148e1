/*
 * Finds out which models, thinking levels and external agents an agent program offers, mostly by
 * running the program with a listing or help option and parsing what it prints. ListModels picks
 * the discovery by provider name and sends all but Claude's through a short-lived cache; thinking
 * levels are cached separately under the program and its version. A typical discovery resolves the
 * program, bounds its time with limited, runs it through runProbe and parses the output, and many
 * then fall back to a static list. ValidateThinkingLevel works on the list that ListModels
 * returns.
 */
#include "daemon/models/catalog.h"

#include <cctype>

#include "agent/kinds.h"
#include "agent/oneshot/oneshot.h"
#include "agent/opencode/opencode.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/models/parsers.h"

namespace tavix::models {
namespace {

using std::chrono::seconds;

constexpr Duration kModelCacheTTL = seconds(60);
// Levels can be kept longer than model lists because their key contains the program's version, so
// an upgraded program misses the cache at once.
constexpr Duration kThinkingCacheTTL = seconds(600);
constexpr Duration kCodebuddyHelpTTL = seconds(60);
// A help text or a listing is small; more than this is not a listing.
constexpr std::size_t kProbeOutputLimit = 4u << 20;
// The help and debug-listing probes of the level discovery have no limit of their
// own in the caller's context; they get the longest limit any listing probe has.
constexpr Duration kLevelProbeLimit = seconds(35);

// Spellings of one request, tried in order until an output parses, since programs differ in the
// option they accept.
const std::vector<std::vector<std::string>> kAgentListJSONForms = {
    {"agents", "list", "--json"}, {"agents", "list", "--output", "json"}, {"agents", "list", "-o", "json"}};

// The configured program, else the kind's default command.
std::string orDefault(const std::string& path, std::string_view kind) {
  if (!path.empty()) return path;
  // A kind missing from the table serves as its own command name.
  const agent::agentKind* row = agent::findAgentKind(kind);
  return std::string(row ? row->executable : kind);
}

// Keeps lists from differently configured programs apart: "opencode" with the path /opt/oc becomes
// "opencode:/opt/oc", and without a path it stays "opencode".
std::string keyWithPath(const std::string& key, const std::string& path) {
  return path.empty() ? key : key + ":" + path;
}

// ListModels sends these names to listACP. One without a branch of its own there gets an empty
// list, not a static one, when discovery finds nothing.
bool isACPKey(const std::string& key) {
  static const char* const kKeys[] = {"copilot", "hermes", "kimi", "kiro", "qoder", "traecli", "grok", "zcode"};
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

std::string inferCopilotProvider(std::string_view id) {
  if (HasPrefix(id, "gpt-")) return "openai";
  // Matches "o", digits, then the end or a dash: "o3" and "o4-mini" pass, "o3x" and "opus" do not.
  // The cast is needed because isdigit is undefined for a negative char.
  if (id.size() > 1 && id[0] == 'o' && std::isdigit(static_cast<unsigned char>(id[1]))) {
    std::size_t i = 1;
    while (i < id.size() && std::isdigit(static_cast<unsigned char>(id[i]))) ++i;
    if (i == id.size() || id[i] == '-') return "openai";
  }
  if (HasPrefix(id, "claude-")) return "anthropic";
  if (HasPrefix(id, "gemini-")) return "google";
  if (HasPrefix(id, "grok-")) return "xai";
  return "";
}

ModelCatalog::ModelCatalog(ModelCatalogDeps deps) : deps_(std::move(deps)) {}

// Cache entries are both stamped and checked with this clock, so an injected one governs every
// expiry.
SteadyTime ModelCatalog::now() const { return deps_.now ? deps_.now() : std::chrono::steady_clock::now(); }

std::pair<Context, CancelFunc> ModelCatalog::limited(const Context& ctx, Duration limit) const {
  // The cap can only shorten a limit: with a cap of 5 seconds a limit of 15 becomes 5, with a cap
  // of 60 it stays 15. Zero or less means no cap.
  if (deps_.probeLimitCap > Duration::zero() && deps_.probeLimitCap < limit) limit = deps_.probeLimitCap;
  return WithTimeout(ctx, limit);
}

ModelCatalog::probeOutput ModelCatalog::runProbe(const Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env) const {
  // There are three outcomes. A program that ran to its end has started set, and succeeded tells
  // how it exited; one stopped midway has started set, a failure and partial output; for any other
  // error only failure is set.
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  // Only asked a question: a probe that outlives its context is killed at once.
  spec.killGrace = Duration::zero();
  spec.outputLimit = kProbeOutputLimit;
  probeOutput got;
  auto ran = RunProcess(ctx, spec);
  if (ran) {
    got.out = std::move(ran->out);
    got.err = std::move(ran->err);
    got.started = true;
    got.succeeded = ran->Success();
    // The output is kept beside the failure because several callers parse it whatever the exit
    // status was.
    if (!got.succeeded) {
      got.failure = NewError(ExitStatus{ran->exitCode, ran->termSignal, false}.String());
    }
    return got;
  }
  got.failure = ran.error();
  // A ProcessError carries what the program had written before it was stopped, so a listing cut
  // short can still be parsed.
  if (const auto* stopped = dynamic_cast<const ProcessError*>(ran.error().get())) {
    got.out = stopped->Partial().out;
    got.err = stopped->Partial().err;
    got.started = true;
  }
  return got;
}

std::string ModelCatalog::versionOf(const Context& ctx, const std::string& program) const {
  // An unknown version becomes an empty string, so the cache keys built from it can still be
  // formed.
  auto v = agent::detectCLIVersion(ctx, program, deps_.childEnv, deps_.versionLimits);
  return v ? *v : std::string();
}

// --- the dispatch and its cache ---

Result<ModelList> ModelCatalog::ListModels(const Context& ctx, const std::string& p, const std::string& path) {
  // The Claude list is static and rebuilt on each call. Only its levels come from the program, and
  // annotateClaudeThinking caches those.
  if (p == "claude") {
    ModelList models = claudeStaticModels();
    annotateClaudeThinking(ctx, models, path);
    return models;
  }
  if (p == "codex") {
    const std::string exe = orDefault(path, "codex");
    // The version is looked up on each call, even when the list is cached, so that an upgraded
    // Codex gets a new key instead of its predecessor's list.
    const std::string key = "codex:" + exe + ":" + versionOf(ctx, exe);
    return cachedDiscovery(key, [&]() -> Result<ModelList> { return listCodex(ctx, path); });
  }
  if (p == "codebuddy") {
    return cachedDiscovery("codebuddy", [&]() -> Result<ModelList> {
      ModelList models = discoverCodebuddyModels(ctx, path);
      // Levels are added inside the discovery so that the cached list already carries them.
      annotateCodebuddyThinking(ctx, models, path);
      return models;
    });
  }
  if (isACPKey(p)) return cachedDiscovery(p, [&]() -> Result<ModelList> { return listACP(ctx, p, path); });
  if (p == "opencode") {
    return cachedDiscovery(keyWithPath(p, path), [&]() -> Result<ModelList> { return discoverOpenCodeModels(ctx, path); });
  }
  if (p == "deveco") {
    return cachedDiscovery(keyWithPath(p, path), [&]() -> Result<ModelList> { return discoverDevecoModels(ctx, path); });
  }
  if (p == "ziverer") {
    // This discovery already returns a Result, so its error reaches the caller; cachedDiscovery
    // does not store it.
    return cachedDiscovery(keyWithPath(p, path), [&] { return discoverZiverERModels(ctx, path); });
  }
  using Runner = ModelList (ModelCatalog::*)(const Context&, const std::string&);
  // These probes share one signature and need nothing but the path. A discovery that also needs
  // the provider's name has its own branch.
  static const std::map<std::string, Runner, std::less<>> kProbes = {
      {"pi", &ModelCatalog::discoverPiModels},
      {"cursor", &ModelCatalog::discoverCursorModels},
      {"antigravity", &ModelCatalog::discoverAntigravityModels},
      {"qoderclicn", &ModelCatalog::discoverQoderclicnModels},
      {"DeepSeek-TUI", &ModelCatalog::discoverDeepseekModels},
  };
  if (auto it = kProbes.find(p); it != kProbes.end()) {
    return cachedDiscovery(p, [&]() -> Result<ModelList> { return (this->*(it->second))(ctx, path); });
  }
  if (p == "openclaw" || p == "vazazodiv") {
    return cachedDiscovery(p, [&]() -> Result<ModelList> { return discoverOpenclawAgents(ctx, p, path); });
  }
  return Fail(NewError("unknown agent type: " + Quote(p)));
}

// The discovery runs with the mutex released, as it can take many seconds and would otherwise
// block lookups for other providers. Two callers that miss together may therefore both run it, and
// the later store wins.
Result<ModelList> ModelCatalog::cachedDiscovery(const std::string& key, const std::function<Result<ModelList>()>& fn) {
  {
    std::lock_guard lk(modelCacheMu_);
    auto it = modelCache_.find(key);
    if (it != modelCache_.end() && now() < it->second.expiresAt) return it->second.models;
  }
  Result<ModelList> found = fn();
  if (!found) return found;
  // An empty list is not stored, so a program that gets installed or set up is asked again on the
  // next call. A static fallback that is not empty counts as found and is kept like any other
  // list.
  if (!found->empty()) {
    std::lock_guard lk(modelCacheMu_);
    // The time to live starts when the discovery ends, so a slow probe does not use up its own
    // entry's minute.
    modelCache_[key] = {*found, now() + kModelCacheTTL};
  }
  return found;
}

std::pair<bool, Error> ModelCatalog::ValidateThinkingLevel(const Context& ctx, const std::string& provider,
                                                           const std::string& path, const std::string& model,
                                                           const std::string& value) {
  // An empty value means that no level was chosen, which is valid for any model, so no discovery
  // is run.
  if (value.empty()) return {true, {}};
  Result<ModelList> catalogue = ListModels(ctx, provider, path);
  if (!catalogue) return {false, catalogue.error()};
  auto offers = [&](const Model& m) {
    if (!m.Thinking) return false;
    for (const ThinkingLevel& l : m.Thinking->SupportedLevels) {
      if (l.Value == value) return true;
    }
    return false;
  };
  const Model* chosen = nullptr;
  for (const Model& m : *catalogue) {
    // An empty model name stands for the first model marked as default; any other name must equal
    // an ID exactly.
    if (model.empty() ? m.Default : m.ID == model) {
      chosen = &m;
      break;
    }
  }
  if (!chosen) {
    // OpenCode's list may have no default model. With no model named, a level is then valid if at
    // least one listed model offers it. Elsewhere a missing default, and for every provider a
    // named model that is not listed, makes the level invalid without an error.
    if (!model.empty() || provider != "opencode") return {false, {}};
    for (const Model& m : *catalogue) {
      if (offers(m)) return {true, {}};
    }
    return {false, {}};
  }
  return {offers(*chosen), {}};
}

ModelList ModelCatalog::listCodex(const Context& ctx, const std::string& path) {
  const std::string exe = orDefault(path, "codex");
  // A list from the injected discovery is returned as it is, without the annotation below. A
  // failure is logged before the static list takes over; an empty result leads there silently.
  if (deps_.discoverCodexModels) {
    Result<ModelList> found = deps_.discoverCodexModels(ctx, path);
    if (found && !found->empty()) return *found;
    if (!found) {
      deps_.logger.Warn("codex dynamic discovery failed, using static fallback",
                        {{"cli", exe}, {"version", versionOf(ctx, exe)}, {"error", found.error()}});
    }
  }
  ModelList models = codexStaticModels();
  annotateCodexThinking(ctx, models, path);
  // This must follow the annotation: it fills only models still without levels, so what the
  // program reported takes precedence over the static values.
  for (Model& m : models) {
    if (!m.Thinking) m.Thinking = codexStaticThinkingFallback(m.ID);
  }
  return models;
}

ModelList ModelCatalog::listACP(const Context& ctx, const std::string& key, const std::string& path) {
  // An absent discoverer is turned into an error so that it takes the same fallback path as a
  // failed one.
  Result<ModelList> found = deps_.discoverACPModels ? deps_.discoverACPModels(ctx, key, path)
                                                    : Result<ModelList>(Fail(NewError("ACP model discovery unavailable")));
  if (!found && deps_.discoverACPModels && (key == "grok" || key == "zcode")) {
    deps_.logger.Debug(key + " model discovery fell back to static catalog", {{"error", found.error()}});
  }
  // A failure and an empty answer are treated alike from here on; found may be dereferenced only
  // when none is false.
  const bool none = !found || found->empty();
  if (key == "copilot") {
    if (none) return copilotStaticModels();
    for (Model& m : *found) {
      // The provider is derived from the ID only where discovery left it empty, so a reported one
      // is never overwritten.
      if (m.Provider.empty()) m.Provider = inferCopilotProvider(m.ID);
    }
    return *found;
  }
  if (key == "grok") {
    if (none) return grokStaticModels();
    // The static list must not be empty, because its first entry supplies the levels for
    // "grok-4.5". The other discovered models keep whatever levels discovery gave them.
    const ThinkingRef levels = grokStaticModels()[0].Thinking;
    for (Model& m : *found) {
      if (m.Provider.empty()) m.Provider = "xai";
      if (m.ID == "grok-4.5") m.Thinking = levels;
    }
    return *found;
  }
  if (key == "zcode") {
    if (none) return zcodeStaticModels();
    for (Model& m : *found) {
      if (m.Provider.empty()) m.Provider = "bigmodel";
    }
    return *found;
  }
  // A failure ends as an empty list, not an error. As cachedDiscovery does not store empty lists,
  // the next call tries again.
  return none ? ModelList{} : *found;
}

// --- command-line probes ---

Result<ModelList> ModelCatalog::discoverZiverERModels(const Context& ctx, const std::string& path) {
  const std::string exe = orDefault(path, "ziverer");
  auto located = LookPath(exe);
  // Among the known providers this is the only listing that reports a missing program or a failed
  // run to the caller of ListModels; the others answer with an empty or static list.
  if (!located) return Fail(Wrap(located.error(), "locate tavixai executable " + Quote(exe)));
  auto [c, cancel] = limited(ctx, seconds(30));
  probeOutput got = runProbe(c, *located, {"models", "list", "--json"}, ziverERIsolationEnv(deps_.childEnv, deps_.home));
  cancel();
  if (!got.succeeded) return Fail(Wrap(got.failure, "ziverer models list --json"));
  return parseZiverERModelsJSON(got.out);
}

ModelList ModelCatalog::discoverOpenCodeModels(const Context& ctx, const std::string& path) {
  auto located = LookPath(orDefault(path, "opencode"));
  if (!located) return {};
  // Both runs share this one limit. If the verbose listing takes 12 of the 15 seconds, the plain
  // one has 3 left.
  auto [c, cancel] = limited(ctx, seconds(15));
  ModelList models = parseOpenCodeModels(runProbe(c, *located, {"models", "--verbose"}, deps_.childEnv).out);
  // Used when the verbose form gave nothing that parses, for instance because the program rejects
  // the option. The exit status is not consulted; only the parsed result counts.
  if (models.empty()) models = parseOpenCodeModels(runProbe(c, *located, {"models"}, deps_.childEnv).out);
  cancel();
  return models;
}

ModelList ModelCatalog::discoverDevecoModels(const Context& ctx, const std::string& path) {
  auto [c, cancel] = limited(ctx, seconds(15));
  ModelList out;
  // The configured path is handed on unresolved, and may be empty. The models get no default mark
  // and no levels, so ValidateThinkingLevel rejects any level but the empty one for them.
  for (const agent::devecoModel& m : agent::discoverDevecoModels(c, path, deps_.childEnv)) {
    out.push_back({m.ID, m.Label, m.Provider, false, nullptr});
  }
  cancel();
  return out;
}

ModelList ModelCatalog::discoverPiModels(const Context& ctx, const std::string& path) {
  auto located = LookPath(orDefault(path, "pi"));
  if (!located) return {};
  auto [c, cancel] = limited(ctx, seconds(15));
  probeOutput got = runProbe(c, *located, {"--list-models"}, deps_.childEnv);
  cancel();
  // Only a run that failed without a word is given up here. A failed run that printed something is
  // still parsed.
  if (!got.succeeded && got.out.empty() && got.err.empty()) return {};
  // The listing may arrive on standard error, which is read when standard output is blank.
  return parsePiModels(TrimSpace(got.out).empty() ? got.err : got.out);
}

ModelList ModelCatalog::discoverQoderclicnModels(const Context& ctx, const std::string& path) {
  auto located = LookPath(orDefault(path, "qoderclicn"));
  if (!located) return qoderclicnStaticModels();
  auto [c, cancel] = limited(ctx, seconds(5));
  probeOutput got = runProbe(c, *located, {"--model-list"}, deps_.childEnv);
  cancel();
  // A failed run's output is dropped, unlike in discoverPiModels, so a partial listing cannot
  // replace the static one.
  ModelList models = got.succeeded ? parseQoderclicnModels(got.out) : ModelList{};
  return models.empty() ? qoderclicnStaticModels() : models;
}

ModelList ModelCatalog::discoverDeepseekModels(const Context& ctx, const std::string& path) {
  auto [c, cancel] = limited(ctx, seconds(15));
  // The program is not looked up first: if it cannot be started, runProbe reports a failure, and
  // that leads to the static list below.
  probeOutput got = runProbe(c, orDefault(path, "DeepSeek-TUI"), {"models", "--json"}, deps_.childEnv);
  cancel();
  // An output that does not parse gives no value and a parsed listing may be empty; both end in
  // the static list.
  std::optional<ModelList> models = got.succeeded ? parseDeepseekModelsJSON(got.out) : std::nullopt;
  return models && !models->empty() ? *models : deepseekStaticModels();
}

ModelList ModelCatalog::discoverAntigravityModels(const Context& ctx, const std::string& path) {
  auto located = LookPath(orDefault(path, "antigravity"));
  if (!located) return {};
  auto [c, cancel] = limited(ctx, seconds(10));
  ModelList out;
  for (const std::string& id : agent::listAntigravityModels(c, *located, deps_.childEnv)) {
    // The program gives only identifiers, so each one also serves as the label.
    out.push_back({id, id, "antigravity", false, nullptr});
  }
  cancel();
  return out;
}

ModelList ModelCatalog::discoverCursorModels(const Context& ctx, const std::string& path) {
  auto located = LookPath(orDefault(path, "cursor"));
  if (!located) return cursorStaticModels();
  auto [c, cancel] = limited(ctx, seconds(15));
  probeOutput got = runProbe(c, *located, {"--list-models"}, deps_.childEnv);
  cancel();
  // The exit status is not checked: a failed run without a readable listing parses to nothing and
  // so ends in the static list.
  ModelList models = parseCursorModels(got.out);
  return models.empty() ? cursorStaticModels() : models;
}

ModelList ModelCatalog::discoverCodebuddyModels(const Context& ctx, const std::string& path) {
  // The lookup only tests that the program is there. The original path is passed on, since
  // codebuddyHelpOutput works out the program by itself.
  if (!LookPath(orDefault(path, "codebuddy"))) return codebuddyStaticModels();
  ModelList models = parseCodebuddyModels(codebuddyHelpOutput(ctx, path));
  return models.empty() ? codebuddyStaticModels() : models;
}

// The model list and the thinking levels are both read from this one text. Caching it per program
// lets a single ListModels call use it twice while running the program once.
std::string ModelCatalog::codebuddyHelpOutput(const Context& ctx, const std::string& path) {
  const std::string exe = orDefault(path, "codebuddy");
  {
    std::lock_guard lk(codebuddyHelpMu_);
    auto it = codebuddyHelp_.find(exe);
    if (it != codebuddyHelp_.end() && now() < it->second.expiresAt) return it->second.output;
  }
  auto [c, cancel] = limited(ctx, seconds(35));
  probeOutput got = runProbe(c, exe, {"--help"}, deps_.childEnv);
  cancel();
  // Help may be printed on either stream, so both are joined. Any text is stored, whatever the
  // exit status; an empty one is not, so the next caller runs the program again.
  std::string text = got.out + got.err;
  if (!text.empty()) {
    std::lock_guard lk(codebuddyHelpMu_);
    codebuddyHelp_[exe] = {text, now() + kCodebuddyHelpTTL};
  }
  return text;
}

// --- agent lists ---

ModelList ModelCatalog::discoverOpenclawAgents(const Context& ctx, const std::string& p, const std::string& path) {
  auto located = LookPath(orDefault(path, p));
  if (!located) return {};
  // A kind marked as desktop agent is run in the isolation environment, built from the daemon's
  // child environment and home; others get the child environment as it is.
  const std::vector<std::string> env =
      agent::kindIs(p, &agent::agentKind::desktopAgent) ? ziverERIsolationEnv(deps_.childEnv, deps_.home)
                                                        : deps_.childEnv;
  // One limit covers up to four runs, the three JSON forms and the plain one. A form that hangs
  // uses up the time of those after it.
  auto [c, cancel] = limited(ctx, seconds(30));
  for (const auto& form : kAgentListJSONForms) {
    probeOutput got = runProbe(c, *located, form, env);
    // A failing exit alone does not rule a form out, since the program may have printed its list
    // anyway.
    if (!got.succeeded && got.out.empty()) continue;
    // No value means that the output was not a JSON listing, so the next form is tried. A listing
    // that parsed ends the search even if it names no agents.
    if (auto models = parseOpenclawAgentsJSON(got.out, p)) {
      cancel();
      return *models;
    }
  }
  // The last resort is the text listing, which has a parser of its own.
  probeOutput plain = runProbe(c, *located, {"agents", "list"}, env);
  cancel();
  if (plain.succeeded || !plain.out.empty()) return parseOpenclawAgents(plain.out, p);
  return {};
}

Result<ModelCatalog::ExternalAgents> ModelCatalog::DiscoverExternalAgents(const Context& ctx, const std::string& p,
                                                                          const std::string& path) {
  // A kind without this discovery gets a default result and no error. An actual answer has its
  // second field set to true, even when its list of agents is empty.
  if (!agent::kindIs(p, &agent::agentKind::externalAgentDiscovery)) return ExternalAgents{};
  const std::string exe = orDefault(path, p);
  auto located = LookPath(exe);
  // A missing program is an error here, whereas discoverOpenclawAgents returns an empty list for
  // it, so the caller can tell it from a program without agents.
  if (!located) return Fail(Wrap(located.error(), "locate " + p + " executable " + Quote(exe)));
  const std::vector<std::string> env = ziverERIsolationEnv(deps_.childEnv, deps_.home);
  auto [c, cancel] = limited(ctx, seconds(30));
  for (const auto& form : kAgentListJSONForms) {
    probeOutput got = runProbe(c, *located, form, env);
    if (!got.succeeded && got.out.empty()) continue;
    if (auto agents = parseExternalAgentsJSON(got.out)) {
      cancel();
      return ExternalAgents{std::move(*agents), true};
    }
  }
  cancel();
  // Only the JSON forms are tried; there is no text fallback as in discoverOpenclawAgents, so
  // output that never parses is a failure.
  return Fail(NewError(p + " agents list --json: no parseable output"));
}

// --- thinking levels ---

std::pair<ThinkingMap, bool> ModelCatalog::thinkingCacheGet(const std::string& key) {
  // The flag is needed because an empty map is a valid cached answer, meaning that no levels were
  // found. Without it such programs would be probed on each call.
  std::lock_guard lk(thinkingCacheMu_);
  auto it = thinkingCache_.find(key);
  if (it == thinkingCache_.end() || now() > it->second.expiresAt) return {{}, false};
  return {it->second.value, true};
}

void ModelCatalog::thinkingCachePut(const std::string& key, ThinkingMap value) {
  std::lock_guard lk(thinkingCacheMu_);
  thinkingCache_[key] = {std::move(value), now() + kThinkingCacheTTL};
}

namespace {

std::string thinkingKey(const char* provider, const std::string& exe, const std::string& version) {
  // NUL cannot occur in a path or a version line, so the parts never run together.
  return std::string(provider) + '\0' + exe + '\0' + version;
}

// Models missing from the map keep the levels they had. listCodex relies on this: what is still
// unset afterwards gets the static fallback.
void fill(ModelList& models, const ThinkingMap& levels) {
  for (Model& m : models) {
    if (auto it = levels.find(m.ID); it != levels.end()) m.Thinking = it->second;
  }
}

}  // namespace

void ModelCatalog::annotateClaudeThinking(const Context& ctx, ModelList& models, const std::string& path) {
  const std::string exe = orDefault(path, "claude");
  const std::string key = thinkingKey("claude", exe, versionOf(ctx, exe));
  auto [levels, found] = thinkingCacheGet(key);
  if (!found) {
    auto [c, cancel] = limited(ctx, kLevelProbeLimit);
    probeOutput help = runProbe(c, exe, {"--help"}, deps_.childEnv);
    cancel();
    // The help text names the effort levels as one set, which projectClaudeLevels turns into
    // levels per model. If the run fails, a static set takes its place.
    levels = projectClaudeLevels(help.succeeded ? claudeEffortSupersetFromHelp(help.out + help.err)
                                                : claudeStaticEffortFallback);
    // The result is stored in either case, so the levels from a failed run also stay for the
    // cache's ten minutes.
    thinkingCachePut(key, levels);
  }
  fill(models, levels);
}

void ModelCatalog::annotateCodexThinking(const Context& ctx, ModelList& models, const std::string& path) {
  const std::string exe = orDefault(path, "codex");
  const std::string key = thinkingKey("codex", exe, versionOf(ctx, exe));
  auto [levels, found] = thinkingCacheGet(key);
  if (!found) {
    auto [c, cancel] = limited(ctx, kLevelProbeLimit);
    probeOutput listing = runProbe(c, exe, {"debug", "models", "--bundled"}, deps_.childEnv);
    cancel();
    // A failed listing gives an empty map, which is cached too. fill then changes nothing, and
    // listCodex supplies the static levels.
    levels = listing.succeeded ? parseCodexDebugModels(listing.out) : ThinkingMap{};
    thinkingCachePut(key, levels);
  }
  fill(models, levels);
}

void ModelCatalog::annotateCodebuddyThinking(const Context& ctx, ModelList& models, const std::string& path) {
  const std::string exe = orDefault(path, "codebuddy");
  const std::string key = thinkingKey("codebuddy", exe, versionOf(ctx, exe));
  auto [levels, found] = thinkingCacheGet(key);
  if (!found) {
    // discoverCodebuddyModels has usually just fetched this text, so it normally comes from the
    // help cache without another run.
    std::vector<std::string> superset = codebuddyEffortSupersetFromHelp(codebuddyHelpOutput(ctx, path));
    levels.clear();
    if (!superset.empty()) {
      // The help text gives one set for the whole program, so all models point to the same object.
      // It is const, so no model can change another's levels. With "low" and "high" found and
      // models a and b, both offer exactly these two.
      auto shared = std::make_shared<const ModelThinking>(ModelThinking{levelsFrom(superset, claudeEffortLabel), "medium"});
      for (const Model& m : models) levels[m.ID] = shared;
    }
    thinkingCachePut(key, levels);
  }
  fill(models, levels);
}

}  // namespace tavix::models
