/*
 * Turns Claude's JSON lines into typed messages and builds what is sent back or passed on. A line
 * is decoded in two stages: decodeClaudeSDKMessage takes the envelope and leaves message and
 * request as raw Json, which decodeClaudeMessageContent and handleControlRequest then interpret.
 * Decoding is strict, so a member of the wrong type fails the call with an error. The remaining
 * functions work out usage, session ids and tool results from the decoded values, or emit tool
 * calls to the message sink and the trace. No state is kept here between calls.
 */
#include "agent/stream/messages.h"

#include <string>

#include "agent/diagnostics.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// The key names are parameters because the same four counts arrive in snake case in a usage object
// and in camel case under modelUsage.
tavix::Error readUsage(const Json& obj, const char* in, const char* out, const char* cacheRead,
                       const char* cacheWrite, claudeUsage& u) {
  if (!obj.is_object()) return NewError("json: cannot unmarshal into usage");
  for (auto [key, field] : {std::pair{in, &u.input_tokens}, std::pair{out, &u.output_tokens},
                            std::pair{cacheRead, &u.cache_read_input_tokens},
                            std::pair{cacheWrite, &u.cache_creation_input_tokens}}) {
    if (tavix::Error err = ReadField(obj, key, *field)) return err;
  }
  return {};
}

// out is set only after a full decode. Absent, null or malformed usage leaves it as it was, so an
// empty optional means no usage was given rather than zero tokens.
tavix::Error readOptionalUsage(const Json& parent, const char* key, std::optional<claudeUsage>& out) {
  const Json* v = FindKey(parent, key);
  if (!v || v->is_null()) return {};
  claudeUsage u;
  if (tavix::Error err =
          readUsage(*v, "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", u)) {
    return err;
  }
  out = u;
  return {};
}

// The member `key` (found the way FindKey finds it) moved out of `obj`; null when absent.
Json takeMember(Json& obj, std::string_view key) {
  // An exact match can be moved, which leaves null behind in obj, so each member can be taken only
  // once. FindKey yields a const pointer, so a match found only by it has to be copied.
  if (auto it = obj.find(key); it != obj.end()) return std::move(*it);
  if (const Json* v = FindKey(obj, key)) return *v;
  return Json();
}

// The initialiser is positional: input, output, cache read, cache write. Claude's cache creation
// count fills the cache write place.
TokenUsage toTokenUsage(const claudeUsage& u) {
  return TokenUsage{u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens};
}

}  // namespace

// Consumes the line: message and request are moved out of it. After an error, out holds whatever
// was decoded up to that point and should be discarded.
tavix::Error decodeClaudeSDKMessage(Json& line, claudeSDKMessage& out) {
  if (!line.is_object()) return NewError("json: cannot unmarshal non-object into claude event");
  if (tavix::Error err = ReadField(line, "type", out.type)) return err;
  out.message = takeMember(line, "message");
  if (tavix::Error err = ReadField(line, "subtype", out.subtype)) return err;
  if (tavix::Error err = ReadField(line, "session_id", out.session_id)) return err;
  if (tavix::Error err = ReadField(line, "model", out.model)) return err;
  if (tavix::Error err = ReadField(line, "result", out.result)) return err;
  if (tavix::Error err = ReadField(line, "is_error", out.is_error)) return err;
  if (tavix::Error err = ReadField(line, "duration_ms", out.duration_ms)) return err;
  if (tavix::Error err = ReadField(line, "num_turns", out.num_turns)) return err;
  if (tavix::Error err = readOptionalUsage(line, "usage", out.usage)) return err;
  if (const Json* mu = FindKey(line, "modelUsage"); mu && !mu->is_null()) {
    if (!mu->is_object()) return NewError("json: cannot unmarshal into field \"modelUsage\"");
    for (const auto& [model, v] : mu->items()) {
      claudeUsage u;
      if (v.is_null()) {
        // A null entry is kept as a model with zero counts instead of failing the event.
        out.modelUsage[model] = u;
        continue;
      }
      if (tavix::Error err =
              readUsage(v, "inputTokens", "outputTokens", "cacheReadInputTokens", "cacheCreationInputTokens", u)) {
        return err;
      }
      out.modelUsage[model] = u;
    }
  }
  if (const Json* lg = FindKey(line, "log"); lg && !lg->is_null()) {
    if (!lg->is_object()) return NewError("json: cannot unmarshal into field \"log\"");
    claudeLogEntry e;
    if (tavix::Error err = ReadField(*lg, "level", e.level)) return err;
    if (tavix::Error err = ReadField(*lg, "message", e.message)) return err;
    out.log = e;
  }
  if (tavix::Error err = ReadField(line, "request_id", out.request_id)) return err;
  out.request = takeMember(line, "request");
  return {};
}

// message is taken by value so that large members can be moved out of it. A null message or null
// content is no error and leaves no blocks in out.
tavix::Error decodeClaudeMessageContent(Json message, claudeMessageContent& out) {
  if (message.is_null()) return {};
  if (!message.is_object()) return NewError("json: cannot unmarshal into claude message");
  if (tavix::Error err = ReadField(message, "role", out.role)) return err;
  if (tavix::Error err = ReadField(message, "model", out.model)) return err;
  if (tavix::Error err = readOptionalUsage(message, "usage", out.usage)) return err;
  Json content = takeMember(message, "content");
  if (content.is_null()) return {};
  if (!content.is_array()) return NewError("json: cannot unmarshal into field \"content\"");
  for (Json& b : content) {
    claudeContentBlock block;
    if (b.is_null()) {
      // A null element still yields an empty block, so block positions match the array on the
      // wire.
      out.content.push_back(std::move(block));
      continue;
    }
    if (!b.is_object()) return NewError("json: cannot unmarshal into content block");
    for (auto [key, field] : {std::pair{"type", &block.type}, std::pair{"id", &block.id},
                              std::pair{"name", &block.name}, std::pair{"tool_use_id", &block.tool_use_id}}) {
      if (tavix::Error err = ReadField(b, key, *field)) return err;
    }
    // The text of a block can be megabytes: moved, not copied.
    Json text = takeMember(b, "text");
    if (text.is_string()) {
      block.text = std::move(text.get_ref<std::string&>());
    } else if (!text.is_null()) {
      return NewError("json: cannot unmarshal into field \"text\" of type string");
    }
    // input and content are kept unchecked, since their shape depends on the tool; the helpers
    // that read them test the type themselves.
    block.input = takeMember(b, "input");
    block.content = takeMember(b, "content");
    out.content.push_back(std::move(block));
  }
  return {};
}

// The answer comes at the first visible ASCII character, without building a trimmed copy. Only
// text made of ASCII blanks and bytes from 0x80 up is left to TrimSpace, because a single byte
// cannot tell whether such a character is a space.
bool claudeIsNonBlank(std::string_view v) {
  bool ascii = true;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      ascii = false;
    } else if (!(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) {
      return true;
    }
  }
  return !ascii && !TrimSpace(v).empty();
}

std::string claudeCommandInput(const Json& input) {
  if (!input.is_object()) return {};
  // The order of kClaudeCommandKeys decides when several keys are present. A blank or non-string
  // value does not end the search; the next key is tried.
  for (std::string_view key : kClaudeCommandKeys) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) continue;
    std::string v = TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return v;
  }
  return {};
}

// Accepts three shapes: an object with the status itself, an object whose content array has such
// an element, and a bare array of them. {"content": [{"status": "async_launched"}]} is true. The
// search goes no deeper, and plain text content is false.
bool claudeToolResultHasAsyncLaunch(const Json& content) {
  auto launched = [](const Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("status");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "async_launched";
  };
  auto anyLaunched = [&](const Json& arr) {
    if (!arr.is_array()) return false;
    for (const Json& e : arr) {
      if (launched(e)) return true;
    }
    return false;
  };
  if (content.is_object()) {
    if (launched(content)) return true;
    auto it = content.find("content");
    return it != content.end() && anyLaunched(*it);
  }
  return anyLaunched(content);
}

// The per-model breakdown and the overall usage describe the same tokens, so only one is used;
// adding them would count twice. Entries with no model name or no tokens are skipped, and if that
// leaves nothing the overall usage is tried under the event's model, then under fallbackModel.
std::map<std::string, TokenUsage> claudeResultUsage(const std::string& fallbackModel, const claudeSDKMessage& ev) {
  std::map<std::string, TokenUsage> out;
  if (!ev.modelUsage.empty()) {
    for (const auto& [model, u] : ev.modelUsage) {
      TokenUsage t = toTokenUsage(u);
      if (!model.empty() && tokenUsageHasTokens(t)) out[model] = t;
    }
    if (!out.empty()) return out;
  }
  if (ev.usage) {
    std::string model = !ev.model.empty() ? ev.model : fallbackModel;
    TokenUsage t = toTokenUsage(*ev.usage);
    if (!model.empty() && tokenUsageHasTokens(t)) out[model] = t;
  }
  return out;
}

bool claudeNoConversationFound(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (Contains(ToLower(t), "no conversation found")) return true;
  }
  return false;
}

// An empty return tells the caller there is no session to keep. With "a" requested and "b"
// emitted, a failed run gives an empty id, since the resume did not take. A failed run that
// emitted "a" keeps it unless stderr says the conversation was not found. Any run that did not
// fail returns what was emitted.
std::string resolveSessionID(const std::string& requested, const std::string& emitted, bool failed,
                             const std::vector<std::string>& stderrTexts) {
  if (failed && !requested.empty() &&
      (claudeNoConversationFound(stderrTexts) || (!emitted.empty() && emitted != requested))) {
    return {};
  }
  return emitted;
}

// Parses the raw line again as OrderedJson so that the dumped text keeps the key order of the
// stream. Each entry is JSON text, so string content keeps its quotes. Unparsable input gives an
// empty list, not an exception.
std::vector<std::string> claudeToolResultTexts(std::string_view line) {
  std::vector<std::string> out;
  OrderedJson ev = OrderedJson::parse(line, nullptr, false);
  if (ev.is_discarded() || !ev.is_object()) return out;
  auto msg = ev.find("message");
  if (msg == ev.end() || !msg->is_object()) return out;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return out;
  for (const OrderedJson& block : *content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_result") continue;
    auto c = block.find("content");
    // A result without content still adds an entry, which keeps the list in step with the
    // tool_result blocks. The replace handler matters because dump would otherwise throw on
    // invalid UTF-8.
    out.push_back(c == block.end() ? std::string() : c->dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  }
  return out;
}

void emitClaudeToolUse(Queue<Message>& messages, const TraceCallback& trace, const std::string& tool,
                       const std::string& callID, const Json& input, const Json& metadata) {
  emitClaudeToolUse([&messages](Message m) { messages.TrySend(std::move(m)); }, trace, tool, callID,
                    input, metadata);
}

void emitClaudeToolUse(const std::function<void(Message)>& send, const TraceCallback& trace,
                       const std::string& tool, const std::string& callID, Json input,
                       const Json& metadata) {
  // Copied before the input is moved into the message, and only when there is a trace to receive
  // it.
  Json traced = trace ? input : Json();
  Message m;
  m.Type = std::string(MessageToolUse);
  m.Tool = tool;
  m.CallID = callID;
  m.Input = std::move(input);
  send(std::move(m));
  if (!trace) return;
  trace("normalized", "[tool_use: " + tool + "]", "");
  Json meta = Json::object();
  meta["call_id"] = callID;
  meta["input"] = std::move(traced);
  if (metadata.is_object()) {
    // Metadata is merged last, so a key named call_id or input replaces the value set above.
    for (const auto& [k, v] : metadata.items()) meta[k] = v;
  }
  emitDisplayEvent(trace, "tool_call", tool, "", meta);
}

// Key order follows insertion. The outer subtype is "success" for a denial too: it says the
// request was answered, while behavior carries the decision. The line has no newline; the caller
// adds it.
std::string claudeControlResponse(const std::string& requestID, const std::string& behavior, const Json& updatedInput,
                                  const std::string& message) {
  OrderedJson inner = OrderedJson::object();
  inner["behavior"] = behavior;
  if (!message.empty()) inner["message"] = message;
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

// The title is "Tool: Bash" without a subtype and "<subtype>: Bash" with one. Denial is the
// default option, so approval takes an explicit choice.
ApprovalRequest toolPermissionRequest(const std::string& subtype, const std::string& tool, const Json& input) {
  ApprovalRequest ar;
  ar.Type = "permission_request";
  ar.Title = !subtype.empty() ? subtype + ": " + tool : "Tool: " + tool;
  ar.Detail = MarshalGo(input);
  ar.Options = {{"allow", "Approve " + tool}, {"deny", "Reject " + tool}};
  ar.DefaultOption = "deny";
  return ar;
}

// Each call attempts exactly one response, on the refusal path or at the end. A failed write is
// only logged, because there is nobody to return the error to.
void handleControlRequest(const Context& ctx, const std::function<tavix::Error(const std::string&)>& writeLine,
                          const ApprovalCallback& approve, const claudeSDKMessage& ev, const tavix::Logger& logger) {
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
  Json input = Json::object();
  // Missing or non-object input becomes {}, which is then what the approver sees and what the
  // response carries.
  if (const Json* in = FindKey(req, "input"); in && in->is_object()) input = *in;

  // Changed before the approval request is built, so the approver judges the same input that goes
  // back as updatedInput. Only a boolean true is affected.
  if (auto it = input.find("run_in_background"); it != input.end() && it->is_boolean() && it->get<bool>()) {
    *it = false;
    logger.Info("claude: forced foreground tool execution", {{"request_id", ev.request_id}, {"tool", tool}});
  }

  std::string behavior = "allow";
  bool trusted = tool == "Bash" && isTrustedPlatformCommand(input);
  // Without a callback the answer stays "allow". Once the callback is asked, an error counts as a
  // denial just as a refusal does.
  if (approve && !trusted) {
    auto answer = approve(ctx, toolPermissionRequest(subtype, tool, input));
    if (!answer || !answer->approved) behavior = "deny";
  }
  write(claudeControlResponse(ev.request_id, behavior, input));
}

}  // namespace tavix::agent
