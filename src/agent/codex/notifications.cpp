#include "agent/codex/codex.h"
#include "agent/diagnostics.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// Values of the expected JSON type only; anything else reads as empty.
std::string str(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool boolean(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}
const Json* object(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}
std::string pathStr(const Json& obj, std::initializer_list<std::string_view> path) {
  const Json* cur = &obj;
  std::size_t i = 0, n = path.size();
  for (std::string_view k : path) {
    if (++i == n) return str(*cur, k);
    cur = object(*cur, k);
    if (!cur) return {};
  }
  return {};
}

std::string describeItemProgress(const std::string& method, std::string type, const std::string& id) {
  if (type.empty()) type = "unknown";
  return id.empty() ? method + ":" + type : method + ":" + type + ":" + id;
}

}  // namespace

void codexClient::message(Message m) {
  if (o_.hooks.onMessage) o_.hooks.onMessage(m);
}
void codexClient::activity(const std::string& d) {
  if (o_.hooks.onSemanticActivity) o_.hooks.onSemanticActivity(d);
}
void codexClient::turnDone(bool aborted) {
  if (o_.hooks.onTurnDone) o_.hooks.onTurnDone(aborted);
}

void codexClient::handleNotification(const Json& frame) {
  const std::string method = str(frame, "method");
  Json params = Json::object();
  if (const Json* p = object(frame, "params")) params = *p;
  if (method == "thread/goal/updated" || method == "thread/goal/cleared") return handleGoalNotification(method, params);
  if (method == "codex/event" || HasPrefix(method, "codex/event/")) {
    notificationProtocol_ = "legacy";
    if (const Json* msg = object(params, "msg")) handleEvent(*msg);
    return;
  }
  if (notificationProtocol_ == "legacy") return;
  if (notificationProtocol_ == "unknown" &&
      (method == "turn/started" || method == "turn/completed" || method == "thread/started" ||
       HasPrefix(method, "item/"))) {
    notificationProtocol_ = "raw";
  }
  if (notificationProtocol_ == "raw") handleRawNotification(method, params);
}

void codexClient::handleRawNotification(const std::string& method, const Json& params) {
  if (auto it = params.find("threadId"); it != params.end() && it->is_string()) {
    std::string mine = threadID();
    if (!mine.empty() && mine != it->get<std::string>()) return;
  }
  if (HasPrefix(method, "item/") && o_.hooks.onSemanticActivity) {
    if (HasSuffix(method, "Delta") || HasSuffix(method, "/delta")) {
      if (str(params, "delta").empty()) return;
    }
    std::string type, id;
    if (const Json* item = object(params, "item")) {
      type = str(*item, "type");
      id = str(*item, "id");
    }
    activity(describeItemProgress(method, type, id));
  }
  if (method == "error") {
    std::string msg = pathStr(params, {"error", "message"});
    if (msg.empty()) msg = str(params, "message");
    if (msg.empty()) return;
    bool retry = boolean(params, "willRetry");
    o_.log.Warn("codex error notification", {{"message", msg}, {"will_retry", retry}});
    activity(retry ? "error:retry" : "error:terminal");
    if (retry) return;
    setTurnError(msg);
    emitDisplayEvent(o_.trace, "error", "Codex error", msg, Json{{"will_retry", false}});
    {
      std::lock_guard lk(turnMu_);
      turnStarted_ = false;
    }
    turnDone(false);
    return;
  }
  if (method == "turn/started") {
    std::string thread;
    {
      std::lock_guard lk(turnMu_);
      turnStarted_ = true;
      std::string id = pathStr(params, {"turn", "id"});
      if (!id.empty()) turnID_ = id;
      thread = threadID_;
    }
    message(Message{.Type = std::string(MessageStatus), .Status = "running", .SessionID = thread});
    emitDisplayEvent(o_.trace, "status", "Codex", "running");
    return;
  }
  if (method == "turn/completed") {
    std::string turnID = pathStr(params, {"turn", "id"});
    std::string status = pathStr(params, {"turn", "status"});
    o_.log.Info("codex turn/completed received",
                {{"thread_id", str(params, "threadId")}, {"turn_id", turnID}, {"status", status}});
    bool aborted = status == "cancelled" || status == "canceled" || status == "aborted" || status == "interrupted";
    if (status == "failed") {
      std::string text = pathStr(params, {"turn", "error", "message"});
      if (text.empty()) text = "codex turn failed";
      setTurnError(text);
      emitDisplayEvent(o_.trace, "error", "Codex error", text);
    }
    if (!turnID.empty()) {
      if (!completedTurnIDs_.insert(turnID).second) return;
    }
    if (const Json* turn = object(params, "turn")) extractUsageFromMap(*turn);
    {
      std::lock_guard lk(turnMu_);
      turnStarted_ = false;
    }
    turnDone(aborted);
    emitDisplayEvent(o_.trace, "status", "Codex", status, Json{{"aborted", aborted}});
    return;
  }
  if (method == "thread/status/changed") {
    bool end = false;
    if (pathStr(params, {"status", "type"}) == "idle") {
      std::lock_guard lk(turnMu_);
      if (turnStarted_) {
        turnStarted_ = false;
        end = true;
      }
    }
    if (end) turnDone(false);
    return;
  }
  if (HasPrefix(method, "item/")) handleItemNotification(method, params);
}

void codexClient::handleItemNotification(const std::string& method, const Json& params) {
  const Json* item = object(params, "item");
  if (!item) return;
  const std::string type = str(*item, "type"), id = str(*item, "id");
  Json meta = {{"call_id", id}};
  auto withChanges = [&] {
    Json m = meta;
    auto it = item->find("changes");
    if (it != item->end() && it->is_array() && !it->empty()) m["changes"] = *it;
    return m;
  };
  if (method == "item/started" && type == "commandExecution") {
    std::string command = str(*item, "command");
    message(Message{.Type = std::string(MessageToolUse), .Tool = "exec_command", .CallID = id,
                    .Input = Json{{"command", command}}});
    trace("normalized", "[exec_command] " + command);
    emitDisplayEvent(o_.trace, "command_start", "Command", command, meta);
  } else if (method == "item/started" && type == "fileChange") {
    message(Message{.Type = std::string(MessageToolUse), .Tool = "patch_apply", .CallID = id});
    trace("normalized", "[fileChange] started");
    emitDisplayEvent(o_.trace, "file_change", "File change", "started", withChanges());
  } else if (method == "item/completed" && type == "commandExecution") {
    std::string output = str(*item, "aggregatedOutput");
    message(Message{.Type = std::string(MessageToolResult), .Tool = "exec_command", .CallID = id, .Output = output});
    trace("normalized", "[exec_command] finished");
    if (!output.empty()) trace("command_stdout", output);
    emitDisplayEvent(o_.trace, "command_output", "Command output", output, meta);
  } else if (method == "item/completed" && type == "fileChange") {
    message(Message{.Type = std::string(MessageToolResult), .Tool = "patch_apply", .CallID = id});
    trace("normalized", "[fileChange] completed");
    emitDisplayEvent(o_.trace, "file_change", "File change", "completed", withChanges());
  } else if (method == "item/completed" && type == "agentMessage") {
    std::string text = str(*item, "text");
    if (text.empty()) return;
    auto phase = item->find("phase");
    bool progress = phase != item->end() && phase->is_string() && phase->get<std::string>() != "final_answer";
    message(Message{.Type = progress ? "codex-progress" : std::string(MessageText), .Content = text});
    trace("normalized", text);
    emitDisplayEvent(o_.trace, progress ? "codex_progress" : "assistant_text", "Codex", text);
  }
}

void codexClient::handleEvent(const Json& ev) {
  const std::string type = str(ev, "type");
  if (type == "task_started") {
    std::string thread;
    {
      std::lock_guard lk(turnMu_);
      turnStarted_ = true;
      thread = threadID_;
    }
    message(Message{.Type = std::string(MessageStatus), .Status = "running", .SessionID = thread});
    emitDisplayEvent(o_.trace, "status", "Codex", "running");
  } else if (type == "turn_aborted") {
    turnDone(true);
  } else if (type == "agent_message") {
    std::string text = str(ev, "message");
    if (text.empty()) return;
    message(Message{.Type = std::string(MessageText), .Content = text});
    trace("normalized", text);
    emitDisplayEvent(o_.trace, "assistant_text", "Codex", text);
  } else if (type == "task_complete") {
    extractUsageFromMap(ev);
    turnDone(false);
  } else if (type == "patch_apply_begin" || type == "patch_apply_end") {
    bool begin = type == "patch_apply_begin";
    std::string id = str(ev, "call_id");
    message(Message{.Type = std::string(begin ? MessageToolUse : MessageToolResult), .Tool = "patch_apply",
                    .CallID = id});
    emitDisplayEvent(o_.trace, "file_change", "File change", begin ? "started" : "completed", Json{{"call_id", id}});
  } else if (type == "exec_command_begin") {
    std::string id = str(ev, "call_id"), command = str(ev, "command");
    message(Message{.Type = std::string(MessageToolUse), .Tool = "exec_command", .CallID = id,
                    .Input = Json{{"command", command}}});
    trace("normalized", "[exec_command] " + command);
    emitDisplayEvent(o_.trace, "command_start", "Command", command, Json{{"call_id", id}});
  } else if (type == "exec_command_end") {
    std::string id = str(ev, "call_id"), output = str(ev, "output");
    message(Message{.Type = std::string(MessageToolResult), .Tool = "exec_command", .CallID = id, .Output = output});
    trace("normalized", "[exec_command] finished");
    if (!output.empty()) trace("command_stdout", output);
    emitDisplayEvent(o_.trace, "command_output", "Command output", output, Json{{"call_id", id}});
  }
}

void codexClient::extractUsageFromMap(const Json& obj) {
  if (!obj.is_object()) return;
  const Json* u = nullptr;
  for (const char* key : {"usage", "token_usage", "tokens"}) {
    if ((u = object(obj, key))) break;
  }
  if (!u) return;
  auto num = [&](std::initializer_list<const char*> keys) -> std::int64_t {
    for (const char* k : keys) {
      auto it = u->find(k);
      if (it == u->end()) continue;
      std::int64_t v = 0;
      if (it->is_number_integer()) {
        v = it->get<std::int64_t>();
      } else if (it->is_number_float()) {
        v = static_cast<std::int64_t>(it->get<double>());
      } else {
        continue;
      }
      if (v != 0) return v;
    }
    return 0;
  };
  std::lock_guard lk(usageMu_);
  std::int64_t input = num({"input_tokens", "input", "prompt_tokens"});
  std::int64_t cached = num({"cached_input_tokens", "cache_read_tokens", "cache_read_input_tokens"});
  std::int64_t output = num({"output_tokens", "output", "completion_tokens"});
  std::int64_t write = num({"cache_write_tokens", "cache_creation_input_tokens"});
  usage_.InputTokens += std::max<std::int64_t>(0, input - cached);
  usage_.OutputTokens += output;
  usage_.CacheReadTokens += cached;
  usage_.CacheWriteTokens += write;
}

}  // namespace tavix::agent
