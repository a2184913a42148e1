/*
 * Turns the text that agent command-line programs print into model lists, thinking-level maps and
 * agent lists. Line listings are filtered and split line by line; JSON listings are parsed and
 * their members read through field. How much a malformed entry costs differs by parser: in some it
 * discards the whole result, in others just that entry or member. Results with a missing or error
 * state separate unreadable output from an empty list; a plain list or map does not.
 * projectClaudeLevels works on already extracted effort values and narrows them for each fixed
 * model.
 */
#include "daemon/models/parsers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "agent/capability.h"
#include "agent/patterns.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::models {
namespace {

constexpr std::size_t kMaxLine = 1 << 20;

// Reads a member as Go decodes it into a struct field; false on a type mismatch,
// which fails the whole decode.
template <class T>
bool field(const Json& o, std::string_view key, T& out) {
  return !ReadField(o, key, out);
}

// The list of objects at the top of `doc` or in its `agents` member (present, not
// null); nothing when neither shape fits.
std::optional<std::vector<Json>> agentEntries(std::string_view output) {
  const std::string text = TrimSpace(output);
  if (text.empty()) return std::nullopt;
  auto doc = ParseJSON(text);
  if (!doc) return std::nullopt;
  const Json* list = nullptr;
  // A bare null counts as an empty list, while an object whose agents member is null or absent
  // gives nothing.
  if (doc->is_null()) return std::vector<Json>{};
  if (doc->is_array()) {
    list = &*doc;
  } else if (doc->is_object()) {
    const Json* agents = FindKey(*doc, "agents");
    if (!agents || agents->is_null() || !agents->is_array()) return std::nullopt;
    list = agents;
  } else {
    return std::nullopt;
  }
  std::vector<Json> out;
  for (const Json& e : *list) {
    // A null element stays as an empty object instead of failing the list; its id and name then
    // read as blank and the callers skip it. Another non-object, such as a number, rejects the
    // whole list.
    if (e.is_null()) {
      out.push_back(Json::object());
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> splitCapture(const std::string& captured) {
  std::vector<std::string> out;
  for (const std::string& part : Split(captured, ",")) {
    std::string v = TrimSpace(part);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

// Restricts effort values by model id. A model with no row is unrestricted: projectClaudeLevels
// then keeps the whole superset, so leaving a new model out of the table gives it every value.
const std::map<std::string, std::set<std::string>, std::less<>>& claudeModelEffortAllow() {
  static const std::set<std::string> all = {"low", "medium", "high", "xhigh", "max"};
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"claude-opus-4-8", all},
      {"claude-opus-4-7", all},
      {"claude-opus-4-6", all},
      {"claude-sonnet-4-6", {"low", "medium", "high", "max"}},
      {"claude-sonnet-4-5", {"low", "medium", "high", "max"}},
      {"claude-haiku-4-5-20251001", {"low", "medium", "high"}},
  };
  return table;
}

// An OpenCode model line's id: its first field when that is no JSON start, holds a
// slash and has a lower-case letter.
std::optional<std::string> parseOpenCodeModelIDLine(std::string_view line) {
  std::vector<std::string> words = Fields(line);
  if (words.empty()) return std::nullopt;
  const std::string& w = words[0];
  if (w[0] == '"' || w[0] == '{' || w[0] == '[') return std::nullopt;
  if (w.find('/') == std::string::npos || ToUpper(w) == w) return std::nullopt;
  return w;
}

std::string titleWords(std::string_view name) {
  return levelLabel({}, ReplaceAll(name, "-", " "));
}

// Turns the enabled variant names into levels, known names first in their fixed order and then the
// others alphabetically. The result is null when no variant is left, which tells
// annotateOpenCodeModelMetadata to leave the model's thinking unchanged.
ThinkingRef openCodeThinkingLevelsFromVariants(const Json& variants) {
  std::vector<std::string> names;
  for (auto it = variants.begin(); it != variants.end(); ++it) {
    if (it.key().empty()) continue;
    bool disabled = false;
    if (it->is_object()) field(*it, "disabled", disabled);
    if (!disabled) names.push_back(it.key());
  }
  const auto& order = agent::opencodeVariantOrder;
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    auto ia = order.find(a), ib = order.find(b);
    // Two ranked names compare by rank, a ranked name goes before an unranked one, and two
    // unranked names compare as text. The three cases together give the consistent ordering that
    // stable_sort requires.
    if (ia != order.end() && ib != order.end()) return ia->second < ib->second;
    if (ia != order.end() || ib != order.end()) return ia != order.end();
    return a < b;
  });
  if (names.empty()) return nullptr;
  ModelThinking t;
  for (const std::string& n : names) {
    auto label = agent::opencodeVariantLabel.find(n);
    t.SupportedLevels.push_back({n, label != agent::opencodeVariantLabel.end() ? label->second : titleWords(n), ""});
  }
  return std::make_shared<const ModelThinking>(std::move(t));
}

void annotateOpenCodeModelMetadata(Model& model, const Json& meta) {
  if (!meta.is_object()) return;
  bool reasoning = false;
  if (!field(meta, "reasoning", reasoning)) return;
  Json variants = Json::object();
  if (const Json* v = FindKey(meta, "variants"); v && !v->is_null()) {
    if (!v->is_object()) return;
    variants = *v;
  }
  for (auto it = variants.begin(); it != variants.end(); ++it) {
    if (!it->is_null() && !it->is_object()) return;
  }
  // Without the reasoning flag the variants must show by themselves that they concern thinking: a
  // known name, a non-empty reasoningEffort or a thinking member. One such variant is enough, and
  // then all enabled variants become levels, so {"fast": {}, "high": {}} gives both if high is a
  // known name.
  if (!reasoning) {
    bool signal = false;
    for (auto it = variants.begin(); it != variants.end(); ++it) {
      std::string effort;
      if (it->is_object()) field(*it, "reasoningEffort", effort);
      signal = signal || agent::opencodeVariantOrder.count(it.key()) || !effort.empty() ||
               (it->is_object() && it->contains("thinking"));
    }
    if (!signal) return;
  }
  if (ThinkingRef t = openCodeThinkingLevelsFromVariants(variants)) model.Thinking = t;
}

bool isPiDiscoveryNoise(std::string_view line) {
  const std::string l = ToLower(line);
  return Contains(l, "no models match pattern") || HasPrefix(l, "warning:") || HasPrefix(l, "error:") ||
         HasPrefix(l, "info:");
}

}  // namespace

// A final newline adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives a, an
// empty string and b.
std::vector<std::string> boundedLines(std::string_view output) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? output.size() : nl;
    // The length excludes the newline but still counts a carriage return. A line of exactly
    // 1048576 bytes is accepted; one byte more stops the loop.
    if (end - pos > kMaxLine) break;
    std::string line(output.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> claudeEffortSupersetFromHelp(std::string_view help) {
  std::string captured;
  if (RE2::PartialMatch(re2::StringPiece(help.data(), help.size()), agent::claudeEffortRe(), &captured)) {
    std::vector<std::string> values = splitCapture(captured);
    if (!values.empty()) return values;
  }
  if (Contains(help, "--effort")) return claudeStaticEffortFullSuperset;
  return {};
}

ThinkingMap projectClaudeLevels(const std::vector<std::string>& superset) {
  ThinkingMap out;
  for (const Model& m : claudeStaticModels()) {
    auto row = claudeModelEffortAllow().find(m.ID);
    std::vector<std::string> kept;
    for (const std::string& v : superset) {
      // Walking the superset rather than the table row keeps its order and drops values it does
      // not offer. With low, medium and xhigh offered, the claude-sonnet-4-6 row keeps low and
      // medium.
      if (row == claudeModelEffortAllow().end() || row->second.count(v)) kept.push_back(v);
    }
    if (kept.empty()) continue;
    out[m.ID] = std::make_shared<const ModelThinking>(ModelThinking{levelsFrom(kept, claudeEffortLabel), "medium"});
  }
  return out;
}

ThinkingMap parseCodexDebugModels(std::string_view output) {
  ThinkingMap out;
  auto doc = DecodeFirstJSON(output);
  if (!doc || !doc->is_object()) return out;
  const Json* models = FindKey(*doc, "models");
  if (!models || !models->is_array()) return out;
  for (const Json& m : *models) {
    // One entry of the wrong shape voids the whole map, including slugs already stored, because it
    // stands for a failed decode. Malformed entries inside supported_reasoning_levels are merely
    // skipped.
    if (!m.is_object()) return {};
    std::string slug, defaultLevel;
    if (!field(m, "slug", slug) || !field(m, "default_reasoning_level", defaultLevel)) return {};
    if (slug.empty()) continue;
    ModelThinking t;
    if (const Json* levels = FindKey(m, "supported_reasoning_levels"); levels && levels->is_array()) {
      for (const Json& l : *levels) {
        if (!l.is_object()) continue;
        std::string effort, description;
        field(l, "effort", effort);
        field(l, "description", description);
        if (effort.empty()) continue;
        t.SupportedLevels.push_back({effort, levelLabel(agent::codexEffortLabel, effort), description});
      }
    }
    if (t.SupportedLevels.empty()) {
      // For a repeated slug the last entry decides, so one without levels has to remove what an
      // earlier one stored.
      out.erase(slug);
      continue;
    }
    t.DefaultLevel = defaultLevel;
    out[slug] = std::make_shared<const ModelThinking>(std::move(t));
  }
  return out;
}

// Unlike claudeEffortSupersetFromHelp, a help text that lacks the option still gives the fallback,
// so the caller cannot tell an absent option from an unreadable list.
std::vector<std::string> codebuddyEffortSupersetFromHelp(std::string_view help) {
  std::string captured;
  if (!help.empty() &&
      RE2::PartialMatch(re2::StringPiece(help.data(), help.size()), agent::codebuddyEffortRe(), &captured)) {
    std::vector<std::string> values = splitCapture(captured);
    if (!values.empty()) return values;
  }
  return codebuddyStaticEffortFallback;
}

Result<ModelList> parseZiverERModelsJSON(std::string_view output) {
  auto doc = ParseJSON(TrimSpace(output));
  if (!doc) return Fail(Wrap(doc.error(), "parse tavixai models list --json"));
  if (!doc->is_object()) return Fail(NewError("parse tavixai models list --json: json: cannot unmarshal into object"));
  const Json* models = FindKey(*doc, "models");
  if (!models || models->is_null()) return Fail(NewError("parse tavixai models list --json: missing models array"));
  if (!models->is_array()) return Fail(NewError("parse tavixai models list --json: json: cannot unmarshal models"));
  ModelList out;
  std::set<std::string> seen;
  for (const Json& e : *models) {
    if (!e.is_object()) continue;
    std::string key, name;
    // Both flags start false, so an entry has to state that it is available to be listed. Results
    // of the reads below are ignored: a mistyped member costs at most its own entry.
    bool available = false, missing = false;
    std::vector<std::string> tags;
    field(e, "key", key);
    field(e, "name", name);
    field(e, "available", available);
    field(e, "missing", missing);
    field(e, "tags", tags);
    key = TrimSpace(key);
    // The key is recorded only after the entry passed the checks, so an unavailable entry does not
    // block a later available one with the same key.
    if (key.empty() || seen.count(key) || !available || missing) continue;
    seen.insert(key);
    Model m{key, TrimSpace(name).empty() ? key : TrimSpace(name), "ziverer", false, nullptr};
    for (const std::string& t : tags) m.Default = m.Default || EqualFold(TrimSpace(t), "default");
    out.push_back(std::move(m));
  }
  return out;
}

ModelList parseOpenCodeModels(std::string_view output) {
  ModelList out;
  std::map<std::string, std::size_t> index;
  std::vector<std::string> lines = Split(output, "\n");
  std::size_t i = 0;
  while (i < lines.size()) {
    auto id = parseOpenCodeModelIDLine(lines[i]);
    ++i;
    if (!id) continue;
    // The map holds each id's position in the result, so a repeated id adds no second entry and
    // its block annotates the first one.
    auto [at, added] = index.emplace(*id, out.size());
    if (added) {
      const std::size_t slash = id->find('/');
      out.push_back({*id, *id, id->substr(0, slash), false, nullptr});
    }
    std::size_t j = i;
    while (j < lines.size() && TrimSpace(lines[j]).empty()) ++j;
    if (j >= lines.size() || !HasPrefix(TrimSpace(lines[j]), "{")) continue;
    // The metadata block: lines until the text is valid JSON or a model line starts.
    std::string block = lines[j];
    std::size_t k = j + 1;
    bool valid = ParseJSON(block).has_value();
    while (!valid && k < lines.size() && !parseOpenCodeModelIDLine(lines[k])) {
      block += "\n" + lines[k];
      ++k;
      valid = ParseJSON(block).has_value();
    }
    // The consumed lines are skipped even when the block never became valid. If a model line ended
    // it, k points to that line and the next round reads it.
    i = k;
    if (valid) annotateOpenCodeModelMetadata(out[at->second], *ParseJSON(block));
  }
  return out;
}

// Accepts two layouts: columns with the provider and the model in the first two fields, or one
// field that joins them with a colon or slash. Both become provider/model, so acme m1 and acme:m1
// give the same id and the second is dropped.
ModelList parsePiModels(std::string_view output) {
  ModelList out;
  std::set<std::string> seen;
  for (const std::string& raw : boundedLines(output)) {
    const std::string line = TrimSpace(raw);
    if (line.empty() || isPiDiscoveryNoise(line)) continue;
    std::vector<std::string> f = Fields(line);
    if (EqualFold(f[0], "provider")) continue;
    std::string id;
    if (f[0].find(':') == std::string::npos && f[0].find('/') == std::string::npos) {
      if (f.size() < 2) continue;
      id = f[0] + "/" + f[1];
    } else {
      id = f[0];
      // Only the first colon separates the provider; later ones belong to the model, as in
      // acme:m1:high, which becomes acme/m1:high.
      if (auto c = id.find(':'); c != std::string::npos) id[c] = '/';
    }
    const std::size_t slash = id.find('/');
    if (slash == 0 || slash == id.size() - 1 || !seen.insert(id).second) continue;
    out.push_back({id, id, id.substr(0, slash), false, nullptr});
  }
  return out;
}

ModelList parseQoderclicnModels(std::string_view output) {
  ModelList out;
  std::set<std::string> seen;
  for (const std::string& raw : boundedLines(output)) {
    const std::string line = TrimSpace(raw);
    if (line.empty() || EqualFold(line, "model")) continue;
    const std::string id = Fields(line)[0];
    if (!isOpenclawIdentifier(id) || !seen.insert(id).second) continue;
    const bool isAuto = EqualFold(id, "auto");
    out.push_back({id, isAuto ? "Auto" : ReplaceAll(id, "-", " "), "", isAuto, nullptr});
  }
  return out;
}

std::optional<ModelList> parseDeepseekModelsJSON(std::string_view output) {
  auto doc = ParseJSON(TrimSpace(output));
  if (!doc) return std::nullopt;
  const Json* entries = nullptr;
  if (doc->is_object()) {
    const Json* models = FindKey(*doc, "models");
    const Json* data = FindKey(*doc, "data");
    const Json* inner = data && data->is_object() ? FindKey(*data, "models") : nullptr;
    // An empty array does not count as a catalogue: an empty models falls through to data.models,
    // and if that is empty too the result is nothing. A bare empty array at the top does give an
    // empty list.
    if (models && models->is_array() && !models->empty()) entries = models;
    else if (inner && inner->is_array() && !inner->empty()) entries = inner;
  } else if (doc->is_array()) {
    entries = &*doc;
  }
  if (!entries) return std::nullopt;
  ModelList out;
  bool anyDefault = false;
  for (const Json& e : *entries) {
    if (!e.is_object()) continue;
    std::string id, name, model, label, provider;
    bool def = false;
    field(e, "id", id);
    field(e, "name", name);
    field(e, "model", model);
    field(e, "label", label);
    field(e, "provider", provider);
    field(e, "default", def);
    std::string key = TrimSpace(id);
    if (key.empty()) key = TrimSpace(model);
    if (key.empty()) key = TrimSpace(name);
    if (key.empty()) continue;
    label = TrimSpace(label);
    provider = TrimSpace(provider);
    out.push_back({key, label.empty() ? key : label, provider.empty() ? "DeepSeek-TUI" : provider, def, nullptr});
    anyDefault = anyDefault || def;
  }
  // Guarantees a default for a non-empty list; when entries carry the flag themselves, each one
  // flagged keeps it.
  if (!anyDefault && !out.empty()) out[0].Default = true;
  return out;
}

ModelList parseCursorModels(std::string_view output) {
  ModelList out;
  std::set<std::string> seen;
  for (const std::string& raw : boundedLines(output)) {
    const std::string line = TrimSpace(raw);
    const std::size_t sep = line.find(" - ");
    if (line.empty() || sep == std::string::npos || sep == 0) continue;
    const std::string id = TrimSpace(line.substr(0, sep));
    const std::string description = TrimSpace(line.substr(sep + 3));
    if (!isOpenclawIdentifier(id) || !seen.insert(id).second) continue;
    std::string label = description;
    // The label ends before the first parenthesis, but the default test further down searches the
    // full description, because the marker may stand inside it: m1 - Model One (default) gives the
    // label Model One and is the default.
    if (auto paren = description.find('('); paren != std::string::npos && paren > 0) {
      label = TrimSpace(description.substr(0, paren));
    }
    if (label.empty()) label = id;
    out.push_back({id, label, "cursor", Contains(description, "default"), nullptr});
  }
  return out;
}

// Makes a readable label from the hyphenated parts: gpt-5-codex becomes GPT 5 Codex, and glm-x-ioa
// becomes GLM X IOA. A digit passes through toupper unchanged.
std::string codebuddyModelLabel(std::string_view id) {
  std::vector<std::string> parts = Split(id, "-");
  for (std::string& p : parts) {
    if (EqualFold(p, "gpt") || EqualFold(p, "glm")) p = ToUpper(p);
    else if (EqualFold(p, "ioa")) p = "IOA";
    else if (!p.empty()) p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  }
  return JoinStrings(parts, " ");
}

std::string codebuddyModelProvider(std::string_view id) {
  static const std::pair<const char*, const char*> kPrefixes[] = {
      {"claude-", "anthropic"}, {"gemini-", "google"}, {"gpt-", "openai"}, {"glm-", "zhipu"},
      {"minimax-", "minimax"},  {"kimi-", "kimi"}};
  for (const auto& [prefix, vendor] : kPrefixes) {
    if (HasPrefix(id, prefix)) return vendor;
  }
  // The digit keeps other words starting with hy out: hy3 matches, hybrid does not. The size test
  // must come first because id[2] is read.
  if (id.size() > 2 && HasPrefix(id, "hy") && std::isdigit(static_cast<unsigned char>(id[2]))) return "hunyuan";
  if (HasPrefix(id, "deepseek-")) return "deepseek";
  return "";
}

ModelList parseCodebuddyModels(std::string_view help) {
  std::string captured;
  if (!RE2::PartialMatch(re2::StringPiece(help.data(), help.size()), agent::codebuddyModelRe(), &captured)) return {};
  ModelList out;
  for (const std::string& id : splitCapture(captured)) {
    // out is still empty while the first element is being built, so exactly that one becomes the
    // default. Repeated ids are kept.
    out.push_back({id, codebuddyModelLabel(id), codebuddyModelProvider(id), out.empty(), nullptr});
  }
  return out;
}

std::optional<std::vector<ExternalAgent>> parseExternalAgentsJSON(std::string_view output) {
  auto entries = agentEntries(output);
  if (!entries) return std::nullopt;
  std::vector<ExternalAgent> out;
  std::set<std::string> seen;
  for (const Json& e : *entries) {
    std::string id, name;
    if (!field(e, "id", id) || !field(e, "name", name)) return std::nullopt;
    if (id.empty()) id = name;
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back({id, name.empty() ? id : name, std::nullopt, "ziverer"});
  }
  return out;
}

std::string openclawProviderName(std::string_view providerKey) {
  std::string p = TrimSpace(providerKey);
  return p.empty() ? "openclaw" : p;
}

std::optional<ModelList> parseOpenclawAgentsJSON(std::string_view output, std::string_view providerKey) {
  auto entries = agentEntries(output);
  if (!entries) return std::nullopt;
  ModelList out;
  std::set<std::string> seen;
  for (const Json& e : *entries) {
    std::string id, name, model;
    if (!field(e, "id", id) || !field(e, "name", name) || !field(e, "model", model)) return std::nullopt;
    if (id.empty()) id = name;
    if (id.empty() || !seen.insert(id).second) continue;
    std::string label = name.empty() ? id : name;
    if (!model.empty()) label += " (" + model + ")";
    out.push_back({id, label, openclawProviderName(providerKey), false, nullptr});
  }
  return out;
}

ModelList parseOpenclawAgents(std::string_view output, std::string_view providerKey) {
  ModelList out;
  std::set<std::string> seen;
  for (const std::string& raw : boundedLines(output)) {
    std::vector<std::string> f = Fields(TrimSpace(raw));
    // Only the first two fields are used, as the id and as the text in parentheses; a line is
    // passed over unless both are identifiers.
    if (f.size() < 2 || !isOpenclawIdentifier(f[0]) || !isOpenclawIdentifier(f[1])) continue;
    if (!seen.insert(f[0]).second) continue;
    out.push_back({f[0], f[0] + " (" + f[1] + ")", openclawProviderName(providerKey), false, nullptr});
  }
  return out;
}

}  // namespace tavix::models
