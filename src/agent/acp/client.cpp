// The ACP client of one run: requests with their replies, the agent's own requests
// (permission requests are answered by the unattended grant policy, everything else
// is refused), and session updates turned into messages, prompt results and usage.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "agent/acp/acp.h"
#include "base/strings.h"

namespace tavix::agent {

std::string acpWireLine(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

bool acpReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool acpReadObject(const Json& obj, std::string_view key, Json& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = *v;
  return true;
}
bool acpReadList(const Json& obj, std::string_view key, Json& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out = *v;
  return true;
}

std::string acpRPCError::Message() const {
  if (Data.empty()) return fmt::format("{}: {} (code={})", Method, Msg, Code);
  return fmt::format("{}: {} (code={}, data={})", Method, Msg, Code, Data);
}

// --- the request table ---------------------------------------------------------------------

TokenUsage acpRPCClient::usage() const {
  std::lock_guard lk(usageMu_);
  return usage_;
}

void acpRPCClient::updateUsage(const std::function<void(TokenUsage&)>& change) {
  std::lock_guard lk(usageMu_);
  change(usage_);
}

void acpRPCClient::emit(Message m) {
  if (onMessage) onMessage(std::move(m));
}

tavix::Result<Json> acpRPCClient::request(const Context& ctx, const std::string& method, const Json& params) {
  auto ch = std::make_shared<Queue<tavix::Result<Json>>>(1);
  std::int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // Once the agent's output has ended no reply can come: fail at once.
    if (closedErr_) return Fail(closedErr_);
    id = nextID_++;
    pending_[id] = pendingRPC{ch, method};
  }
  auto unregister = [&] {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  };
  const Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (tavix::Error err = write_(acpWireLine(msg))) {
    unregister();
    return Fail(Wrap(err, "write " + method));
  }
  auto got = ch->Recv(ctx);
  if (!got) {
    unregister();
    return Fail(ctx.Err() ? ctx.Err() : got.error());
  }
  return std::move(*got);
}

void acpRPCClient::closeAllPending(const tavix::Error& err) {
  std::lock_guard lk(mu_);
  if (!closedErr_) closedErr_ = err;
  for (auto& [id, p] : pending_) p.ch->TrySend(Fail(err));
  pending_.clear();
}

void acpRPCClient::handleLine(std::string_view line) {
  auto parsed = ParseJSON(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& msg = *parsed;
  const bool hasID = msg.contains("id");
  if (hasID && (msg.contains("result") || msg.contains("error"))) {
    handleResponse(msg);
  } else if (hasID && msg.contains("method")) {
    handleAgentRequest(msg);
  } else if (msg.contains("method")) {
    handleNotification(msg);
  }
}

void acpRPCClient::handleResponse(const Json& msg) {
  const Json& rawID = msg["id"];
  std::int64_t id = 0;
  if (rawID.is_number_integer() || rawID.is_number_unsigned()) {
    id = rawID.get<std::int64_t>();
  } else if (rawID.is_number_float()) {
    id = static_cast<std::int64_t>(rawID.get<double>());
  } else {
    return;  // a string id never matches one of ours
  }
  pendingRPC p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
  }
  if (tavix::Error err = replyError(p.method, msg)) {
    p.ch->TrySend(Fail(err));
    return;
  }
  // A reply whose error is null may carry no result at all: that is a null result.
  const auto found = msg.find("result");
  const Json result = found != msg.end() ? *found : Json();
  if (p.method == "session/prompt") extractPromptResult(result);
  p.ch->TrySend(result);
}

// --- the shared client ----------------------------------------------------------------------

void hermesClient::mergeUsage(const TokenUsage& u) {
  updateUsage([&](TokenUsage& into) { into = mergeTokenUsageMax(into, u); });
}

tavix::Error hermesClient::replyError(const std::string& method, const Json& msg) const {
  if (!msg.contains("error")) return {};
  const Json& e = msg["error"];
  std::int64_t code = 0;
  std::string message, data;
  if (e.is_object()) {
    if (const Json* c = FindKey(e, "code"); c && c->is_number()) code = c->get<std::int64_t>();
    if (const Json* m = FindKey(e, "message"); m && m->is_string()) message = m->get<std::string>();
    if (const Json* d = FindKey(e, "data"); d && !d->is_null()) {
      data = d->is_string() ? d->get<std::string>() : d->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return MakeError<acpRPCError>(method, code, message, data);
}

void hermesClient::writeReply(const std::string& method, Json reply) {
  std::string line;
  try {
    line = acpWireLine(reply);
  } catch (const std::exception& e) {
    log_.Warn("marshal agent-request response", {{"method", method}, {"error", std::string(e.what())}});
    return;
  }
  if (tavix::Error err = write_(line)) {
    log_.Warn("write agent-request response", {{"method", method}, {"error", err}});
  }
}

void hermesClient::handleAgentRequest(const Json& msg) {
  std::string method;
  if (const Json* m = FindKey(msg, "method"); m && m->is_string()) method = m->get<std::string>();
  Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (method == "session/request_permission") {
    acpPermissionChoice c = selectACPPermissionOption(FindKey(msg, "params"));
    if (c.found) {
      reply["result"] = {{"outcome", {{"outcome", "selected"}, {"optionId", c.optionID}}}};
      if (c.grant) {
        log_.Info("auto-approved agent permission request",
                  {{"method", method}, {"optionId", c.optionID}, {"policy", std::string(acpAutoGrantPolicy)}});
      } else {
        log_.Warn("no safe grant offered; selecting offered reject option",
                  {{"method", method}, {"optionId", c.optionID}});
      }
    } else {
      reply["error"] = {{"code", -32603}, {"message", "no auto-selectable permission option offered"}};
      log_.Warn("no safely selectable permission option offered; returning error", {{"method", method}});
    }
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
    log_.Debug("unhandled agent→client request", {{"method", method}});
  }
  writeReply(method, std::move(reply));
}

namespace {

bool isUpdateMethod(std::string_view m) {
  if (m == "session/update" || m == "session/notification") return true;
  // An agent vendor's extension prefix: "_<domain>/session/update" or
  // "_<domain>/session_notification".
  if (m.empty() || m[0] != '_') return false;
  for (std::string_view suffix : {std::string_view("/session/update"), std::string_view("/session_notification")}) {
    if (m.size() > suffix.size() + 1 && HasSuffix(m, suffix)) {
      std::string_view domain = m.substr(1, m.size() - suffix.size() - 1);
      if (domain.find('/') == std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

void hermesClient::handleNotification(const Json& msg) {
  std::string method;
  if (const Json* m = FindKey(msg, "method"); m && m->is_string()) method = m->get<std::string>();
  if (!isUpdateMethod(method)) return;
  const Json* params = FindKey(msg, "params");
  if (!params || !params->is_object()) return;
  const Json* update = FindKey(*params, "update");
  if (!update || update->is_null()) return;
  auto [kind, payload] = normalizeACPUpdate(*update);
  if (acceptNotification && !acceptNotification(kind)) return;
  if (onActivity) onActivity();
  if (kind == "turn_end") {
    extractPromptResult(payload);
  } else if (kind == "tool_call") {
    handleToolCallStart(payload);
  } else if (kind == "tool_call_update") {
    handleToolCallUpdate(payload);
  } else if (kind == "usage_update") {
    handleUsageUpdate(payload);
  } else if (kind == "agent_message_chunk") {
    handleText(payload, MessageText);
  } else if (kind == "agent_thought_chunk") {
    handleText(payload, MessageThinking);
  }
}

void hermesClient::extractPromptResult(const Json& raw) {
  if (!raw.is_object()) return;
  hermesPromptResult r;
  if (!acpReadString(raw, "stopReason", r.stopReason)) return;
  if (const Json* u = FindKey(raw, "usage"); u && !u->is_null()) r.usage = tokenUsageFromRawMessage(u->dump());
  if (onPromptDone) onPromptDone(std::move(r));
}

void hermesClient::handleText(const Json& payload, std::string_view type) {
  if (!payload.is_object()) return;
  Json content;
  if (!acpReadObject(payload, "content", content)) return;
  std::string text, ctype;
  if (content.is_object() && (!acpReadString(content, "text", text) || !acpReadString(content, "type", ctype))) return;
  if (text.empty()) return;
  Message m;
  m.Type = std::string(type);
  m.Content = std::move(text);
  emit(std::move(m));
}

namespace {

struct toolPayload {
  std::string id, status, name, title, kind;
  Json input;  // first present of rawInput, input, parameters
  Json content = Json::array();
};

bool decodeToolPayload(const Json& p, toolPayload& out) {
  if (!p.is_object()) return false;
  Json rawInput, input, parameters;
  if (!acpReadString(p, "toolCallId", out.id) || !acpReadString(p, "status", out.status) ||
      !acpReadString(p, "name", out.name) || !acpReadString(p, "title", out.title) || !acpReadString(p, "kind", out.kind) ||
      !acpReadObject(p, "rawInput", rawInput) || !acpReadObject(p, "input", input) ||
      !acpReadObject(p, "parameters", parameters) || !acpReadList(p, "content", out.content)) {
    return false;
  }
  if (!rawInput.is_null()) {
    out.input = rawInput;
  } else if (!input.is_null()) {
    out.input = input;
  } else if (!parameters.is_null()) {
    out.input = parameters;
  }
  return true;
}

}  // namespace

void hermesClient::handleToolCallStart(const Json& payload) {
  toolPayload t;
  if (!decodeToolPayload(payload, t)) return;
  std::string name = hermesToolNameFromTitle(t.title, t.kind);
  if (name.empty()) name = t.name;
  pendingToolCall rec;
  rec.toolName = name;
  if (!t.input.is_null()) {
    rec.input = t.input;
    rec.emitted = true;
  } else {
    rec.argsText = extractACPToolCallText(&t.content);
  }
  {
    std::lock_guard lk(toolMu_);
    pendingTools_[t.id] = rec;
  }
  if (rec.emitted) {
    Message m;
    m.Type = std::string(MessageToolUse);
    m.Tool = name;
    m.CallID = t.id;
    m.Input = t.input;
    emit(std::move(m));
  }
}

void hermesClient::handleToolCallUpdate(const Json& payload) {
  toolPayload t;
  if (!decodeToolPayload(payload, t)) return;
  const std::string title = t.title.empty() ? t.name : t.title;
  if (t.status == "completed" || t.status == "failed") {
    std::optional<pendingToolCall> rec;
    {
      std::lock_guard lk(toolMu_);
      auto it = pendingTools_.find(t.id);
      if (it != pendingTools_.end()) {
        rec = std::move(it->second);
        pendingTools_.erase(it);
      }
    }
    // The tool use always goes out before its result, also when the start came
    // without input or never came at all.
    if (!rec || !rec->emitted) {
      Message use;
      use.Type = std::string(MessageToolUse);
      use.CallID = t.id;
      if (!rec) {
        use.Tool = hermesToolNameFromTitle(title, t.kind);
        use.Input = t.input;
      } else if (!rec->input.is_null()) {
        use.Tool = rec->toolName;
        use.Input = rec->input;
      } else {
        use.Tool = rec->toolName;
        use.Input = parseToolArgsJSON(rec->argsText);
      }
      emit(std::move(use));
    }
    std::string out = acpRawText(FindKey(payload, "rawOutput"));
    if (out.empty()) out = acpRawText(FindKey(payload, "output"));
    if (out.empty()) out = extractACPToolCallText(&t.content);
    Message res;
    res.Type = std::string(MessageToolResult);
    res.CallID = t.id;
    res.Output = std::move(out);
    res.Status = t.status;
    emit(std::move(res));
    return;
  }
  const std::string text = extractACPToolCallText(&t.content);
  if (text.empty()) return;
  std::lock_guard lk(toolMu_);
  auto it = pendingTools_.find(t.id);
  if (it != pendingTools_.end() && !it->second.emitted) it->second.argsText = text;
}

void hermesClient::handleUsageUpdate(const Json& payload) {
  if (!payload.is_object()) return;
  const Json* u = FindKey(payload, "usage");
  if (!u || u->is_null()) return;
  TokenUsage got = tokenUsageFromRawMessage(u->dump());
  if (!tokenUsageHasTokens(got)) return;
  mergeUsage(got);
}

}  // namespace tavix::agent
