/*
 * Routes each WebSocket frame from the server to the handler for its type. The constructor fills a
 * table keyed by frame type; dispatchTaskWakeupFrame decodes a frame, looks its type up and runs
 * the handler with the parsed message, the original text and the connection's targets. Handlers
 * pass results to the RPC client, the hooks or the target queues, and some hand their work to
 * start() to run elsewhere. Frames that fail to decode are logged at debug level and dropped, so
 * dispatch reports no error to its caller.
 */
#include "daemon/serverlink/ws_dispatch.h"

#include <algorithm>

#include "base/json_raw.h"
#include "daemon/serverlink/ws_rpc.h"

namespace tavix::daemon {

namespace {

// An absent payload reads as the empty record for the wake-up types.
bool HasPayload(const Message& m) { return m.Payload.has_value(); }

}  // namespace

// The handlers capture `this`, so the dispatcher must stay at the same address and outlive any
// work it has spawned. The RPC client is held as a plain pointer and may be null.
WSFrameDispatcher::WSFrameDispatcher(WSDaemonHooks hooks, wsRPCClient* rpc, Logger logger)
    : hooks_(std::move(hooks)), rpc_(rpc), logger_(std::move(logger)) {
  table_[std::string(kFrameRPCResponse)] = [this](const Message& m, std::string_view text, const WSFrameTargets&) {
    RPCResponsePayload p;
    if (Error err = DecodePayload(m.Payload, p)) {
      logger_.Debug("ws rpc response invalid payload", {{"error", err}});
      return;
    }
    // The answer goes to the call in the server's bytes rather than re-encoded from the
    // parse: a claimed task's raw members keep its member order and number forms.
    if (!p.Body.empty()) {
      // The body is looked up in two steps, "payload" in the frame and then "body" inside it. If
      // either is not found, the body from the parse stays. The found text is a view, so it is
      // copied into the string that deliver() takes over.
      if (std::optional<std::string_view> payload = JSONMemberText(text, "payload")) {
        if (std::optional<std::string_view> body = JSONMemberText(*payload, "body")) p.Body = std::string(*body);
      }
    }
    if (rpc_ != nullptr) rpc_->deliver(std::move(p.RequestID), p.Status, std::move(p.Body), std::move(p.Error));
  };
  table_[std::string(kFrameHeartbeatAck)] = [this](const Message& m, std::string_view, const WSFrameTargets& t) {
    DaemonHeartbeatAckPayload ack;
    if (Error err = DecodePayload(m.Payload, ack)) {
      logger_.Debug("ws heartbeat ack invalid payload", {{"error", err}});
      return;
    }
    handleWSHeartbeatAckForConnection(ack, t.generation);
  };
  table_[std::string(kFrameNotificationDeliver)] = [](const Message& m, std::string_view, const WSFrameTargets& t) {
    // A missing payload reaches the callback as a JSON null.
    if (t.onNotification) t.onNotification(m.Payload ? *m.Payload : Json());
  };
  table_[std::string(kFrameTaskAvailable)] = [this](const Message& m, std::string_view, const WSFrameTargets& t) {
    TaskAvailablePayload p;
    // No payload still wakes the claimer, with an empty runtime id; a payload that does not decode
    // wakes nobody.
    if (HasPayload(m)) {
      if (Error err = DecodePayload(m.Payload, p)) {
        logger_.Debug("task wakeup websocket invalid payload", {{"error", err}});
        return;
      }
    }
    if (!p.RuntimeID.empty()) {
      logger_.Debug("task wakeup received", {{"runtime_id", p.RuntimeID}, {"task_id", p.TaskID}});
    }
    if (t.wakeups != nullptr) t.wakeups->TrySend(taskWakeup{p.RuntimeID, true});
  };
  table_[std::string(kFrameWorkspacesChanged)] = [this](const Message&, std::string_view, const WSFrameTargets&) {
    // The payload is never read, so a malformed one cannot suppress the notification.
    if (hooks_.workspaces) hooks_.workspaces->workspacesChanged();
  };
  table_[std::string(kFrameShareConfigChanged)] = [this](const Message& m, std::string_view, const WSFrameTargets&) {
    ShareConfigChangedPayload p;
    if (Error err = DecodePayload(m.Payload, p)) {
      logger_.Debug("share config refresh invalid payload", {{"error", err}});
      return;
    }
    // Every workspace is refreshed, whatever the payload names.
    if (hooks_.refreshShareConfig) start(hooks_.refreshShareConfig);
  };
  table_[std::string(kFrameRuntimeProfilesChanged)] =
      [this](const Message& m, std::string_view, const WSFrameTargets&) {
    RuntimeProfilesChangedPayload p;
    if (Error err = DecodePayload(m.Payload, p)) {
      logger_.Debug("runtime profile refresh websocket invalid payload", {{"error", err}});
      return;
    }
    if (p.WorkspaceID.empty()) {
      logger_.Debug("runtime profile refresh websocket missing workspace_id");
      return;
    }
    // Both ids are captured by value because `p` is gone once the handler returns, possibly before
    // the spawned work runs.
    start([this, ws = p.WorkspaceID, profile = p.RuntimeProfileID] { handleRuntimeProfilesChanged(ws, profile); });
  };
  table_[std::string(kFrameRuntimeRequestAvailable)] =
      [this](const Message& m, std::string_view, const WSFrameTargets& t) {
    RuntimeRequestAvailablePayload p;
    if (HasPayload(m)) {
      if (Error err = DecodePayload(m.Payload, p)) {
        logger_.Debug("runtime request wakeup invalid payload", {{"error", err}});
        return;
      }
    }
    // Unlike a task wake-up, a nudge without a runtime id is dropped.
    if (p.RuntimeID.empty()) return;
    logger_.Debug("runtime request wakeup received", {{"runtime_id", p.RuntimeID}, {"kind", p.Kind}});
    if (t.nudges != nullptr) t.nudges->TrySend(p.RuntimeID);
  };
}

void WSFrameDispatcher::dispatchTaskWakeupFrame(std::string_view data, const WSFrameTargets& targets) const {
  Result<Message> m = DecodeFrame(data);
  if (!m) {
    logger_.Debug("task wakeup websocket invalid message", {{"error", m.error()}});
    return;
  }
  auto it = table_.find(m->Type);
  // A type without a handler is skipped without a log line.
  if (it == table_.end()) return;
  it->second(*m, data, targets);
}

void WSFrameDispatcher::handleWSHeartbeatAckForConnection(const DaemonHeartbeatAckPayload& ack,
                                                          std::uint64_t generation) const {
  if (ack.RuntimeID.empty()) return;
  // A gone runtime ends the handling here: its ack neither marks RPC support nor counts as a
  // heartbeat, and its actions are not run.
  if (ack.RuntimeGone) {
    if (hooks_.workspaces) start([this, id = ack.RuntimeID] { hooks_.workspaces->handleRuntimeGone(id); });
    return;
  }
  const auto& caps = ack.ServerCapabilities;
  // Support is recorded under the generation of the connection that carried the ack, so an ack
  // arriving with generation 3 marks 3 and no other.
  if (rpc_ != nullptr && std::find(caps.begin(), caps.end(), kRPCV1) != caps.end()) {
    rpc_->markRPCV1Supported(generation);
  }
  if (hooks_.heartbeats) {
    // The ack is recorded before its actions are handled, both on the dispatching thread.
    hooks_.heartbeats->recordWSHeartbeatAck(ack.RuntimeID);
    hooks_.heartbeats->handleHeartbeatActions(ack.RuntimeID, ack);
  }
}

void WSFrameDispatcher::handleRuntimeProfilesChanged(const std::string& workspaceID,
                                                     const std::string& runtimeProfileID) const {
  // A failed refresh is only logged; nothing here retries it.
  if (workspaceID.empty() || !hooks_.workspaces) return;
  if (Error err = hooks_.workspaces->refreshWorkspaceRuntimeProfiles(workspaceID)) {
    logger_.Debug("runtime profile refresh websocket hint failed",
                  {{"workspace_id", workspaceID}, {"runtime_profile_id", runtimeProfileID}, {"error", err}});
  }
}

void WSFrameDispatcher::start(std::function<void()> fn) const {
  // Without a spawn hook the work runs inline, and the dispatch call returns only after it has
  // finished.
  if (hooks_.spawn) {
    hooks_.spawn(std::move(fn));
  } else {
    fn();
  }
}

}  // namespace tavix::daemon
