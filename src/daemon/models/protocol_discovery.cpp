/*
 * Finds the models of agent programs by starting them as children and exchanging JSON-RPC
 * messages, one per line, over standard input and output. discoverACPModels sends initialize, an
 * optional authenticate and session/new; discoverCodexModels sends initialize, the initialized
 * notice and model/list page by page. Both use lineConversation, which owns the child and its
 * reading, and an exchange class that discards lines until the one with the awaited id arrives.
 * One time limit covers the whole conversation, and the child is reaped before either function
 * returns. The parse functions need only decoded JSON.
 */
#include "daemon/models/protocol_discovery.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "agent/acp/acp.h"
#include "agent/acp/gated.h"
#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/kinds.h"
#include "agent/pipe_io.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"

namespace tavix::models {
namespace {

using std::chrono::seconds;

constexpr std::size_t kFirstLineBuffer = 1u << 20;
constexpr std::size_t kMaxLineBytes = 4u << 20;
constexpr std::size_t kCodexStderrKeep = 4096;
constexpr const char* kClientName = "tavix-model-discovery";
constexpr const char* kClientVersion = "0.1.0";

// The cap can only shorten the limit: with 15 seconds, a cap of 5 gives 5, while a cap of 20 or of
// zero leaves 15. The caller has to run the returned cancel function to release the limit.
std::pair<Context, CancelFunc> limited(const Context& ctx, Duration limit, Duration cap) {
  if (cap > Duration::zero() && cap < limit) limit = cap;
  return WithTimeout(ctx, limit);
}

// Keeps the first bytes written to it and reports every write as complete. Written
// by the process's standard-error copier, read after the process was reaped.
class headBuffer final : public agent::Writer {
 public:
  explicit headBuffer(std::size_t keep) : keep_(keep) {}
  Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    // With 4096 to keep and 4000 held, a write of 200 bytes adds its first 96 and drops the rest.
    if (buf_.size() < keep_) buf_.append(data.substr(0, keep_ - buf_.size()));
    return {};
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return buf_;
  }

 private:
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::string buf_;
};

// One child spoken to line by line on the calling thread: a request is written, then
// lines are read until its answer. Ending it closes the input, kills the group at
// once and reaps it.
class lineConversation {
 public:
  // Returned by pointer because the line reader's callback captures this, so the object must stay
  // at one address.
  static Result<std::unique_ptr<lineConversation>> start(const Context& ctx, const std::string& program,
                                                         std::vector<std::string> args, std::vector<std::string> env,
                                                         std::shared_ptr<agent::Writer> stderrSink) {
    agent::agentProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.env = std::move(env);
    spec.stderrSink = std::move(stderrSink);
    // Only asked a question: nothing to finish, so no grace before the kill.
    spec.killGrace = Duration::zero();
    auto proc = agent::agentProcess::Start(ctx, spec);
    if (!proc) return Fail(proc.error());
    return std::unique_ptr<lineConversation>(new lineConversation(ctx, std::move(*proc)));
  }
  ~lineConversation() { end(); }

  // Takes effect once however often it is called, since the ACP path calls it from its finisher
  // and the destructor calls it again.
  void end() {
    if (ended_) return;
    ended_ = true;
    proc_->Stdin().Close();
    proc_->Stop();
    (void)proc_->Wait();
  }

  // A program that has ended has closed its input. What it wrote before, if anything,
  // is read next, and the read then reports the end of its output, so the broken pipe
  // is left to that read; otherwise which of the two errors a caller saw would depend
  // on whether the program's exit came before or after this write.
  Error send(const Json& msg) {
    // The replace handler substitutes invalid UTF-8 instead of throwing. The compact dump escapes
    // newlines inside strings, so each message takes exactly one line and the added newline ends
    // it.
    Error err = proc_->Stdin().WriteAll(ctx_, msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    if (const auto* e = As<ErrnoError>(err); e && e->Code() == EPIPE) return {};
    return err;
  }

  // The next non-blank line that decodes as a JSON object. At the end of the output
  // it fails with the time limit when that has passed (a reader ended by the limit
  // reports the limit, not the closed pipe), else with the reader's error, else with
  // `eofText`.
  Result<Json> nextObject(std::string_view eofText) {
    for (;;) {
      auto line = lines_.Next();
      if (!line || !*line) {
        if (Error expired = ctx_.Err()) return Fail(expired);
        if (!line) return Fail(line.error());
        return Fail(NewError(std::string(eofText)));
      }
      const std::string trimmed = TrimSpace(**line);
      if (trimmed.empty()) continue;
      auto parsed = ParseJSON(trimmed);
      // Other text on standard output, such as a banner or a bare JSON number, is skipped, so the
      // loop ends with an object, a read failure or the end of the output.
      if (parsed && parsed->is_object()) return std::move(*parsed);
    }
  }

 private:
  lineConversation(Context ctx, std::unique_ptr<agent::agentProcess> proc)
      : ctx_(std::move(ctx)),
        proc_(std::move(proc)),
        lines_([this](char* b, std::size_t n) { return proc_->Stdout().Read(ctx_, b, n); }, kFirstLineBuffer,
               kMaxLineBytes) {}

  // The reader's callback uses ctx_ and proc_, so both are declared before lines_: they are built
  // earlier and destroyed later.
  Context ctx_;
  std::unique_ptr<agent::agentProcess> proc_;
  agent::LineReader lines_;
  bool ended_ = false;
};

bool readStringField(const Json& obj, std::string_view key, std::string& out) {
  return !ReadField(obj, key, out);
}

// --- the Agent Client Protocol ---------------------------------------------------------

struct acpDiscoveryProvider {
  std::string defaultBin;
  std::vector<std::string> extraEnv;
  std::string tmpdirPrefix;
  std::vector<std::string> acpArgs;
  // Needed because an empty acpArgs alone means the default single argument acp; this flag makes
  // empty mean no arguments.
  bool omitACPArgs = false;
  // Empty means parseACPSessionNewModels. Returning nothing counts as a failed stage, an empty
  // list as success.
  std::function<std::optional<ModelList>(const Json&)> parseSessionNew;
  // When set, its choice is sent as an authenticate request before session/new; env is the child's
  // environment list, extra entries included.
  std::function<Result<std::string>(const Json& initializeResult, const std::vector<std::string>& env)>
      selectAuthMethod;
  // Decides whether discoverACPModels returns a failure as an error or logs it and returns an
  // empty list.
  bool strictErrors = false;
};

std::optional<acpDiscoveryProvider> acpProviderFor(const std::string& key) {
  acpDiscoveryProvider p;
  p.tmpdirPrefix = "tavix-" + key + "-discovery-";
  if (key == "hermes") {
    p.extraEnv = {"HERMES_YOLO_MODE=1"};
  } else if (key == "kimi" || key == "kiro") {
    // their program with the common arguments
  } else if (key == "qoder") {
    p.acpArgs = {"--yolo", "--acp"};
  } else if (key == "traecli") {
    p.acpArgs = {"acp", "serve", "--yolo"};
  } else if (key == "copilot") {
    p.acpArgs = {"--acp"};
  } else if (key == "grok") {
    p.acpArgs = {"--no-auto-update", "agent", "--always-approve", "stdio"};
    p.strictErrors = true;
    p.selectAuthMethod = [](const Json& init, const std::vector<std::string>& env) {
      return selectGrokDiscoveryAuth(agent::extractACPAuthMethods(init), envEntryNonBlank(env, "XAI_API_KEY"));
    };
  } else if (key == "zcode") {
    p.omitACPArgs = true;
    p.extraEnv = agent::zcodeBinExtraEnv();
    p.parseSessionNew = parseZcodeConfigOptionModels;
    p.strictErrors = true;
  } else {
    return std::nullopt;
  }
  // A key added above needs its row in the kinds table first, because the pointer is used
  // directly.
  p.defaultBin = std::string(agent::findAgentKind(key)->executable);  // every key above has a row
  return p;
}

// A failure at one stage of the conversation.
struct stageError {
  std::string stage;
  Error cause;
};

// The sequential request of the discovery: ids count from 1 per conversation, and
// only a line whose id is exactly that decimal number answers it.
class acpExchange {
 public:
  explicit acpExchange(lineConversation& conv) : conv_(conv) {}

  Result<Json> request(const std::string& method, Json params) {
    const std::int64_t id = nextID_++;
    Json msg = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    if (Error err = conv_.send(msg)) return Fail(err);
    const std::string want = std::to_string(id);
    for (;;) {
      auto got = conv_.nextObject("unexpected EOF");
      if (!got) return Fail(got.error());
      const Json* rawID = FindKey(*got, "id");
      // Compares the JSON text, so for request 1 neither "1" in quotes nor 1.0 is an answer.
      // Notifications have no id and are skipped here too.
      if (!rawID || rawID->dump() != want) continue;
      const Json* e = FindKey(*got, "error");
      if (!e || e->is_null()) {
        const Json* result = FindKey(*got, "result");
        // A null result is accepted as an answer; only a missing one fails.
        if (!result) return Fail(NewError("response contained neither result nor error"));
        return *result;
      }
      std::int64_t code = 0;
      std::string message, data;
      // An error that is not an object still fails the request, with code 0 and empty texts.
      if (e->is_object()) {
        (void)ReadField(*e, "code", code);
        (void)ReadField(*e, "message", message);
        if (const Json* d = FindKey(*e, "data"); d && !d->is_null()) {
          data = d->is_string() ? d->get<std::string>() : TrimSpace(d->dump());
        }
      }
      return Fail(MakeError<agent::acpRPCError>(method, code, message, data));
    }
  }

 private:
  lineConversation& conv_;
  std::int64_t nextID_ = 1;
};

// The conversation's empty working directory; removed once, on every way out.
struct tempDir {
  std::string path;
  ~tempDir() { remove(); }
  void remove() {
    if (path.empty()) return;
    // The error_code form does not throw on a filesystem error, which matters because the
    // destructor calls this.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // Clearing the path makes the destructor's later call do nothing after the finisher has
    // removed the directory.
    path.clear();
  }
};

// Runs initialize, authenticate when configured, then session/new, and stops at the first failing
// stage. Each failure goes through the local fail, which fills failed for the caller's message or
// log; on success failed is left alone.
Result<ModelList> runACPConversation(const Context& parent, const std::string& path, const acpDiscoveryProvider& p,
                                     const ProtocolDiscoveryOptions& opts, stageError& failed) {
  auto fail = [&](std::string stage, Error cause) -> Result<ModelList> {
    failed = {std::move(stage), std::move(cause)};
    return Fail(failed.cause);
  };
  const std::string program = path.empty() ? p.defaultBin : path;
  auto located = LookPath(program);
  if (!located) return fail("executable lookup", located.error());

  auto [ctx, cancel] = limited(parent, seconds(15), opts.limitCap);
  std::vector<std::string> args = p.acpArgs;
  if (args.empty() && !p.omitACPArgs) args = {"acp"};
  std::vector<std::string> env = opts.childEnv;
  // This combined list goes both to the child and to selectAuthMethod, so the choice is based on
  // what the child is given.
  env.insert(env.end(), p.extraEnv.begin(), p.extraEnv.end());

  auto conv = lineConversation::start(ctx, *located, args, env, nullptr);
  if (!conv) {
    // The finisher does not exist yet, so the limit is released by hand here.
    cancel();
    return fail("process start", conv.error());
  }
  // The path stays empty until mkdtemp succeeds, so a failure before that removes nothing.
  tempDir cwd;
  // Every way out: the directory goes, then the input closes and the child is killed
  // and reaped, then the limit is released.
  ScopeExit finisher([&dir = cwd, &child = **conv, &stop = cancel] {
    dir.remove();
    child.end();
    stop();
  });

  acpExchange rpc(**conv);
  Json initParams = {{"protocolVersion", 1},
                     {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
                     {"clientCapabilities", Json::object()}};
  auto init = rpc.request("initialize", std::move(initParams));
  if (!init) return fail("initialize", init.error());

  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the six X characters in place, so it needs a writable string and pattern
  // afterwards holds the real directory name, for example /tmp/tavix-kimi-discovery- followed by
  // six characters.
  std::string pattern = (tmp / (p.tmpdirPrefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail("temporary cwd", PathErr("mkdtemp", pattern, errno));
  cwd.path = pattern;

  if (p.selectAuthMethod) {
    // Uses the initialize answer, from which the offered methods are taken, so it cannot run
    // earlier. A session is opened only after authentication succeeded.
    auto method = p.selectAuthMethod(*init, env);
    if (!method) return fail("auth method selection", method.error());
    auto authed = rpc.request("authenticate", {{"methodId", *method}, {"_meta", {{"headless", true}}}});
    if (!authed) return fail("authenticate (" + *method + ")", authed.error());
  }

  auto session = rpc.request("session/new", {{"cwd", cwd.path}, {"mcpServers", Json::array()}});
  if (!session) return fail("session/new", session.error());
  std::optional<ModelList> models = p.parseSessionNew ? p.parseSessionNew(*session) : parseACPSessionNewModels(*session);
  if (!models) return fail("session/new model parsing", NewError("response contained no model catalog"));
  // A catalogue parsed just as the limit passes, or as the parent is cancelled, is given up in
  // favour of that error.
  if (Error expired = ctx.Err()) return fail("completion", expired);
  return std::move(*models);
}

}  // namespace

std::string acpModelLabel(const std::string& name, const std::string& modelID) {
  std::string n = TrimSpace(name);
  if (n.empty() || EqualFold(n, "unknown")) return modelID;
  return n;
}

// Nothing means the answer has the wrong shape; an empty list means it is well formed but names no
// usable models. Member types are checked strictly, so one mistyped field rejects the whole
// answer.
std::optional<ModelList> parseACPSessionNewModels(const Json& result) {
  if (!result.is_object() && !result.is_null()) return std::nullopt;
  Json models;
  if (ReadField(result, "models", models)) return std::nullopt;
  if (models.is_null()) return ModelList{};
  if (!models.is_object()) return std::nullopt;
  Json available, availableSnake;
  std::string current, currentSnake;
  if (ReadField(models, "availableModels", available) || ReadField(models, "available_models", availableSnake) ||
      !readStringField(models, "currentModelId", current) || !readStringField(models, "current_model_id", currentSnake)) {
    return std::nullopt;
  }
  for (const Json* list : {&available, &availableSnake}) {
    if (!list->is_null() && !list->is_array()) return std::nullopt;
  }
  // The camel-case list wins when it has entries; an absent or empty one gives way to
  // available_models. The current id follows the same order.
  const Json& entries = (available.is_array() && !available.empty()) ? available : availableSnake;
  std::string currentID = TrimSpace(current);
  if (currentID.empty()) currentID = TrimSpace(currentSnake);

  ModelList out;
  std::set<std::string> seen;
  if (!entries.is_array()) return out;
  for (const Json& e : entries) {
    if (e.is_null()) continue;
    if (!e.is_object()) return std::nullopt;
    std::string modelId, modelIdSnake, name;
    if (!readStringField(e, "modelId", modelId) || !readStringField(e, "model_id", modelIdSnake) ||
        !readStringField(e, "name", name)) {
      return std::nullopt;
    }
    std::string id = TrimSpace(modelId);
    if (id.empty()) id = TrimSpace(modelIdSnake);
    if (id.empty() || !seen.insert(id).second) continue;
    Model m;
    m.ID = id;
    m.Label = acpModelLabel(name, id);
    // acme:m1 has the provider acme. Without a colon, or with one at the start, the provider stays
    // empty.
    if (auto colon = id.find(':'); colon != std::string::npos && colon > 0) m.Provider = id.substr(0, colon);
    m.Default = id == currentID;
    out.push_back(std::move(m));
  }
  return out;
}

// Reads the models and thinking levels from the session's configuration options. The options are
// decoded completely before one is chosen, so a malformed option rejects the answer even if it is
// unrelated to models.
std::optional<ModelList> parseZcodeConfigOptionModels(const Json& result) {
  if (!result.is_object() && !result.is_null()) return std::nullopt;
  Json options;
  if (ReadField(result, "configOptions", options)) return std::nullopt;
  if (!options.is_null() && !options.is_array()) return std::nullopt;
  struct choice {
    std::string value, name;
  };
  struct option {
    std::string id, category, currentValue;
    std::vector<choice> choices;
  };
  std::vector<option> decoded;
  if (options.is_array()) {
    for (const Json& o : options) {
      option got;
      if (!o.is_null()) {
        if (!o.is_object()) return std::nullopt;
        Json choices;
        if (!readStringField(o, "id", got.id) || !readStringField(o, "category", got.category) ||
            !readStringField(o, "currentValue", got.currentValue) || ReadField(o, "options", choices)) {
          return std::nullopt;
        }
        if (!choices.is_null() && !choices.is_array()) return std::nullopt;
        if (choices.is_array()) {
          for (const Json& c : choices) {
            choice ch;
            if (!c.is_null()) {
              if (!c.is_object()) return std::nullopt;
              if (!readStringField(c, "value", ch.value) || !readStringField(c, "name", ch.name)) return std::nullopt;
            }
            got.choices.push_back(std::move(ch));
          }
        }
      }
      decoded.push_back(std::move(got));
    }
  }
  const option* model = nullptr;
  const option* thought = nullptr;
  for (const option& o : decoded) {
    // An option matches by id or by category, and the last match wins because the loop does not
    // stop. The pointers stay valid as decoded is no longer changed.
    if (o.id == "model" || o.category == "model") {
      model = &o;
    } else if (o.id == "thought" || o.category == "thought_level") {
      thought = &o;
    }
  }
  // No model option at all is a failure for the caller; one without usable choices gives an empty
  // list.
  if (!model) return std::nullopt;

  ThinkingRef levels;
  if (thought) {
    auto t = std::make_shared<ModelThinking>();
    for (const choice& c : thought->choices) {
      std::string value = TrimSpace(c.value);
      if (value.empty()) continue;
      std::string label = TrimSpace(c.name);
      if (label.empty()) {
        label = value;
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
      }
      t->SupportedLevels.push_back({value, label, ""});
    }
    // levels stays null when no usable choice remains. Otherwise all models below share this one
    // object, as the thinking option is not tied to a model.
    if (!t->SupportedLevels.empty()) levels = std::move(t);
  }

  const std::string current = TrimSpace(model->currentValue);
  ModelList out;
  std::set<std::string> seen;
  for (const choice& c : model->choices) {
    std::string id = TrimSpace(c.value);
    if (id.empty() || !seen.insert(id).second) continue;
    Model m;
    m.ID = id;
    m.Label = TrimSpace(c.name);
    if (m.Label.empty()) m.Label = id;
    auto slash = id.find('\\');
    // The provider is the part before the backslash: acme\m1 gives acme, and an id without one, or
    // starting with one, gets bigmodel.
    m.Provider = slash != std::string::npos && slash > 0 ? id.substr(0, slash) : "bigmodel";
    m.Default = id == current;
    m.Thinking = levels;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> selectGrokDiscoveryAuth(const std::vector<std::string>& offered, bool apiKeyPresent) {
  // The run's own choice; only the list in its error reads differently here, as one
  // quoted string.
  return agent::selectGrokAuthMethod(offered, apiKeyPresent, [](const std::vector<std::string>& ids) {
    return Quote("[" + JoinStrings(ids, " ") + "]");
  });
}

// Searches the list it is given, here the one meant for the child, not the environment of this
// process.
bool envEntryNonBlank(const std::vector<std::string>& env, std::string_view name) {
  return agent::envHasNonEmpty(env, name);
}

Result<ModelList> discoverACPModels(const Context& ctx, const std::string& key, const std::string& path,
                                    const ProtocolDiscoveryOptions& opts) {
  std::optional<acpDiscoveryProvider> p = acpProviderFor(key);
  if (!p) return Fail(NewError("ACP model discovery: unknown agent type " + Quote(key)));
  stageError failed;
  Result<ModelList> found = runACPConversation(ctx, path, *p, opts, failed);
  if (found) return found;
  if (p->strictErrors) return Fail(Wrap(failed.cause, "ACP model discovery " + failed.stage + " failed"));
  opts.logger.Debug("ACP model discovery failed",
                    {{"provider", key}, {"stage", failed.stage}, {"error", failed.cause}});
  // The caller sees an empty list here and cannot tell it from a program without models; the stage
  // is only in the debug log.
  return ModelList{};
}

// --- Codex ----------------------------------------------------------------------------------

namespace {

class codexExchange {
 public:
  explicit codexExchange(lineConversation& conv) : conv_(conv) {}

  // A notification has no id and gets no answer, so nothing is read after it.
  Error notify(const Json& msg) { return conv_.send(msg); }

  // Sends the request with `id` and waits for its answer: a line whose id is that
  // integer (or a string holding exactly its digits); 1.0 is no integer.
  Result<Json> call(std::int64_t id, const std::string& method, Json params, const char* sendWhat,
                    const char* answerWhat) {
    Json msg = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    if (Error err = conv_.send(msg)) return Fail(Wrap(err, sendWhat));
    auto got = await(id);
    if (!got) return Fail(Wrap(got.error(), answerWhat));
    return got;
  }

 private:
  static bool idMatches(const Json& raw, std::int64_t want) {
    if (raw.is_number_integer() || raw.is_number_unsigned()) return raw.get<std::int64_t>() == want;
    if (!raw.is_string()) return false;
    const std::string& s = raw.get_ref<const std::string&>();
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text: for 2, the string "2" matches and "2x" does not. A
    // number too large for the type sets ec and does not match either.
    return ec == std::errc() && end == s.data() + s.size() && v == want;
  }

  Result<Json> await(std::int64_t id) {
    for (;;) {
      auto got = conv_.nextObject("EOF");
      if (!got) return Fail(got.error());
      const Json* rawID = FindKey(*got, "id");
      if (!rawID || !idMatches(*rawID, id)) continue;
      const Json* e = FindKey(*got, "error");
      if (!e || e->is_null()) {
        const Json* result = FindKey(*got, "result");
        // A missing result becomes null and not an error, in contrast to acpExchange, and the type
        // check on a model/list page lets null through.
        return result ? *result : Json();
      }
      std::int64_t code = 0;
      std::string message;
      if (e->is_object()) {
        (void)ReadField(*e, "code", code);
        (void)ReadField(*e, "message", message);
      }
      return Fail(NewError(fmt::format("rpc {}: code {}: {}", id, code, message)));
    }
  }

  lineConversation& conv_;
};

Result<ModelList> runCodexConversation(const Context& ctx, const std::string& program,
                                       const ProtocolDiscoveryOptions& opts,
                                       const std::shared_ptr<headBuffer>& stderrSnip) {
  auto conv = lineConversation::start(ctx, program, {"app-server", "--listen", "stdio://"}, opts.childEnv, stderrSnip);
  if (!conv) return Fail(Wrap(conv.error(), "start codex app-server"));
  codexExchange rpc(**conv);
  auto init = rpc.call(1, "initialize",
                       {{"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
                        {"capabilities", Json::object()}},
                       "send initialize", "initialize response");
  if (!init) return Fail(init.error());
  // Sent after the answer to initialize and before the first model/list, which is the order the
  // handshake requires.
  if (Error err = rpc.notify({{"jsonrpc", "2.0"}, {"method", "initialized"}})) {
    return Fail(Wrap(err, "send initialized"));
  }
  Json entries = Json::array();
  std::string cursor;
  // Id 1 was used by initialize, so the pages take 2, 3 and so on until a page brings no next
  // cursor. All of them share the one time limit.
  for (std::int64_t id = 2;; ++id) {
    Json params = {{"includeHidden", false}};
    if (!cursor.empty()) params["cursor"] = cursor;
    auto page = rpc.call(id, "model/list", std::move(params), "send model/list", "model/list response");
    if (!page) return Fail(page.error());
    Json data;
    std::string next;
    if (!page->is_null() && !page->is_object()) {
      return Fail(NewError("model/list parse: json: cannot unmarshal " + std::string(page->type_name()) +
                           " into a model list"));
    }
    if (Error err = ReadField(*page, "data", data)) return Fail(Wrap(err, "model/list parse"));
    if (Error err = ReadField(*page, "nextCursor", next)) return Fail(Wrap(err, "model/list parse"));
    if (!data.is_null() && !data.is_array()) {
      return Fail(NewError("model/list parse: json: cannot unmarshal " + std::string(data.type_name()) +
                           " into field \"data\" of type list"));
    }
    if (data.is_array()) {
      // Decoded now so that a malformed entry is the parse failure of its page.
      if (auto checked = codexModelListEntriesToModels(data); !checked) {
        return Fail(Wrap(checked.error(), "model/list parse"));
      }
      // The entries are moved only after the check has read them, and raw entries are collected
      // because the final conversion needs all pages together.
      for (Json& e : data) entries.push_back(std::move(e));
    }
    if (next.empty()) break;
    cursor = next;
  }
  if (entries.empty()) return Fail(NewError("model/list returned zero models"));
  // Converted again as one list because the first default is tracked per call; converting page by
  // page could mark one default on each page.
  return codexModelListEntriesToModels(entries);
}

}  // namespace

// Null entries and entries without a usable id are skipped, but a mistyped member fails the whole
// conversion. Each entry's types are checked before its id, so a mistyped one fails even if its id
// is blank.
Result<ModelList> codexModelListEntriesToModels(const Json& entries) {
  ModelList out;
  bool haveDefault = false;
  if (!entries.is_array()) return out;
  for (const Json& e : entries) {
    if (e.is_null()) continue;
    if (!e.is_object()) {
      return Fail(NewError("json: cannot unmarshal " + std::string(e.type_name()) + " into a model entry"));
    }
    std::string id, model, displayName, defaultEffort;
    bool isDefault = false;
    Json efforts;
    for (Error err : {ReadField(e, "id", id), ReadField(e, "model", model), ReadField(e, "displayName", displayName),
                      ReadField(e, "isDefault", isDefault), ReadField(e, "supportedReasoningEfforts", efforts),
                      ReadField(e, "defaultReasoningEffort", defaultEffort)}) {
      if (err) return Fail(err);
    }
    if (!efforts.is_null() && !efforts.is_array()) {
      return Fail(NewError("json: cannot unmarshal " + std::string(efforts.type_name()) +
                           " into field \"supportedReasoningEfforts\" of type list"));
    }
    auto thinking = std::make_shared<ModelThinking>();
    if (efforts.is_array()) {
      for (const Json& eff : efforts) {
        std::string value, description;
        if (!eff.is_null()) {
          if (!eff.is_object()) return Fail(NewError("json: cannot unmarshal a reasoning effort"));
          if (Error err = ReadField(eff, "reasoningEffort", value)) return Fail(err);
          if (Error err = ReadField(eff, "description", description)) return Fail(err);
        }
        if (value.empty()) continue;
        thinking->SupportedLevels.push_back({value, levelLabel(agent::codexEffortLabel, value), description});
      }
    }
    Model m;
    m.ID = TrimSpace(id);
    if (m.ID.empty()) m.ID = TrimSpace(model);
    if (m.ID.empty()) continue;
    m.Label = TrimSpace(displayName);
    if (m.Label.empty()) m.Label = m.ID;
    m.Provider = "openai";
    // Only the first flagged entry becomes the default; later flags are ignored.
    if (isDefault && !haveDefault) {
      m.Default = true;
      haveDefault = true;
    }
    // The default effort is stored only beside supported levels; without these the model's
    // thinking stays null.
    if (!thinking->SupportedLevels.empty()) {
      thinking->DefaultLevel = defaultEffort;
      m.Thinking = std::move(thinking);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Failures after the lookup are logged as a warning with the child's error text and also returned;
// a program that is not found is returned without a log entry.
Result<ModelList> discoverCodexModels(const Context& parent, const std::string& path,
                                      const ProtocolDiscoveryOptions& opts) {
  const std::string program = path.empty() ? "codex" : path;
  auto located = LookPath(program);
  if (!located) return Fail(Wrap(located.error(), "codex not on PATH"));
  auto [ctx, cancel] = limited(parent, seconds(5), opts.limitCap);
  // Shared with the running child's error copier, and it has to outlive the conversation so that
  // the text can be logged afterwards.
  auto stderrSnip = std::make_shared<headBuffer>(kCodexStderrKeep);
  Result<ModelList> found = runCodexConversation(ctx, *located, opts, stderrSnip);
  // The conversation has ended here: the child is reaped and its standard error
  // copied.
  cancel();
  if (!found) {
    opts.logger.Warn("codex model discovery failed",
                     {{"cli", program}, {"error", found.error()}, {"stderr", stderrSnip->text()}});
  }
  return found;
}

}  // namespace tavix::models
