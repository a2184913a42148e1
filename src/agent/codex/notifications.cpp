/*
 * Turns the JSON notification frames of the app-server into messages, activity marks, trace events
 * and turn-end signals. handleNotification first settles which of two protocol dialects the stream
 * speaks, then hands legacy frames to handleEvent and raw ones to handleRawNotification, which
 * passes item frames on to handleRawItem. Both paths end in the same small hook wrappers, so
 * consumers see one message form whichever dialect is spoken. Turn state is shared with other
 * threads under turnMu_ and token totals under usageMu_; the turn and usage locks taken here are
 * released before a hook is called.
 */
#include "agent/codex/codex.h"
#include "agent/diagnostics.h"
#include "agent/json_fast.h"
#include "base/int_bounds.h"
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
// The pointer aims into obj, so it is good only while that document lives and is not changed.
const Json* object(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}
// Each key but the last must lead to an object and the last to a string; a miss anywhere gives an
// empty string. With {"turn", "error", "message"} it steps into turn, then error, and reads
// message there.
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

// The view of a string member; empty for any other type.
std::string_view view(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// "<method>:<type>[:<id>]", written into `out`.
void describeItemProgress(std::string& out, std::string_view method, std::string_view type, std::string_view id) {
  // assign and += keep the capacity out already has, so a caller that passes the same string each
  // time mostly avoids allocating. An item/started for a commandExecution with id c1 gives
  // "item/started:commandExecution:c1"; with neither type nor id it gives "item/started:unknown".
  out.assign(method);
  out += ':';
  out += type.empty() ? std::string_view("unknown") : type;
  if (!id.empty()) {
    out += ':';
    out += id;
  }
}

}  // namespace

void codexClient::message(Message&& m) {
  if (o_.hooks.onMessage) o_.hooks.onMessage(std::move(m));
}
void codexClient::activity(const std::string& d) {
  if (o_.hooks.onSemanticActivity) o_.hooks.onSemanticActivity(d);
}
void codexClient::turnDone(bool aborted) {
  if (o_.hooks.onTurnDone) o_.hooks.onTurnDone(aborted);
}

// Goal notifications are handled before the dialect is looked at, so they work with either one.
// Other frames pass only once the dialect is known: an error or thread/status/changed that arrives
// while it is still unknown is dropped and does not settle it.
void codexClient::handleNotification(const Json& frame) {
  const std::string method = str(frame, "method");
  // Static, because params is a reference that must stay valid when the frame has no params
  // object.
  static const Json kNoParams = Json::object();
  const Json* p = object(frame, "params");
  const Json& params = p ? *p : kNoParams;
  if (method == "thread/goal/updated" || method == "thread/goal/cleared") return handleGoalNotification(method, params);
  if (method == "codex/event" || HasPrefix(method, "codex/event/")) {
    // Legacy wins for good: this also overrides a dialect already set to raw, and from then on the
    // check below drops every raw notification. That keeps a server that sends both forms from
    // having the same work reported twice.
    notificationProtocol_ = dialect::legacy;
    if (const Json* msg = object(params, "msg")) handleEvent(*msg);
    return;
  }
  if (notificationProtocol_ == dialect::legacy) return;
  if (notificationProtocol_ == dialect::unknown &&
      (method == "turn/started" || method == "turn/completed" || method == "thread/started" ||
       HasPrefix(method, "item/"))) {
    notificationProtocol_ = dialect::raw;
  }
  if (notificationProtocol_ == dialect::raw) handleRawNotification(method, params);
}

// While this client has no thread id yet, nothing counts as another thread, so early notifications
// are let through.
bool codexClient::otherThread(std::string_view thread) const {
  std::lock_guard lk(turnMu_);
  return !threadID_.empty() && threadID_ != thread;
}

// Gives the same answer as otherThread but takes turnMu_ only when the version shows that the id
// has changed; otherwise it compares against the reader's own copy. That copy is read without a
// lock, so only one thread may call this.
bool codexClient::otherThreadOnReader(std::string_view thread) {
  if (const std::uint64_t v = threadIDVersion_.load(std::memory_order_acquire); v != readerThreadIDVersion_) {
    std::lock_guard lk(turnMu_);
    readerThreadID_ = threadID_;
    readerThreadIDVersion_ = threadIDVersion_.load(std::memory_order_relaxed);
  }
  return !readerThreadID_.empty() && readerThreadID_ != thread;
}

void codexClient::handleRawNotification(const std::string& method, const Json& params) {
  // A frame without a string threadId is taken as meant for this thread.
  if (auto it = params.find("threadId"); it != params.end() && it->is_string()) {
    if (otherThread(it->get_ref<const std::string&>())) return;
  }
  if (HasPrefix(method, "item/")) {
    // The views in v borrow from params, so v is valid only during this call; handleRawItem copies
    // whatever it puts into a message.
    codexItemView v;
    v.method = method;
    v.delta = view(params, "delta");
    if (const Json* item = object(params, "item")) {
      v.hasItem = true;
      v.item = item;
      v.type = view(*item, "type");
      v.id = view(*item, "id");
      v.command = view(*item, "command");
      v.aggregatedOutput = view(*item, "aggregatedOutput");
      v.text = view(*item, "text");
      auto phase = item->find("phase");
      v.phaseIsString = phase != item->end() && phase->is_string();
      // An absent phase and an empty one are different cases to handleRawItem, hence the separate
      // phaseIsString flag.
      if (v.phaseIsString) v.phase = phase->get_ref<const std::string&>();
    }
    return handleRawItem(v);
  }
  if (method == "error") {
    std::string msg = pathStr(params, {"error", "message"});
    // The text may sit in a nested error object or directly in params; with neither there is
    // nothing to report and the turn is left alone.
    if (msg.empty()) msg = str(params, "message");
    if (msg.empty()) return;
    bool retry = boolean(params, "willRetry");
    o_.log.Warn("codex error notification", {{"message", msg}, {"will_retry", retry}});
    activity(retry ? "error:retry" : "error:terminal");
    // With willRetry set the turn goes on, so the error counts as activity only: no turn error is
    // stored and no end is signalled.
    if (retry) return;
    // The error is stored before turnDone because runGoal calls getTurnError as soon as a turn end
    // reaches it; in the other order it could take a failed turn for a good one.
    setTurnError(msg);
    emitDisplayEvent(o_.trace, "error", "Codex error", msg, Json{{"will_retry", false}});
    {
      std::lock_guard lk(turnMu_);
      // Clearing the flag keeps a following idle status from signalling the end of this turn
      // again.
      turnStarted_ = false;
    }
    turnDone(false);
    return;
  }
  if (method == "turn/started") {
    std::string thread;
    {
      // The thread id is copied inside this block so that the message hook runs with turnMu_
      // released.
      std::lock_guard lk(turnMu_);
      turnStarted_ = true;
      std::string id = pathStr(params, {"turn", "id"});
      // A frame without a turn id leaves the earlier turnID_ in place.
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
    // Four spellings count as aborted. A failed turn is not one of them: it ends with aborted
    // false and is told apart by the stored turn error.
    bool aborted = status == "cancelled" || status == "canceled" || status == "aborted" || status == "interrupted";
    if (status == "failed") {
      std::string text = pathStr(params, {"turn", "error", "message"});
      if (text.empty()) text = "codex turn failed";
      setTurnError(text);
      emitDisplayEvent(o_.trace, "error", "Codex error", text);
    }
    if (!turnID.empty()) {
      // A repeat for the same turn stops here, before its usage is added a second time or its end
      // signalled again. A frame without a turn id cannot be recognised as a repeat and goes on.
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
  // An idle thread ends the turn only if one is still marked as started; after turn/completed or a
  // terminal error has cleared the flag, this does nothing. The flag is tested and cleared under
  // one lock, and the hook is called after it is released.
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
}

void codexClient::handleRawItem(const codexItemView& v) {
  const std::string_view method = v.method;
  if (o_.hooks.onSemanticActivity) {
    // An empty delta carries no progress, so it must not count as activity.
    if ((method.ends_with("Delta") || method.ends_with("/delta")) && v.delta.empty()) return;
    describeItemProgress(activityText_, method, v.type, v.id);
    activity(activityText_);
  }
  if (!v.hasItem) return;
  const bool started = method == "item/started", completed = method == "item/completed";
  if (!started && !completed) return;
  const std::string_view type = v.type;
  // Display events only for a traced run: their metadata is built for nobody else.
  auto meta = [&] { return Json{{"call_id", std::string(v.id)}}; };
  auto withChanges = [&] {
    Json m = meta();
    // The changes list is attached only when it is a non-empty array; otherwise the metadata holds
    // just the call id.
    if (v.item) {
      auto it = v.item->find("changes");
      if (it != v.item->end() && it->is_array() && !it->empty()) m["changes"] = *it;
    }
    return m;
  };
  if (started && type == "commandExecution") {
    // The input as the compact text of {"command": ...}, which reads back as that document.
    std::string input = "{\"command\":";
    // Quoting escapes the command, so ls "a b" becomes {"command":"ls \"a b\""} and remains valid
    // JSON.
    fastjson::appendQuoted(v.command, input);
    input += '}';
    message(Message{.Type = std::string(MessageToolUse), .Tool = "exec_command", .CallID = std::string(v.id),
                    .Input = ToolInput::FromText(std::move(input))});
    if (o_.trace) {
      trace("normalized", "[exec_command] " + std::string(v.command));
      emitDisplayEvent(o_.trace, "command_start", "Command", v.command, meta());
    }
  } else if (started && type == "fileChange") {
    message(Message{.Type = std::string(MessageToolUse), .Tool = "patch_apply", .CallID = std::string(v.id)});
    if (o_.trace) {
      trace("normalized", "[fileChange] started");
      emitDisplayEvent(o_.trace, "file_change", "File change", "started", withChanges());
    }
  } else if (completed && type == "commandExecution") {
    message(Message{.Type = std::string(MessageToolResult), .Tool = "exec_command", .CallID = std::string(v.id),
                    .Output = std::string(v.aggregatedOutput)});
    if (o_.trace) {
      trace("normalized", "[exec_command] finished");
      if (!v.aggregatedOutput.empty()) trace("command_stdout", std::string(v.aggregatedOutput));
      emitDisplayEvent(o_.trace, "command_output", "Command output", v.aggregatedOutput, meta());
    }
  } else if (completed && type == "fileChange") {
    message(Message{.Type = std::string(MessageToolResult), .Tool = "patch_apply", .CallID = std::string(v.id)});
    if (o_.trace) {
      trace("normalized", "[fileChange] completed");
      emitDisplayEvent(o_.trace, "file_change", "File change", "completed", withChanges());
    }
  } else if (completed && type == "agentMessage") {
    if (v.text.empty()) return;
    // Only a string phase other than final_answer marks progress; text with no phase is sent as
    // ordinary assistant text.
    const bool progress = v.phaseIsString && v.phase != "final_answer";
    message(Message{.Type = progress ? "codex-progress" : std::string(MessageText), .Content = std::string(v.text)});
    if (o_.trace) {
      trace("normalized", std::string(v.text));
      emitDisplayEvent(o_.trace, progress ? "codex_progress" : "assistant_text", "Codex", v.text);
    }
  }
}

// The legacy counterpart of handleRawNotification and handleRawItem: the event type alone picks
// the branch, and types not listed are ignored. Tool calls get the same exec_command and
// patch_apply names as in the raw dialect, with call_id tying an end to its begin.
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
    // Usage is added before the end is signalled, so whoever reacts to turnDone finds this turn
    // already counted.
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
  // The first key that holds an object is used, even if that object has no known counters; the
  // later keys are then not tried.
  for (const char* key : {"usage", "token_usage", "tokens"}) {
    if ((u = object(obj, key))) break;
  }
  if (!u) return;
  // Returns the first non-zero number among the alternative keys. A zero or a non-number falls
  // through to the next name, so {"input_tokens": 0, "prompt_tokens": 50} gives 50; if none
  // qualifies the result is 0.
  auto num = [&](std::initializer_list<const char*> keys) -> std::int64_t {
    for (const char* k : keys) {
      auto it = u->find(k);
      if (it == u->end()) continue;
      std::int64_t v = 0;
      if (std::optional<std::int64_t> n = HeldInteger(*it)) {
        v = *n;
      } else if (it->is_number_float()) {
        v = TruncToInt64(it->get<double>());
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
  // The input count is taken to include cached tokens, so those are subtracted and recorded on
  // their own: input 1000 with 800 cached adds 200 input and 800 cached. If cached exceeds input,
  // the input part is held at 0. Add accumulates over turns.
  usage_.Add(TokenUsage{std::max<std::int64_t>(0, SubHeld(input, cached)), output, cached, write});
}

}  // namespace tavix::agent
