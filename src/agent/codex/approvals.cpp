/*
 * Answers the requests the Codex app-server sends back to its client: it turns each one into an
 * ApprovalRequest, puts that to the approver, and maps the answer to the JSON shape that kind of
 * request expects. handleServerRequest is the entry point and picks the path by method name, with
 * plan mode decided before any approver is consulted. A user-input question that looks like a
 * proposed plan is classified option by option into decisions, and the chosen decision is
 * translated back into the label the server offered. synthesizePlanApproval asks the same kind of
 * question for a plan that came without one. Both plan paths record their outcome through
 * setPlanApprovalDecision.
 */
#include <re2/re2.h>

#include <algorithm>

#include "agent/codex/codex.h"
#include "agent/diagnostics.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// A missing key, a value of another type and a non-object all read as the empty string, so callers
// need a single empty check. The is_string test has to come before get, which throws on another
// type.
std::string str(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string wholeObject(const Json& params) { return params.is_object() ? params.dump() : std::string(); }

protocol::InteractionOption option(std::string id, std::string label) {
  protocol::InteractionOption o;
  o.ID = std::move(id);
  o.Label = std::move(label);
  return o;
}

// Commands and file changes are answered with a decision field; the other kinds of request have
// shapes of their own, built by the helpers below.
const Json kAccept = {{"decision", "accept"}};
const Json kDecline = {{"decision", "decline"}};

// This reply has no field for a refusal: declining means granting an empty set of permissions for
// the turn.
Json noPermissions() { return Json{{"permissions", Json::object()}, {"scope", "turn"}}; }
Json noAnswers() { return Json{{"answers", Json::object()}}; }
Json elicitation(const char* action) { return Json{{"action", action}, {"content", nullptr}, {"_meta", nullptr}}; }

bool isCommand(std::string_view m) { return m == "item/commandExecution/requestApproval" || m == "execCommandApproval"; }
bool isFileChange(std::string_view m) { return m == "item/fileChange/requestApproval" || m == "applyPatchApproval"; }
constexpr std::string_view kPermissions = "item/permissions/requestApproval";
constexpr std::string_view kUserInput = "item/tool/requestUserInput";
constexpr std::string_view kElicitation = "mcpServer/elicitation/request";

// The program runs every command through a login shell and asks about the whole line
// ("/bin/bash -lc '<command>'"), so the trusted-command rule looks at the command
// inside. Only a system shell at its standard path with the command quoted in one
// piece is unwrapped (the model may name another shell); anything else is judged as
// it stands, which asks.
std::string commandInsideLoginShell(const std::string& command) {
  // FullMatch needs the whole line to fit, so "/bin/bash -lc 'git status'" yields "git status",
  // while "/bin/bash -lc 'ls' && make" is returned whole. The class [^'] also refuses a command
  // with a single quote inside, since the text between the outer quotes would then not be the
  // command the shell runs.
  static const re2::RE2 wrapper(R"((?:/usr)?/bin/(?:bash|sh|zsh) -l?c '([^']*)')");
  std::string inner;
  if (re2::RE2::FullMatch(command, wrapper, &inner)) return inner;
  return command;
}

struct keywordList {
  const char* decision;
  std::vector<std::string_view> words;
};

// The order of the lists is their precedence, because classifyCodexPlanOption takes the first hit.
// "Clear context and run" holds both "clear context" and "run", and is allow_clear_context only
// because that list comes first; "Don't run" is deny because deny stands before allow. Words are
// compared with lower-cased text, so a new entry must be in lower case.
const std::vector<keywordList>& planKeywords() {
  static const std::vector<keywordList> lists = {
      {"allow_clear_context",
       {"clear context", "clear the context", "clearing context", "fresh context", "new context", "reset context",
        "without context", "discard context", "drop context", "start fresh", "clean context", "清理上下文",
        "清除上下文", "重置上下文", "新的上下文"}},
      {"revise",
       {"revise", "edit", "modify", "change", "keep planning", "more guidance", "feedback", "adjust",
        "update the plan", "停留", "继续规划", "修改计划", "修改方案"}},
      {"deny", {"reject", "cancel", "stop", "abort", "discard", "decline", "don't", "do not", "拒绝", "取消"}},
      {"allow",
       {"approve", "run", "continue", "proceed", "accept", "yes", "execute", "implement", "go ahead", "looks good",
        "开始实现", "开始执行", "执行"}},
  };
  return lists;
}

// For a plan without a question from the server there are no offered labels to match, so the full
// set of choices is shown.
std::vector<protocol::InteractionOption> fullPlanOptions() {
  return {option("allow", "Run this plan"), option("allow_clear_context", "Clear context & run"),
          option("revise", "Revise plan"), option("deny", "Reject plan")};
}

}  // namespace

// --- plan questions ----------------------------------------------------------------------

bool isCodexProposedPlanQuestion(std::string_view header, std::string_view question) {
  return Contains(ToLower(TrimSpace(header)), "proposed plan") || Contains(ToLower(TrimSpace(question)), "proposed plan");
}

// Searches label and description as one text, so an option with a vague label can still be
// classified by its description. Returns an empty string when both are blank or no keyword occurs,
// which buildCodexPlanApproval then settles by position.
std::string classifyCodexPlanOption(std::string_view label, std::string_view description) {
  std::string text = ToLower(TrimSpace(std::string(label) + " " + std::string(description)));
  if (text.empty()) return {};
  for (const keywordList& list : planKeywords()) {
    for (std::string_view w : list.words) {
      if (Contains(text, w)) return list.decision;
    }
  }
  return {};
}

namespace {
std::string optionLabelOrDescription(std::string_view label, std::string_view description) {
  std::string l = TrimSpace(label);
  return l.empty() ? TrimSpace(description) : l;
}
}  // namespace

// Works in two passes: options recognised by their words claim their decision first, then the rest
// are placed by position. Doing both in one pass would let an unrecognised early option take a
// decision that a later one names outright.
codexPlanApproval buildCodexPlanApproval(const codexPlanQuestion& q) {
  codexPlanApproval a;
  std::vector<std::size_t> unclassified;
  for (std::size_t i = 0; i < q.Options.size(); ++i) {
    const codexPlanOption& o = q.Options[i];
    std::string d = classifyCodexPlanOption(o.Label, o.Description);
    if (d.empty()) {
      unclassified.push_back(i);
    } else if (!a.decisionToLabel.contains(d)) {
      a.decisionToLabel[d] = optionLabelOrDescription(o.Label, o.Description);
    }
  }
  static const char* const kByPosition[] = {"allow", "allow_clear_context", "revise"};
  // The index is the option's place in the question, not among the unclassified ones. With options
  // "Option A", "Option B" and "Reject", the first becomes allow, the second allow_clear_context,
  // and the third is already deny. From the fourth option on, position says nothing and the option
  // is ignored, as it is when its decision is taken.
  for (std::size_t i : unclassified) {
    if (i > 2) continue;
    if (!a.decisionToLabel.contains(kByPosition[i])) {
      a.decisionToLabel[kByPosition[i]] = optionLabelOrDescription(q.Options[i].Label, q.Options[i].Description);
    }
  }
  ApprovalRequest& r = a.request;
  r.Type = "plan_approval";
  r.Title = TrimSpace(q.Header).empty() ? "Plan ready" : TrimSpace(q.Header);
  r.Detail = TrimSpace(q.Question);
  if (a.decisionToLabel.contains("allow")) r.Options.push_back(option("allow", "Run this plan"));
  if (a.decisionToLabel.contains("allow_clear_context")) {
    r.Options.push_back(option("allow_clear_context", "Clear context & run"));
  }
  // Revise and deny are offered whether or not the question listed them, unlike the two choices
  // above, which need an option behind them.
  r.Options.push_back(option("revise", "Revise plan"));
  r.Options.push_back(option("deny", "Reject plan"));
  r.DefaultOption = "deny";
  a.questionID = q.ID;
  return a;
}

namespace {
// The first question of "item/tool/requestUserInput", when there is one.
std::optional<codexPlanQuestion> firstQuestion(const Json& params) {
  // Each shape is checked before it is used, so malformed params give nullopt instead of an
  // exception; the emptiness test must precede the [0].
  if (!params.is_object()) return std::nullopt;
  auto qs = params.find("questions");
  if (qs == params.end() || !qs->is_array() || qs->empty() || !(*qs)[0].is_object()) return std::nullopt;
  const Json& q = (*qs)[0];
  codexPlanQuestion out{str(q, "id"), str(q, "header"), str(q, "question"), {}};
  if (auto os = q.find("options"); os != q.end() && os->is_array()) {
    // An entry that is not an object still adds a blank option, which keeps the positions of those
    // after it, and buildCodexPlanApproval relies on positions.
    for (const Json& o : *os) out.Options.push_back({str(o, "label"), str(o, "description")});
  }
  return out;
}
}  // namespace

// Returns nullopt for an ordinary question, which tells handleServerRequest to treat it as plain
// user input.
std::optional<codexPlanApproval> codexUserInputAsPlanApproval(const Json& params) {
  std::optional<codexPlanQuestion> q = firstQuestion(params);
  if (!q || !isCodexProposedPlanQuestion(q->Header, q->Question)) return std::nullopt;
  return buildCodexPlanApproval(*q);
}

// The server only understands its own labels, so a decision is sent as the label of the option
// mapped to it, or of the next one in the preference order. If the user picks allow_clear_context
// but only allow has a label, allow's label is returned. With no mapping at all, found is false
// and the text empty; found can also be true with an empty label, so callers check both.
std::string codexLabelForDecision(const codexPlanApproval& a, const std::string& decision, bool& found) {
  std::vector<std::string> order;
  if (decision == "allow") {
    order = {"allow", "allow_clear_context", "revise", "deny"};
  } else if (decision == "allow_clear_context") {
    order = {"allow_clear_context", "allow", "revise", "deny"};
  } else {
    order = {decision, "deny", "revise", "allow", "allow_clear_context"};
  }
  for (const std::string& d : order) {
    auto it = a.decisionToLabel.find(d);
    if (it != a.decisionToLabel.end()) {
      found = true;
      return it->second;
    }
  }
  found = false;
  return {};
}

void codexClient::handlePlanApprovalRequest(const Json& id, const codexPlanApproval& a) {
  tavix::Result<ApprovalAnswer> ans = ask(a.request);
  // Deny stands unless the answer carries a decision: a failed ask or a choice that splits to
  // nothing leaves it in place.
  std::string decision = "deny", feedback;
  if (ans) {
    auto [d, f] = SplitApprovalChoice(ans->choice);
    if (!d.empty()) {
      decision = d;
      feedback = f;
    }
  }
  // Recorded before the label is looked up, so the user's own decision is kept even when the reply
  // below has to go out without answers.
  setPlanApprovalDecision(decision);
  // The snapshot is the request's Detail, that is, the trimmed text of the question.
  if (decision == "allow" || decision == "allow_clear_context") setApprovedPlanSnapshot(a.request.Detail);
  bool found = false;
  std::string label = codexLabelForDecision(a, decision, found);
  if (!found || label.empty() || a.questionID.empty()) {
    respond(id, noAnswers());
    return;
  }
  Json answers = Json::array({label});
  // Feedback travels as a second answer to the same question. For question "q1" with label
  // "Revise" and feedback "add tests", the reply is {"answers":{"q1":{"answers":["Revise","add
  // tests"]}}}.
  if (decision == "revise" && !feedback.empty()) answers.push_back(feedback);
  respond(id, Json{{"answers", {{a.questionID, {{"answers", answers}}}}}});
}

std::pair<std::string, std::string> codexClient::synthesizePlanApproval(const std::string& plan) {
  // With nobody to ask, this returns before setPlanApprovalDecision, so the recorded decision
  // stays as it was.
  if (!approver()) return {"deny", ""};
  ApprovalRequest r;
  r.Type = "plan_approval";
  r.Title = "Plan ready";
  r.Detail = plan;
  r.DefaultOption = "deny";
  r.Options = fullPlanOptions();
  tavix::Result<ApprovalAnswer> ans = ask(r);
  std::string decision = "deny", feedback;
  if (ans) {
    auto [d, f] = SplitApprovalChoice(ans->choice);
    if (d == "revise") {
      decision = "revise";
      feedback = f;
    } else if (d == "allow_clear_context") {
      decision = d;
    } else if (d == "allow" || ans->approved) {
      decision = "allow";
    }
  }
  setPlanApprovalDecision(decision);
  return {decision, feedback};
}

// --- ordinary requests --------------------------------------------------------------------

std::pair<ApprovalRequest, std::string> buildCodexUserInputApproval(const Json& params) {
  ApprovalRequest r;
  r.Type = "user_input_request";
  r.Title = "Input requested";
  r.Options = {option("continue", "Continue")};
  r.DefaultOption = "continue";
  std::optional<codexPlanQuestion> q = firstQuestion(params);
  if (!q) return {r, ""};
  if (!q->Header.empty()) r.Title = q->Header;
  if (r.Title == "Input requested" && !q->Question.empty()) r.Title = q->Question;
  r.Detail = q->Question;
  if (!q->Options.empty()) {
    r.Options.clear();
    for (const codexPlanOption& o : q->Options) {
      std::string label = optionLabelOrDescription(o.Label, o.Description);
      // The option's ID is its visible text rather than a code, because handleServerRequest sends
      // the chosen ID back as the answer itself.
      std::string id = TrimSpace(o.Label).empty() ? label : TrimSpace(o.Label);
      if (id.empty()) continue;
      r.Options.push_back(option(id, label));
    }
    if (!r.Options.empty()) r.DefaultOption = r.Options[0].ID;
  }
  return {r, q->ID};
}

ApprovalRequest buildCodexPermissionApproval(const Json& params) {
  ApprovalRequest r;
  r.Type = "permission_request";
  r.Title = "Permission request";
  r.Options = {option("grant_once", "Allow this request"), option("accept_similar", "Allow similar requests this run"),
               option("decline", "Reject")};
  r.DefaultOption = "decline";
  if (params.is_object()) {
    if (std::string reason = str(params, "reason"); !reason.empty()) r.Title = reason;
    r.Detail = params.dump();
  }
  return r;
}

// Builds the grant after an approval. Only "network" and "fileSystem" are passed on:
// {"network":{"enabled":true},"fileSystem":null,"other":1} grants just network, and "other" goes
// into the warning while the null is skipped silently. The log may be null. The grant is scoped to
// the turn, and is empty if permissions is not an object.
Json codexPermissionsApprovalResponse(const Json& params, const tavix::Logger* log) {
  const Json* perms = nullptr;
  if (params.is_object()) {
    auto it = params.find("permissions");
    if (it != params.end() && it->is_object()) perms = &*it;
  }
  if (!perms) {
    if (log) {
      log->Warn("codex: failed to parse permission approval request; granting empty turn-scoped profile",
                {{"error", "permissions is not an object"}});
    }
    return noPermissions();
  }
  Json granted = Json::object();
  std::vector<std::string> dropped;
  for (auto it = perms->begin(); it != perms->end(); ++it) {
    if (it.key() == "network" || it.key() == "fileSystem") {
      if (!it->is_null()) granted[it.key()] = *it;
    } else {
      dropped.push_back(it.key());
    }
  }
  if (!dropped.empty() && log) {
    // Sorted so that the same set of keys gives the same log line.
    std::sort(dropped.begin(), dropped.end());
    log->Warn(
        "codex: dropping unrecognized permission keys from approval request; add explicit handling if the app-server "
        "protocol expanded",
        {{"keys", JoinStrings(dropped, ",")}});
  }
  return Json{{"permissions", granted}, {"scope", "turn"}};
}

// Each path must end in exactly one respond or respondError with the frame's id, hence the return
// on every branch. The order of the checks matters: plan mode comes first, so that neither a
// missing approver nor a trusted command can get a change through while planning.
void codexClient::handleServerRequest(const Json& frame) {
  const Json id = frame.contains("id") ? frame["id"] : Json(0);
  const std::string method = str(frame, "method");
  const Json params = frame.contains("params") ? frame["params"] : Json();
  const bool plan = isPlanMode();
  const std::string& policy = o_.approvalPolicy;

  // Only commands, file changes and permissions are refused here. User-input requests go on, since
  // a proposed plan arrives as one of them.
  if (plan) {
    if (isCommand(method) || isFileChange(method)) return respond(id, kDecline);
    if (method == kPermissions) return respond(id, noPermissions());
  }
  // MCP elicitations hand data to a third party: only an "auto" policy accepts them
  // unasked; "deny" and planning decline them; anything else asks.
  if (method == kElicitation) {
    if (plan || policy == "deny") return respond(id, elicitation("decline"));
    if (policy == "auto") return respond(id, elicitation("accept"));
    if (!approver()) return respond(id, elicitation("decline"));
    ApprovalRequest r;
    r.Type = "permission_request";
    r.Title = "MCP server requests input";
    if (std::string msg = str(params, "message"); !msg.empty()) r.Title = msg;
    r.Detail = wholeObject(params);
    r.Options = {option("accept_once", "Allow this request"), option("decline", "Reject")};
    r.DefaultOption = "decline";
    tavix::Result<ApprovalAnswer> ans = ask(r);
    // A failed ask and a refusal are treated alike: anything but an explicit approval declines.
    return respond(id, elicitation(ans && ans->approved ? "accept" : "decline"));
  }

  // Without an approver the kinds differ: commands and file changes are accepted, requested
  // permissions are granted, and questions get empty answers.
  const bool hasApprover = static_cast<bool>(approver());
  if (isCommand(method)) {
    std::string command = str(params, "command");
    // The trust check sees the unwrapped command, but the user is shown the full line as the
    // server sent it.
    if (!hasApprover || IsTrustedPlatformCommand(commandInsideLoginShell(command))) return respond(id, kAccept);
    ApprovalRequest r;
    r.Type = "command_approval";
    r.Title = command.empty() ? "Command execution" : "Run: " + command;
    r.Detail = command;
    r.Options = {option("accept_once", "Allow this command"), option("accept_similar", "Allow similar commands this run"),
                 option("decline", "Reject")};
    r.DefaultOption = "decline";
    tavix::Result<ApprovalAnswer> ans = ask(r);
    // Both accepting options give the same reply; which of them was chosen makes no difference to
    // what the server receives.
    return respond(id, ans && ans->approved ? kAccept : kDecline);
  }
  if (isFileChange(method)) {
    if (!hasApprover) return respond(id, kAccept);
    std::string path = str(params, "path");
    ApprovalRequest r;
    r.Type = "file_change_approval";
    r.Title = path.empty() ? "File change" : "Write: " + path;
    r.Detail = wholeObject(params);
    r.Options = {option("accept_once", "Allow this change"), option("accept_similar", "Allow similar changes this run"),
                 option("decline", "Reject")};
    r.DefaultOption = "decline";
    tavix::Result<ApprovalAnswer> ans = ask(r);
    return respond(id, ans && ans->approved ? kAccept : kDecline);
  }
  if (method == kPermissions) {
    if (!hasApprover) {
      auto it = params.is_object() ? params.find("permissions") : params.end();
      if (params.is_object() && it != params.end() && it->is_object()) {
        return respond(id, Json{{"permissions", *it}, {"scope", "turn"}});
      }
      return respond(id, noPermissions());
    }
    tavix::Result<ApprovalAnswer> ans = ask(buildCodexPermissionApproval(params));
    return respond(id, ans && ans->approved ? codexPermissionsApprovalResponse(params, &o_.log) : noPermissions());
  }
  if (method == kUserInput) {
    if (!hasApprover) return respond(id, noAnswers());
    // Must be tried before the general form: that one would send the choice back as it is, without
    // recording a plan decision or mapping it to a label.
    if (std::optional<codexPlanApproval> planQ = codexUserInputAsPlanApproval(params)) {
      return handlePlanApprovalRequest(id, *planQ);
    }
    auto [r, questionID] = buildCodexUserInputApproval(params);
    tavix::Result<ApprovalAnswer> ans = ask(r);
    // An answer needs both a text and a question to attach it to; if either is missing, the reply
    // is an empty set of answers.
    if (ans && ans->approved && !ans->choice.empty() && !questionID.empty()) {
      return respond(id, Json{{"answers", {{questionID, {{"answers", Json::array({ans->choice})}}}}}});
    }
    return respond(id, noAnswers());
  }
  std::string text = "unsupported codex app-server request: " + method;
  o_.log.Warn("codex: unhandled server request", {{"method", method}, {"id", id.dump()}});
  // The unknown method is recorded as the turn's error as well as being refused, with the same
  // text in both places.
  setTurnError(text);
  respondError(id, -32601, text);
}

}  // namespace tavix::agent
