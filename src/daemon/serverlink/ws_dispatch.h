// What the daemon does with each frame the server sends over the WebSocket: a table
// from frame type to handler. The handlers that reach into the daemon are injected
// (WSDaemonHooks); the dispatcher itself only decodes, logs and routes. A malformed
// frame is logged at debug level and dropped, never fatal; an unknown type is
// dropped without a word.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/ws_frames.h"

namespace tavix::daemon {

class wsRPCClient;

// One claim-loop wake-up; the runtime id may be empty and the claim loop ignores it.
struct taskWakeup {
  std::string runtimeID;
  // A "daemon:task_available" frame of the server (the claim loop spaces the claims
  // these wake), as opposed to the link's own wake at each connection.
  bool fromFrame = false;
};
using TaskWakeupQueue = Queue<taskWakeup>;
inline constexpr std::size_t kTaskWakeupQueueSize = 256;

// What the frames need of the runtime index. Implemented by the watched workspaces
// (workspaces/workspaces.h).
class wsWorkspaces {
 public:
  virtual ~wsWorkspaces() = default;
  // The server no longer knows this runtime.
  virtual void handleRuntimeGone(const std::string& runtimeID) = 0;
  // Wake the workspace sync loop (non-blocking, coalescing).
  virtual void workspacesChanged() = 0;
  // Refresh one workspace's runtime profiles, under the daemon's root context.
  virtual Error refreshWorkspaceRuntimeProfiles(const std::string& workspaceID) = 0;
};

// What the frames need of the heartbeats. Implemented by the heartbeats
// (heartbeats/heartbeats.h).
class wsHeartbeats {
 public:
  virtual ~wsHeartbeats() = default;
  // An acknowledgement arrived over the socket for this runtime.
  virtual void recordWSHeartbeatAck(const std::string& runtimeID) = 0;
  // The shared handler of heartbeat replies (flags, manifest URL, pending jobs), under
  // the daemon's root context; it starts the jobs itself and returns at once.
  virtual void handleHeartbeatActions(const std::string& runtimeID, const DaemonHeartbeatAckPayload& ack) = 0;
};

// The daemon's side of the frames. Every member may be empty (that effect is then
// skipped). Hooks that may take long are started on threads of their own by the
// caller's `spawn`, which the daemon owns and joins.
struct WSDaemonHooks {
  // The runtime index and the heartbeats; each outlives the dispatcher.
  wsWorkspaces* workspaces = nullptr;
  wsHeartbeats* heartbeats = nullptr;
  // Refresh every workspace's share configuration.
  std::function<void()> refreshShareConfig;
  // Runs work that may take long without holding up the reader; empty runs it inline.
  std::function<void(std::function<void()>)> spawn;
};

// The per-connection parts of one dispatch.
struct WSFrameTargets {
  TaskWakeupQueue* wakeups = nullptr;
  Queue<std::string>* nudges = nullptr;  // runtime ids for an immediate heartbeat
  std::uint64_t generation = 0;
  // "notification:deliver" frames; absent: such frames are ignored.
  std::function<void(const Json& payload)> onNotification;
};

class WSFrameDispatcher {
 public:
  WSFrameDispatcher(WSDaemonHooks hooks, wsRPCClient* rpc, Logger logger);
  // The table's handlers point back at this object.
  WSFrameDispatcher(const WSFrameDispatcher&) = delete;
  WSFrameDispatcher& operator=(const WSFrameDispatcher&) = delete;

  // Handles one received message; called by the reader, one message at a time.
  void dispatchTaskWakeupFrame(std::string_view data, const WSFrameTargets& targets) const;

  // The acknowledgement handling (also what the dispatcher runs for
  // "daemon:heartbeat_ack").
  void handleWSHeartbeatAckForConnection(const DaemonHeartbeatAckPayload& ack, std::uint64_t generation) const;

 private:
  // The decoded message and the frame's own text, for a member kept as the server wrote it.
  using FrameHandler = std::function<void(const Message&, std::string_view text, const WSFrameTargets&)>;

  void start(std::function<void()> fn) const;
  void handleRuntimeProfilesChanged(const std::string& workspaceID, const std::string& runtimeProfileID) const;

  WSDaemonHooks hooks_;
  wsRPCClient* rpc_;
  Logger logger_;
  std::unordered_map<std::string, FrameHandler> table_;
};

}  // namespace tavix::daemon
