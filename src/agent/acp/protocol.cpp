// Pure readings of ACP traffic: which permission option the unattended policy picks,
// update kinds, tool-call texts and names, and the members of session results.
#include <array>
#include <string>

#include "agent/acp/acp.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// Looked for before the kinds are considered; the order here decides when an agent offers both.
constexpr std::array<std::string_view, 2> acpSessionScopedOptionIDs = {"allow_session", "approve_for_session"};

// A non-object, a missing key and a value of another type all read as "", so callers cannot tell
// absent from empty.
std::string stringMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  const Json* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// Also guards the id match in selectACPPermissionOption: an option called `allow_session` whose
// kind is not a grant is not taken for one.
bool isACPGrantKind(std::string_view kind) {
  const std::string k = ToLower(TrimSpace(kind));
  return k == "allow_once" || k == "allow_always";
}

// Answers a permission request with nobody to ask. Session-scoped ids come first, then a single
// grant, then a single refusal; without one of these there is no choice. A plain `allow_always` is
// not picked: offered {x, allow_always} and {y, reject_once}, the result is y as a refusal.
acpPermissionChoice selectACPPermissionOption(const Json* params) {
  acpPermissionChoice none;
  if (!params || !params->is_object()) return none;
  const Json* options = FindKey(*params, "options");
  if (!options || !options->is_array() || options->empty()) return none;
  struct opt {
    std::string id, kind;
  };
  std::vector<opt> opts;
  for (const Json& o : *options) {
    // One malformed option voids the whole list, so no choice is made from a request that was only
    // partly understood.
    if (!o.is_object()) return none;
    opts.push_back({stringMember(o, "optionId"), stringMember(o, "kind")});
  }
  for (std::string_view scoped : acpSessionScopedOptionIDs) {
    for (const opt& o : opts) {
      if (o.id == scoped && isACPGrantKind(o.kind)) return {o.id, true, true};
    }
  }
  // An option without an id is passed over, because the answer could not name it.
  for (const opt& o : opts) {
    if (!o.id.empty() && ToLower(TrimSpace(o.kind)) == "allow_once") return {o.id, true, true};
  }
  for (const opt& o : opts) {
    if (!o.id.empty() && ToLower(TrimSpace(o.kind)) == "reject_once") return {o.id, false, true};
  }
  return none;
}

// Asks for both a matching code and the wording, in the message or the data. The code alone would
// also catch unrelated failures, and the caller drops the session id on a true result.
bool isACPSessionNotFound(const tavix::Error& err) {
  const acpRPCError* e = As<acpRPCError>(err);
  if (!e || (e->Code != -32603 && e->Code != -32602)) return false;
  const std::string text = ToLower(e->Msg + " " + e->Data);
  return text.find("session not found") != std::string::npos || text.find("no session found") != std::string::npos;
}

// Removes `_` and `-` and lowers the case, so `agent_message_chunk`, `agentMessageChunk` and
// `AGENT-MESSAGE-CHUNK` meet in one key. Three spellings of a turn's end fold into "turn_end"; an
// unknown kind gives "".
std::string normalizeACPUpdateType(std::string_view kind) {
  std::string k;
  for (char c : TrimSpace(kind)) {
    if (c != '_' && c != '-') k.push_back(c);
  }
  k = ToLower(k);
  if (k == "endturn" || k == "turnend" || k == "turncompleted") return "turn_end";
  if (k == "toolcall") return "tool_call";
  if (k == "toolcallupdate") return "tool_call_update";
  if (k == "usageupdate") return "usage_update";
  if (k == "agentmessagechunk") return "agent_message_chunk";
  if (k == "agentthoughtchunk") return "agent_thought_chunk";
  return "";
}

// Accepts two shapes. With the kind in a member, `sessionUpdate` before `type`, the whole object
// is the body. Otherwise an object such as {"toolCall": {...}} is a wrapper: its key is the kind
// and its value the body. Anything else comes back unchanged with an empty kind.
std::pair<std::string, Json> normalizeACPUpdate(const Json& update) {
  if (update.is_object()) {
    std::string kind = stringMember(update, "sessionUpdate");
    if (kind.empty()) kind = stringMember(update, "type");
    if (!kind.empty()) return {normalizeACPUpdateType(kind), update};
    // The size test keeps an object with several members and no kind from being named after its
    // first key.
    if (update.size() == 1) return {normalizeACPUpdateType(update.begin().key()), update.begin().value()};
  }
  return {"", update};
}

// Gives tool input the form of an object: `[1,2]`, `42` or JSON cut off midway becomes {"text":
// ...} with the trimmed text. Blank input gives null, which stays distinct from an empty object.
Json parseToolArgsJSON(std::string_view text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return nullptr;
  if (auto j = ParseJSON(t); j && j->is_object()) return *j;
  return Json{{"text", t}};
}

std::string acpRawText(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  // The replace handler puts a substitute character for invalid UTF-8; the default handler would
  // throw on it.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Describes a diff by byte counts instead of contents. Path "a.txt" with 10 old and 12 new bytes
// ends in "(edited: 10 → 12 bytes)"; an empty oldText, which is also what a missing member reads
// as, gives the new-file form.
std::string acpDiffText(std::string_view path, std::string_view oldText, std::string_view newText) {
  if (path.empty()) return "";
  std::string piece = "--- ";
  piece += path;
  piece += "\n+++ ";
  piece += path;
  piece += "\n";
  if (!oldText.empty()) {
    piece += "(edited: " + std::to_string(oldText.size()) + " \u2192 " + std::to_string(newText.size()) + " bytes)";
  } else {
    piece += "(new file, " + std::to_string(newText.size()) + " bytes)";
  }
  return piece;
}

// Gathers the showable parts of a tool call, in order. Other block types, inner content that is
// not text and diffs without a path leave an empty piece, which is dropped before joining so that
// no blank lines appear.
std::string extractACPToolCallText(const Json* content) {
  if (!content || !content->is_array()) return "";
  std::vector<std::string> pieces;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const std::string type = stringMember(block, "type");
    std::string piece;
    if (type == "content") {
      const Json* inner = FindKey(block, "content");
      if (inner && inner->is_object() && stringMember(*inner, "type") == "text") piece = stringMember(*inner, "text");
    } else if (type == "diff") {
      piece = acpDiffText(stringMember(block, "path"), stringMember(block, "oldText"), stringMember(block, "newText"));
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return JoinStrings(pieces, "\n");
}

// The text before the first colon names the tool: "read: /tmp/a" gives read_file. Without a colon,
// or with one in front, the kind decides, so "notes" of kind "edit" gives write_file; an unlisted
// kind leaves the title, or the kind if the title is empty. Matching is case-sensitive, and an
// unlisted prefix is returned as it stands.
std::string hermesToolNameFromTitle(std::string_view title, std::string_view kind) {
  if (title == "execute code") return "execute_code";
  const std::size_t colon = title.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    // std::less<> lets find take a string_view without building a string first.
    static const std::map<std::string, std::string, std::less<>> byKind = {
        {"edit", "write_file"},   {"read", "read_file"},       {"fetch", "web_search"},
        {"think", "thinking"},    {"search", "search_files"},  {"execute", "terminal"}};
    if (auto it = byKind.find(kind); it != byKind.end()) return it->second;
    return std::string(title.empty() ? kind : title);
  }
  const std::string prefix = TrimSpace(title.substr(0, colon));
  static const std::map<std::string, std::string, std::less<>> byPrefix = {
      {"terminal", "terminal"},         {"read", "read_file"},        {"write", "write_file"},
      {"search", "search_files"},       {"web search", "web_search"}, {"extract", "web_extract"},
      {"delegate", "delegate_task"},    {"analyze image", "vision_analyze"}};
  // A prefix test instead of a table entry, so "patch (replace): x" is recognised as well.
  if (HasPrefix(prefix, "patch")) return "patch";
  if (auto it = byPrefix.find(prefix); it != byPrefix.end()) return it->second;
  return prefix;
}

// Keeps the agent's order and skips methods whose id is missing or blank.
std::vector<std::string> extractACPAuthMethods(const Json& result) {
  std::vector<std::string> ids;
  if (!result.is_object()) return ids;
  const Json* methods = FindKey(result, "authMethods");
  if (!methods || !methods->is_array()) return ids;
  for (const Json& m : *methods) {
    std::string id = TrimSpace(stringMember(m, "id"));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Looks in `models` before the top level and tries camel case before snake case in each. A blank
// value counts as absent, so the search goes on to the next place.
std::string extractACPCurrentModelID(const Json& result) {
  if (!result.is_object()) return "";
  if (const Json* models = FindKey(result, "models"); models && models->is_object()) {
    for (std::string_view k : {"currentModelId", "current_model_id"}) {
      std::string v = TrimSpace(stringMember(*models, k));
      if (!v.empty()) return v;
    }
  }
  for (std::string_view k : {"currentModelId", "current_model_id"}) {
    std::string v = TrimSpace(stringMember(result, k));
    if (!v.empty()) return v;
  }
  return "";
}

std::string extractACPSessionID(const Json& result) { return stringMember(result, "sessionId"); }

// The id the agent returns wins; without one the requested id stands. The flag reports a change:
// requested "a" and returned "b" gives {"b", true}.
std::pair<std::string, bool> resolveResumedSessionID(const std::string& requested, const Json& result) {
  const std::string got = extractACPSessionID(result);
  if (got.empty()) return {requested, false};
  return {got, got != requested};
}

// --- tool names of the backends ---------------------------------------------------------------

namespace {

using nameTable = std::map<std::string, std::string, std::less<>>;

// The order of steps matters. The title is cut at the colon and lowered, then looked up with its
// spaces intact, since the tables have keys such as "run command". Only a name the table lacks
// gets underscores. "Run Command: ls" gives terminal and "My Tool: x" gives my_tool.
std::string toolNameFromTable(std::string_view title, const nameTable& table) {
  std::string t = TrimSpace(title);
  if (t.empty()) return "";
  const std::size_t colon = t.find(':');
  if (colon != std::string::npos && colon != 0) t = TrimSpace(std::string_view(t).substr(0, colon));
  t = ToLower(t);
  if (auto it = table.find(t); it != table.end()) return it->second;
  for (char& c : t) {
    if (c == ' ' || c == '\t') c = '_';
  }
  return t;
}

// Keys must be lower case, because toolNameFromTable lowers the title before the lookup. Both kimi
// and zcode read this table, and kiro starts from it, so a change here reaches all three.
const nameTable& kimiNames() {
  static const nameTable t = {
      {"bash", "terminal"},       {"shell", "terminal"},      {"terminal", "terminal"},
      {"run command", "terminal"}, {"run shell command", "terminal"},
      {"read", "read_file"},      {"read file", "read_file"}, {"edit", "edit_file"},
      {"patch", "edit_file"},     {"write", "write_file"},    {"write file", "write_file"},
      {"find", "search_files"},   {"grep", "search_files"},   {"search", "search_files"},
      {"glob", "glob"},           {"fetch", "web_fetch"},     {"web fetch", "web_fetch"},
      {"web search", "web_search"}, {"todo", "todo_write"},   {"todo write", "todo_write"}};
  return t;
}

const nameTable& kiroNames() {
  static const nameTable t = [] {
    nameTable k = kimiNames();
    k["todo list"] = "todo_write";
    k["todo_list"] = "todo_write";
    k["code"] = "code";
    return k;
  }();
  return t;
}

}  // namespace

std::string kimiToolNameFromTitle(std::string_view title) { return toolNameFromTable(title, kimiNames()); }
std::string zcodeToolNameFromTitle(std::string_view title) { return toolNameFromTable(title, kimiNames()); }
std::string kiroToolNameFromTitle(std::string_view title) { return toolNameFromTable(title, kiroNames()); }

// Method, code, message and data must all agree. The test is this narrow because drive() reports
// the run as completed on a match.
bool isKiroGoalCompleteCloseError(const tavix::Error& err) {
  const acpRPCError* e = As<acpRPCError>(err);
  return e && e->Method == "session/prompt" && e->Code == -32603 && ToLower(TrimSpace(e->Msg)) == "internal error" &&
         ToLower(e->Data).find("failed to generate a response") != std::string::npos;
}

// True when a shell variable name stands before the first `=`. FOO=a=b and A1= pass; 1A=x, =x and
// --flag=x do not.
bool isEnvAssignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Finds the command behind leading assignments, one `sh -c` wrapper and a path. For X=1 bash -c
// "Y=2 ./tavix issue comment add 7", the first pass drops X=1, the wrapper and its quotes go next,
// the second pass drops Y=2, and "./" is cut off. This is a comparison of words, not a shell
// parser.
bool isKiroIssueCommentAddCommand(std::string_view command) {
  auto dropAssignments = [](std::vector<std::string> words) {
    std::size_t i = 0;
    while (i < words.size() && isEnvAssignment(words[i])) ++i;
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  };
  std::vector<std::string> words = dropAssignments(Fields(command));
  // A wrapper needs at least the shell, `-c` and one word of command.
  if (words.size() >= 3) {
    const std::string& first = words[0];
    const std::size_t slash = first.rfind('/');
    const std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
    if ((base == "sh" || base == "bash" || base == "dash" || base == "zsh") && words[1] == "-c") {
      std::vector<std::string> rest(words.begin() + 2, words.end());
      std::string joined = JoinStrings(rest, " ");
      std::size_t b = 0, e = joined.size();
      while (b < e && (joined[b] == '"' || joined[b] == '\'')) ++b;
      while (e > b && (joined[e - 1] == '"' || joined[e - 1] == '\'')) --e;
      words = dropAssignments(Fields(std::string_view(joined).substr(b, e - b)));
    }
  }
  if (words.size() < 4) return false;
  std::string prog = words[0];
  if (HasPrefix(prog, "./")) prog = prog.substr(2);
  // The slash in the suffix keeps a program such as "mytavix" from matching.
  if (prog != "tavix" && !HasSuffix(prog, "/tavix")) return false;
  return words[1] == "issue" && words[2] == "comment" && words[3] == "add";
}

}  // namespace tavix::agent
