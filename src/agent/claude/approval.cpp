/*
 * Answers Claude's tool permission requests, spots refused permissions in tool output, and words
 * plan decisions and questions for the user. A control request is decoded, adjusted, put to the
 * approver and answered with one JSON line. Denial detection narrows step by step, from a quick
 * phrase search over the whole output to its unwrapped texts and then to single lines. The plan
 * and question helpers are separate from both paths and keep no state between calls.
 */
#include <string>

#include "agent/claude/claude.h"
#include "agent/diagnostics.h"
#include "base/strings.h"

namespace tavix::agent {

// The answer is nested: the outer "response" holds the subtype and request id, the inner one the
// behavior and input. The request id must be the one from the request, since it ties the two
// together.
std::string claudeControlResponse(const std::string& requestID, const std::string& behavior, const Json& updatedInput,
                                  const std::string& message) {
  OrderedJson inner = OrderedJson::object();
  inner["behavior"] = behavior;
  // An empty message leaves the member out instead of sending an empty string.
  if (!message.empty()) inner["message"] = message;
  // Going through text turns the Json into an OrderedJson. An input that is not an object is sent
  // as {}.
  inner["updatedInput"] = OrderedJson::parse(MarshalGo(updatedInput.is_object() ? updatedInput : Json::object()));
  OrderedJson response = OrderedJson::object();
  response["subtype"] = "success";
  response["request_id"] = requestID;
  response["response"] = std::move(inner);
  OrderedJson line = OrderedJson::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return MarshalGo(line);
}

ApprovalRequest toolPermissionRequest(const std::string& subtype, const std::string& tool, const Json& input) {
  ApprovalRequest ar;
  ar.Type = "permission_request";
  ar.Title = !subtype.empty() ? subtype + ": " + tool : "Tool: " + tool;
  ar.Detail = MarshalGo(input);
  // The first of each pair is the option's id, which DefaultOption refers to. handleControlRequest
  // reads only the approved flag of the answer, not the option chosen.
  ar.Options = {{"allow", "Approve " + tool}, {"deny", "Reject " + tool}};
  ar.DefaultOption = "deny";
  return ar;
}

void handleControlRequest(const Context& ctx, const std::function<tavix::Error(const std::string&)>& writeLine,
                          const ApprovalCallback& approve, const claudeSDKMessage& ev, const tavix::Logger& logger) {
  // A failed write is only logged, so the caller does not learn of it. The newline is added here
  // because claudeControlResponse returns the line without one.
  auto write = [&](const std::string& line) {
    if (tavix::Error err = writeLine(line + "\n")) {
      logger.Warn("claude: failed to write control response", {{"error", err}});
    }
  };
  // The body: {subtype, tool_name, input}. One that does not decode is refused rather
  // than left unanswered, since Claude would wait for the answer until the run ends.
  std::string subtype, tool;
  const Json& req = ev.request;
  bool decoded = req.is_object() && !ReadField(req, "subtype", subtype) && !ReadField(req, "tool_name", tool);
  if (!decoded) {
    logger.Warn("claude: control request does not decode; denying", {{"request_id", ev.request_id}});
    write(claudeControlResponse(ev.request_id, "deny", Json::object(), "control request could not be decoded"));
    return;
  }
  // An absent input, or one that is not an object, becomes {} for the approver and for the answer
  // alike.
  Json input = Json::object();
  if (const Json* in = FindKey(req, "input"); in && in->is_object()) input = *in;

  // The switch is made before the approver is asked, so the detail shown there and the
  // updatedInput sent back are the same input. Only a literal true is changed; a string "true"
  // stays.
  if (auto it = input.find("run_in_background"); it != input.end() && it->is_boolean() && it->get<bool>()) {
    *it = false;
    logger.Info("claude: forced foreground tool execution", {{"request_id", ev.request_id}, {"tool", tool}});
  }

  // The answer stays "allow" when no approver is set. With one, both a failed callback and a
  // missing approval turn it into "deny".
  std::string behavior = "allow";
  bool trusted = tool == "Bash" && isTrustedPlatformCommand(input);
  if (approve && !trusted) {
    auto answer = approve(ctx, toolPermissionRequest(subtype, tool, input));
    if (!answer || !answer->approved) behavior = "deny";
  }
  write(claudeControlResponse(ev.request_id, behavior, input));
}

// ---------------------------------------------------------------------------------
// Permission denials reported in tool output.

std::vector<std::string> claudePermissionCandidateTexts(std::string_view output) {
  // Tool output may be plain text, a JSON string or an array of blocks. Text that merely starts
  // like JSON but does not parse falls through to the last line and is searched as it stands.
  std::string trimmed = TrimSpace(output);
  if (trimmed.empty()) return {};
  if (trimmed.front() == '"') {
    auto v = ParseJSON(trimmed);
    if (v && v->is_string()) return {v->get<std::string>()};
  }
  if (trimmed.front() == '[') {
    auto v = ParseJSON(trimmed);
    if (v && v->is_array()) {
      std::vector<std::string> texts;
      bool shaped = true;
      for (const Json& e : *v) {
        if (e.is_null()) continue;
        std::string text, content;
        // One block of the wrong shape discards the texts collected so far, and the raw output is
        // used instead. Null blocks are skipped and do not count as wrong.
        if (!e.is_object() || ReadField(e, "text", text) || ReadField(e, "content", content)) {
          shaped = false;
          break;
        }
        // A block can give two texts: {"text":"a","content":"b"} yields a and then b.
        if (!TrimSpace(text).empty()) texts.push_back(text);
        if (!TrimSpace(content).empty()) texts.push_back(content);
      }
      if (shaped && !texts.empty()) return texts;
    }
  }
  return {std::string(output)};
}

namespace {

constexpr std::string_view kRequested = "Claude requested permissions";
constexpr std::string_view kNotGranted = "you haven't granted it yet";

// Whether a backquote or double quote stands right before or after the phrase.
bool quotedPhrase(std::string_view line, std::string_view phrase) {
  // The search goes on after an unquoted hit, so one quoted occurrence anywhere in the line is
  // enough.
  for (std::size_t pos = line.find(phrase); pos != std::string_view::npos; pos = line.find(phrase, pos + 1)) {
    auto isQuote = [](char c) { return c == '`' || c == '"'; };
    if (pos > 0 && isQuote(line[pos - 1])) return true;
    std::size_t end = pos + phrase.size();
    if (end < line.size() && isQuote(line[end])) return true;
  }
  return false;
}

}  // namespace

// Expects a trimmed line, as the sentence must start at its first character; text in front of it
// makes the line a mention.
bool isClaudePermissionNotGrantedLine(std::string_view line) {
  if (!HasPrefix(line, "Claude requested permissions to ")) return false;
  if (!Contains(line, kNotGranted)) return false;
  // A line with one of these names is taken for source code about the sentence, not for the report
  // itself.
  if (Contains(line, "strings.Contains") || Contains(line, "isClaudePermissionNotGranted")) return false;
  return !quotedPhrase(line, kRequested) && !quotedPhrase(line, kNotGranted);
}

bool hasClaudePermissionNotGrantedLine(std::string_view text) {
  std::string normalized = ReplaceAll(text, "\r\n", "\n");
  bool fenced = false;
  for (const std::string& raw : Split(normalized, "\n")) {
    std::string line = TrimSpace(raw);
    // Either marker opens or closes a block, whatever follows it on the line. A fence that is
    // never closed therefore hides all the remaining lines.
    if (HasPrefix(line, "```") || HasPrefix(line, "~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.empty()) continue;
    if (isClaudePermissionNotGrantedLine(line)) return true;
  }
  return false;
}

bool isClaudePermissionNotGranted(std::string_view output) {
  // This cheap test spares most output the JSON parsing. It is necessary but not sufficient: the
  // two phrases may stand on different lines here, while the line check wants them on one.
  if (!Contains(output, kRequested) || !Contains(output, kNotGranted)) return false;
  for (const std::string& text : claudePermissionCandidateTexts(output)) {
    if (hasClaudePermissionNotGrantedLine(text)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Plan approvals and questions.

bool shouldAbortPlanApproval(std::string_view choice, const tavix::Error& callbackErr) {
  // A callback error aborts whatever the choice says. Otherwise the whole trimmed word must match,
  // so " Deny " aborts, while "deny it" and an empty choice do not.
  if (callbackErr) return true;
  std::string c = ToLower(TrimSpace(choice));
  for (const char* stop : {"deny", "stop", "cancel", "reject", "decline", "timeout", "cancelled", "timed_out"}) {
    if (c == stop) return true;
  }
  return false;
}

// Only the start counts: "zh-CN" and "ZH" give "zh", while an empty or other language gives "en".
std::string normalizedVisibleLanguage(std::string_view language) {
  return HasPrefix(ToLower(TrimSpace(language)), "zh") ? "zh" : "en";
}

std::string localizedPlanStageContent(std::string_view language, std::string_view kind, std::string_view reply) {
  std::string r = TrimSpace(reply);
  bool zh = normalizedVisibleLanguage(language) == "zh";
  // This is the only kind that uses the reply; a blank one leaves out the heading as well.
  if (kind == "revise") {
    std::string s = zh ? "Claude 将继续停留在计划模式中修改方案。" : "Claude is staying in plan mode to revise the plan.";
    if (!r.empty()) s += (zh ? "\n\n修改要求：\n" : "\n\nRevision request:\n") + r;
    return s;
  }
  if (kind == "expired") {
    return zh ? "该计划确认长时间未处理，本次运行已停止，且不会向 Claude 回写拒绝。"
              : "The plan approval was not answered in time, so this run was stopped without sending a rejection "
                "back to Claude.";
  }
  if (kind == "accepted") {
    return zh ? "Claude 已退出计划模式，并将在这次运行中继续执行。"
              : "Claude exited plan mode and is continuing execution in this run.";
  }
  if (kind == "cancelled") {
    return zh ? "该计划确认已被取消，本次运行已停止，且不会向 Claude 回写拒绝。"
              : "The plan approval was cancelled, so this run was stopped without sending a rejection back to Claude.";
  }
  // Serves "rejected" and also any kind not named above.
  return zh ? "该计划已被拒绝，Claude 将停止这次计划运行。" : "The plan was rejected and Claude should stop this plan run.";
}

void emitPlanApprovalStage(const TraceCallback& trace, std::string_view choice, bool approved, std::string_view reply,
                           std::string_view language) {
  if (!trace) return;
  std::string c = ToLower(TrimSpace(choice));
  // The kind picks the text and the stage goes into the event's data; for a revision they differ
  // ("revise" and "planning").
  auto emit = [&](const char* title, const char* kind, const char* stage) {
    emitDisplayEvent(trace, "plan_stage", title, localizedPlanStageContent(language, kind, reply),
                     Json{{"stage", stage}});
  };
  // The choice is tested before the approved flag, so "allow" reports acceptance whatever the flag
  // says.
  if (c == "allow" || c == "accept_similar") return emit("Plan accepted", "accepted", "executing");
  if (c == "revise" || c == "keep_planning") return emit("Plan revision requested", "revise", "planning");
  // An approval with some other choice emits nothing. Below this line the plan was not approved,
  // and a choice that is neither a timeout nor "cancelled" counts as a rejection.
  if (approved) return;
  if (c == "timeout" || c == "timed_out") return emit("Plan approval expired", "expired", "expired");
  if (c == "cancelled") return emit("Plan approval cancelled", "cancelled", "cancelled");
  emit("Plan rejected", "rejected", "rejected");
}

ApprovalRequest buildClaudeSDKUserInputRequest(std::string_view rawInput) {
  ApprovalRequest req;
  req.Type = "user_input_request";
  req.Title = "Question from Claude";
  auto parsed = ParseJSON(TrimSpace(rawInput));
  const Json* questions = parsed && parsed->is_object() ? FindKey(*parsed, "questions") : nullptr;
  // Input without a usable first question is still shown, as raw text with no options. The size
  // check must come before the [0] access.
  if (!questions || !questions->is_array() || questions->empty() || !(*questions)[0].is_object()) {
    req.Detail = TrimSpace(rawInput);
    return req;
  }
  const Json& q = (*questions)[0];
  // The read error is dropped on purpose, so that one bad field does not cost the whole question.
  auto text = [](const Json& obj, const char* key) {
    std::string v;
    (void)ReadField(obj, key, v);
    return TrimSpace(v);
  };
  if (std::string header = text(q, "header"); !header.empty()) req.Title = header;
  std::string detail = text(q, "question");
  const Json* options = FindKey(q, "options");
  if (options && options->is_array() && !options->empty()) {
    if (!detail.empty()) detail += "\n\n";
    detail += "Options:";
    int n = 0;
    for (const Json& o : *options) {
      // Counting includes options without a label, so the fallback name matches the position: a
      // blank second option becomes "Option 2".
      ++n;
      std::string label = o.is_object() ? text(o, "label") : std::string();
      if (label.empty()) label = fmt::format("Option {}", n);
      req.Options.push_back({label, label});
      // The first option becomes the default, since the field is empty only until then.
      if (req.DefaultOption.empty()) req.DefaultOption = label;
      detail += "\n- " + label;
      if (std::string desc = o.is_object() ? text(o, "description") : std::string(); !desc.empty()) {
        detail += ": " + desc;
      }
    }
  }
  // Only the first question is asked; with three in the input the detail ends with "Additional
  // questions omitted: 2".
  if (questions->size() > 1) {
    if (!detail.empty()) detail += "\n\n";
    detail += fmt::format("Additional questions omitted: {}", questions->size() - 1);
  }
  req.Detail = detail;
  return req;
}

}  // namespace tavix::agent
