// Copilot's ACP client: requests and their replies, permission requests put to the
// approver, and session updates turned into buffered text and thinking, tool calls,
// usage and prompt results, each also sent as a display event.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "agent/acp/copilot.h"
#include "agent/diagnostics.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// Heads the display events of assistant text only; thinking, tool calls and tool results pass
// their own titles.
constexpr const char* kDisplayTitle = "Copilot";

// The usage object of a usage update or a prompt result; false when it is not one.
bool readCopilotUsage(const Json& usage, TokenUsage& out) {
  // Members are written one by one, so a false return can leave out half filled: with inputTokens
  // 10 and an undecodable outputTokens, InputTokens is already 10. Both callers drop the whole
  // object on false, and a new caller must do the same.
  if (!usage.is_object()) return false;
  const std::pair<const char*, std::int64_t*> members[] = {
      {"inputTokens", &out.InputTokens}, {"outputTokens", &out.OutputTokens}, {"cachedReadTokens", &out.CacheReadTokens}};
  for (const auto& [key, field] : members) {
    const Json* v = FindKey(usage, key);
    // An absent or null member is no error; the field keeps the value it came in with.
    if (!v || v->is_null()) continue;
    const std::optional<std::int64_t> n = HeldInteger(*v);
    if (!n) return false;
    *field = *n;
  }
  return true;
}

// A tool call or its update as this client reads it; false when undecodable.
struct copilotToolPayload {
  std::string id, name, title, kind, status, output;
  Json rawInput, input, parameters;
  Json content = Json::array();
  // The order matches copilotPermissionParams::toolInput. The test is for null, not for emptiness,
  // so an empty object in rawInput still wins over a filled input.
  const Json& toolInput() const {
    if (!rawInput.is_null()) return rawInput;
    if (!input.is_null()) return input;
    return parameters;
  }
};

// All or nothing: one member that cannot be read rejects the payload, and the handlers then ignore
// the update. The status and output members are read only for an update, so a start is never
// rejected because of them.
bool decodeCopilotTool(const Json& p, copilotToolPayload& out, bool update) {
  if (!p.is_object()) return false;
  if (!acpReadString(p, "toolCallId", out.id) || !acpReadString(p, "name", out.name) ||
      !acpReadString(p, "title", out.title) || !acpReadString(p, "kind", out.kind) ||
      !acpReadObject(p, "rawInput", out.rawInput) || !acpReadObject(p, "input", out.input) ||
      !acpReadObject(p, "parameters", out.parameters) || !acpReadList(p, "content", out.content)) {
    return false;
  }
  if (update && (!acpReadString(p, "status", out.status) || !acpReadString(p, "output", out.output))) return false;
  return true;
}

}  // namespace

// --- pure helpers ---------------------------------------------------------------------------

const Json& copilotPermissionParams::toolInput() const {
  if (!rawInput.is_null()) return rawInput;
  if (!input.is_null()) return input;
  return parameters;
}

// Reads leniently, unlike decodeCopilotTool: the result of each read is ignored and an entry that
// is no object is skipped, because a permission request must be answered whatever it holds. Null
// or malformed params give an empty value, for which choosePermissionOption ends up replying
// "deny".
copilotPermissionParams parseCopilotPermissionParams(const Json* params) {
  copilotPermissionParams out;
  if (!params || !params->is_object()) return out;
  if (const Json* opts = FindKey(*params, "options"); opts && opts->is_array()) {
    for (const Json& o : *opts) {
      if (!o.is_object()) continue;
      copilotPermissionOption opt;
      (void)acpReadString(o, "optionId", opt.optionId);
      (void)acpReadString(o, "name", opt.name);
      (void)acpReadString(o, "label", opt.label);
      (void)acpReadString(o, "kind", opt.kind);
      out.options.push_back(std::move(opt));
    }
  }
  if (const Json* tc = FindKey(*params, "toolCall"); tc && tc->is_object()) {
    (void)acpReadString(*tc, "toolCallId", out.toolCallId);
    (void)acpReadString(*tc, "title", out.title);
    (void)acpReadString(*tc, "kind", out.kind);
    (void)acpReadObject(*tc, "rawInput", out.rawInput);
    (void)acpReadObject(*tc, "input", out.input);
    (void)acpReadObject(*tc, "parameters", out.parameters);
  }
  return out;
}

std::string findCopilotPermissionOption(const std::vector<copilotPermissionOption>& options, bool deny) {
  auto denies = [](const std::string& id, const std::string& kind) {
    // Matching is by substring on lowercased text, in either the id or the kind, so an option with
    // id "opt-2" and kind "Reject_Once" counts as a refusal.
    return Contains(id, "deny") || Contains(id, "reject") || Contains(kind, "deny") || Contains(kind, "reject");
  };
  if (deny) {
    for (const copilotPermissionOption& o : options) {
      if (denies(ToLower(o.optionId), ToLower(o.kind))) return o.optionId;
    }
    // The empty string tells the caller that nothing matched; choosePermissionOption then puts its
    // own fallback in place.
    return "";
  }
  for (const copilotPermissionOption& o : options) {
    const std::string id = ToLower(o.optionId), kind = ToLower(o.kind);
    if (Contains(id, "session") || Contains(kind, "always") || Contains(kind, "session")) return o.optionId;
  }
  // Reached when the pass above picked nothing: the first option that does not look like a refusal
  // is taken. For the ids "reject_once" and "allow_once" with empty kinds this gives "allow_once",
  // although it comes second.
  for (const copilotPermissionOption& o : options) {
    if (!denies(ToLower(o.optionId), ToLower(o.kind))) return o.optionId;
  }
  return "";
}

// Turns the agent's request into the question the approver sees. The reject choice is handed in
// already resolved, so that the default option and the reply sent on refusal are the same id.
ApprovalRequest buildCopilotApprovalRequest(const std::string& rejectChoice, const copilotPermissionParams& params) {
  ApprovalRequest req;
  req.Type = "permission_request";
  req.Title = params.title.empty() ? "Copilot permission request" : params.title;
  if (const Json& input = params.toolInput(); !input.is_null()) {
    // The replace handler matters: with the default one, dump throws on a string that is not valid
    // UTF-8, and this text comes from the agent.
    req.Detail = input.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  for (const copilotPermissionOption& o : params.options) {
    const std::string id = TrimSpace(o.optionId);
    if (id.empty()) continue;
    // The label shown falls back from name to label to the id itself, each trimmed, so an option
    // with an id never appears without a caption.
    std::string label = TrimSpace(o.name);
    if (label.empty()) label = TrimSpace(o.label);
    if (label.empty()) label = id;
    req.Options.push_back({id, label});
  }
  if (req.Options.empty()) {
    req.Options.push_back({"allow_once", "Allow once"});
    req.Options.push_back({rejectChoice, "Deny"});
  }
  // The default is the refusing choice, not the first option offered.
  req.DefaultOption = rejectChoice;
  return req;
}

// Returns "" for whatever holds no usable text, which lets handleToolCallUpdate go on to its next
// source. In an object an empty string counts as missing: {"content": "", "message": "done"} gives
// "done".
std::string extractCopilotRawOutput(const Json* raw) {
  if (!raw || raw->is_null()) return "";
  if (raw->is_string()) return raw->get<std::string>();
  if (!raw->is_object()) return "";
  for (const char* key : {"content", "message"}) {
    if (const Json* v = FindKey(*raw, key); v && v->is_string() && !v->get<std::string>().empty()) {
      return v->get<std::string>();
    }
  }
  return "";
}

// Takes the most explicit source first: the given name, then what the title yields, then the bare
// kind. The final "tool" guarantees that a message never carries an empty tool name.
std::string copilotToolName(const std::string& name, const std::string& title, const std::string& kind) {
  if (!name.empty()) return name;
  if (std::string fromTitle = hermesToolNameFromTitle(title, kind); !fromTitle.empty()) return fromTitle;
  if (!kind.empty()) return kind;
  return "tool";
}

// --- requests and replies ------------------------------------------------------------------

void copilotACPClient::addUsage(const TokenUsage& u) {
  // Only the members the agent reports: a cache write never counts here.
  updateUsage([&](TokenUsage& into) {
    // Each field keeps the larger value instead of a sum, since reports may repeat the same
    // totals: 100 followed by 150 gives 150, and a late 100 does not lower it again.
    into.InputTokens = std::max(into.InputTokens, u.InputTokens);
    into.OutputTokens = std::max(into.OutputTokens, u.OutputTokens);
    into.CacheReadTokens = std::max(into.CacheReadTokens, u.CacheReadTokens);
  });
}

void copilotACPClient::notify(const std::string& method) {
  (void)write_(acpWireLine(Json{{"jsonrpc", "2.0"}, {"method", method}}));
}

// An error reply is a plain text: the method, the message, the code and the data as JSON.
tavix::Error copilotACPClient::replyError(const std::string& method, const Json& msg) const {
  const Json* e = FindKey(msg, "error");
  // An empty Error means the reply was no error; a null error member counts as absent.
  if (!e || e->is_null()) return {};
  std::int64_t code = 0;
  std::string message;
  const Json* data = nullptr;
  // An error that is no object still counts as a failure, with an empty message and code 0. A full
  // one reads like "session/new: bad path (code=7, data={"a":1})".
  if (e->is_object()) {
    if (const Json* c = FindKey(*e, "code")) code = HeldInteger(*c).value_or(0);
    if (const Json* m = FindKey(*e, "message"); m && m->is_string()) message = m->get<std::string>();
    data = FindKey(*e, "data");
  }
  return NewError((!data || data->is_null()) ? fmt::format("{}: {} (code={})", method, message, code)
                                             : fmt::format("{}: {} (code={}, data={})", method, message, code,
                                                           data->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// The body is taken by value because the envelope members are added to it here. The id is echoed
// as the JSON value that came in, string or number, since the agent matches replies by it. A
// failed write is only logged.
void copilotACPClient::respond(const Json& id, Json body, const char* failureRecord) {
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  if (tavix::Error err = write_(acpWireLine(body))) log_.Warn(failureRecord, {{"error", err}});
}

void copilotACPClient::handleAgentRequest(const Json& msg) {
  const Json* id = FindKey(msg, "id");
  // Without an id there is nothing to address a reply to, so the message is dropped before the
  // flushes.
  if (!id) return;
  // What the agent said so far goes out before it asks anything.
  flushText();
  flushThinking();
  // A missing or non-string method stays empty and so gets the "method not found" reply below;
  // every request with an id is answered, as JSON-RPC expects.
  std::string method;
  if (const Json* m = FindKey(msg, "method"); m && m->is_string()) method = m->get<std::string>();
  if (method == "session/request_permission") {
    const std::string choice = choosePermissionOption(FindKey(msg, "params"));
    respond(*id, Json{{"result", {{"outcome", {{"outcome", "selected"}, {"optionId", choice}}}}}},
            "write copilot response");
    return;
  }
  respond(*id, Json{{"error", {{"code", -32601}, {"message", "method not found: " + method}}}},
          "write copilot error response");
}

// Works out both possible answers first, then decides between them: the program's own command,
// then no approver, then the approver's verdict. Whatever goes wrong from the approver onwards
// ends in the refusing id.
std::string copilotACPClient::choosePermissionOption(const Json* params) {
  const copilotPermissionParams p = parseCopilotPermissionParams(params);
  std::string reject = findCopilotPermissionOption(p.options, true);
  if (reject.empty()) reject = "deny";
  std::string grant = findCopilotPermissionOption(p.options, false);
  // With no options at all both lookups return "", reject becomes "deny" and grant becomes "deny"
  // too, so no grant is made up that the agent did not offer.
  if (grant.empty()) grant = reject;
  // A single plain invocation of our own program is always let through.
  if (const Json& input = p.toolInput(); !input.is_null() && IsTrustedPlatformCommand(trustedPlatformCommandFromInput(input))) {
    return grant;
  }
  if (!onApproval) return grant;
  // This runs on the reader thread, so no further line from the agent is handled until the
  // approver returns.
  auto answer = onApproval(runCtx, buildCopilotApprovalRequest(reject, p));
  if (!answer || !answer->approved) return reject;
  const std::string id = TrimSpace(SplitApprovalChoice(answer->choice).first);
  if (id.empty()) return reject;
  // Even an approved choice is sent only if it is exactly one of the offered ids. If "allow_once"
  // was offered and the answer names "allow_all", the reply is the refusal.
  for (const copilotPermissionOption& o : p.options) {
    if (o.optionId == id) return id;
  }
  return reject;
}

// --- session updates -----------------------------------------------------------------------

void copilotACPClient::handleNotification(const Json& msg) {
  std::string method;
  if (const Json* m = FindKey(msg, "method"); m && m->is_string()) method = m->get<std::string>();
  if (method != "session/update" && method != "session/notification") return;
  const Json* params = FindKey(msg, "params");
  if (!params || !params->is_object()) return;
  std::string sid;
  if (!acpReadString(*params, "sessionId", sid)) return;
  const Json* update = FindKey(*params, "update");
  if (!update || update->is_null() || (update->is_object() && update->empty())) return;
  // The gate comes before the flushes, so an update that does not count leaves both buffers
  // untouched.
  if (acceptUpdates && !acceptUpdates()) return;
  auto [kind, payload] = normalizeACPUpdate(*update);
  // Any other kind, even one not handled below, ends the current run of chunks. Text "a", text
  // "b", a thought and text "c" come out as "ab", the thought, then "c" once something flushes it.
  if (kind != "agent_message_chunk") flushText();
  if (kind != "agent_thought_chunk") flushThinking();
  if (kind == "turn_end") {
    // A turn_end update is read as a prompt result, by the same code and with the same effect on
    // onPromptDone.
    extractPromptResult(payload);
  } else if (kind == "tool_call") {
    handleToolCallStart(payload);
  } else if (kind == "tool_call_update") {
    handleToolCallUpdate(payload);
  } else if (kind == "usage_update") {
    handleUsageUpdate(payload);
  } else if (kind == "agent_message_chunk") {
    appendText(textMu_, textBuffer_, payload);
  } else if (kind == "agent_thought_chunk") {
    appendText(thinkMu_, thinkBuffer_, payload);
  }
}

// The mutex and the buffer must be a matching pair, either the text one or the thinking one.
// Nothing is emitted here; the text waits until a different kind of update, a request from the
// agent or an explicit flush.
void copilotACPClient::appendText(std::mutex& mu, std::string& buffer, const Json& update) {
  if (!update.is_object()) return;
  Json content;
  if (!acpReadObject(update, "content", content)) return;
  std::string text, type;
  // The type is read only to check that it decodes; its value does not decide whether the text is
  // kept.
  if (content.is_object() && (!acpReadString(content, "text", text) || !acpReadString(content, "type", type))) return;
  if (text.empty()) return;
  std::lock_guard lk(mu);
  buffer += text;
}

void copilotACPClient::flushText() {
  std::string text;
  {
    // The swap takes the whole buffer under the lock, and emitting happens after its release, so
    // callbacks never run with the lock held. If the reader and the worker flush at once, one gets
    // the text and the other finds it empty and returns.
    std::lock_guard lk(textMu_);
    text.swap(textBuffer_);
  }
  if (text.empty()) return;
  Message m;
  m.Type = std::string(MessageText);
  m.Content = text;
  emit(std::move(m));
  emitDisplayEvent(traceCallback, "assistant_text", kDisplayTitle, text);
}

void copilotACPClient::flushThinking() {
  std::string text;
  {
    // The same take-then-emit steps as in flushText, with the thinking buffer and its own lock.
    std::lock_guard lk(thinkMu_);
    text.swap(thinkBuffer_);
  }
  if (text.empty()) return;
  Message m;
  m.Type = std::string(MessageThinking);
  m.Content = text;
  emit(std::move(m));
  emitDisplayEvent(traceCallback, "thinking", "Thinking", text);
}

// Used for a normal start and for a finished call whose start was never seen, so both produce the
// same message and display event.
void copilotACPClient::emitToolUse(const std::string& id, const std::string& tool, const Json& input) {
  Message m;
  m.Type = std::string(MessageToolUse);
  m.Tool = tool;
  m.CallID = id;
  m.Input = input;
  emit(std::move(m));
  emitDisplayEvent(traceCallback, "tool_call", tool, "", Json{{"call_id", id}, {"input", input}});
}

void copilotACPClient::handleToolCallStart(const Json& update) {
  copilotToolPayload t;
  if (!decodeCopilotTool(update, t, false)) return;
  pendingToolCall rec;
  rec.toolName = copilotToolName(t.name, t.title, t.kind);
  Json input = t.toolInput();
  // When none of the three input members is present, the text in the call's content is parsed as
  // its arguments.
  if (input.is_null()) input = parseToolArgsJSON(extractACPToolCallText(&t.content));
  rec.input = input;
  rec.emitted = true;
  {
    // The record is stored before the message goes out and the lock is dropped before emitting. A
    // second start with the same id replaces the record.
    std::lock_guard lk(toolMu_);
    pendingTools_[t.id] = rec;
  }
  emitToolUse(t.id, rec.toolName, input);
}

void copilotACPClient::handleToolCallUpdate(const Json& update) {
  copilotToolPayload t;
  if (!decodeCopilotTool(update, t, true)) return;
  // Progress updates are ignored; only a final status produces a result.
  if (t.status != "completed" && t.status != "failed") return;
  bool started = false;
  {
    std::lock_guard lk(toolMu_);
    // The erase both tests for and removes the record, so an id does not stay in the table after
    // its call has ended.
    started = pendingTools_.erase(t.id) > 0;
  }
  // A result needs a call to belong to, so a tool use is emitted first when no start was recorded
  // under this id.
  if (!started) emitToolUse(t.id, copilotToolName(t.name, t.title, t.kind), t.toolInput());
  // The first non-empty source wins: rawOutput, then output, then the text in content. If all are
  // empty, the result is still emitted with empty output.
  std::string out = extractCopilotRawOutput(FindKey(update, "rawOutput"));
  if (out.empty()) out = t.output;
  if (out.empty()) out = extractACPToolCallText(&t.content);
  Message m;
  m.Type = std::string(MessageToolResult);
  m.CallID = t.id;
  m.Output = out;
  emit(std::move(m));
  emitDisplayEvent(traceCallback, "tool_result", "Tool result", out, Json{{"call_id", t.id}});
}

void copilotACPClient::handleUsageUpdate(const Json& update) {
  if (!update.is_object()) return;
  const Json* u = FindKey(update, "usage");
  TokenUsage got;
  // Counts are collected in a local value and added only once the whole object has been read, so a
  // half-read one never reaches the totals.
  if (!u || u->is_null() || !readCopilotUsage(*u, got)) return;
  addUsage(got);
}

void copilotACPClient::extractPromptResult(const Json& raw) {
  if (!raw.is_object()) return;
  copilotPromptResult r;
  if (!acpReadString(raw, "stopReason", r.stopReason)) return;
  // Usage is optional: absent or null leaves the counts at their defaults and the result is still
  // reported. Usage that is present but unreadable drops the result.
  if (const Json* u = FindKey(raw, "usage"); u && !u->is_null() && !readCopilotUsage(*u, r.usage)) return;
  if (onPromptDone) onPromptDone(std::move(r));
}

}  // namespace tavix::agent
