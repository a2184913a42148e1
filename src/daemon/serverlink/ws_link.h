// The daemon's one WebSocket to the server: the connection URL and headers, the
// reconnect loop with its back-off, and per connection the writer, the heartbeat
// sender, the reader and the read-liveness watch, with their orderly shutdown.
//
// The socket only speeds things up: while it is down the claim loop polls and the
// REST heartbeats run, so a failed connection only delays them. Everything the link
// needs of the daemon is injected through WSLinkOptions.
//
// Threads: Run is the loop's thread (the caller's). Per connection the link starts
// the writer (the only producer of bytes on the socket besides the socket's own
// pongs), the heartbeat sender, the reader, the liveness watch and one short thread
// per notification delivery; all are joined before the connection's run returns.
// Their shared state is the connection's record (ws_link.cpp): the outbound queue
// and the socket are thread-safe; `sendMu` guards `sendClosed`; `lastActivity` and
// the flags of the end are atomic; `deliveryMu` guards the delivery threads; the
// probe request's own mutex guards its flag and the watch's wake-up (the call
// client's callback sets the flag from a claiming thread). A call left unanswered
// has the liveness watch ping the socket within kWSSuspectCheckWait and end it when
// nothing comes back (or when a second call goes unanswered after a ping was).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "daemon/serverlink/ws_dispatch.h"
#include "daemon/serverlink/ws_outbound.h"
#include "daemon/serverlink/ws_rpc.h"
#include "net/http_headers.h"
#include "net/websocket.h"

namespace tavix::daemon {

class Client;

inline constexpr Duration taskWakeupPongWait = std::chrono::seconds(60);
inline constexpr Duration taskWakeupWriteWait = std::chrono::seconds(10);
inline constexpr Duration taskWakeupBackoffResetAfter = std::chrono::seconds(10);
inline constexpr Duration kTaskWakeupFirstBackoff = std::chrono::seconds(1);
inline constexpr Duration kTaskWakeupMaxBackoff = std::chrono::seconds(30);
inline constexpr Duration kTaskWakeupHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kTaskWakeupReadLimit = std::size_t{64} << 20;
inline constexpr std::size_t kHeartbeatNudgeQueueSize = 64;
// A call that went unanswered makes the connection suspect: a ping must be answered
// (or anything else arrive) within this wait, else the connection is ended and
// claims go over REST until the next one.
inline constexpr Duration kWSSuspectCheckWait = std::chrono::seconds(5);

// The connection URL: ws/wss for http/https (ws and wss kept), the base path without
// trailing slashes plus "/api/daemon/ws", the base query kept and "runtime_ids" set
// to the sorted ids joined by "," when there are any, no fragment.
Result<std::string> taskWakeupURL(std::string_view baseURL, const std::vector<std::string>& runtimeIDs);

// A random duration within ±20 % of d (d itself when d/5 is zero or less); shared
// with the workspace sync.
Duration jitterDuration(Duration d);

// The handshake headers from the REST client: "Authorization" with the bearer token
// when there is one, and the client's identity headers (capabilities included).
net::HttpHeaders taskWakeupHeaders(const Client& client);

// One connection's notification delivery: its context (ends with the connection),
// the frame's raw payload and the connection's result writer.
using NotificationHandler = std::function<void(const Context&, const Json& payload, const wsResultWriter& writer)>;

struct WSLinkOptions {
  std::string serverBaseURL;
  // Read at every dial, so a renewed token is used by the next connection.
  std::function<net::HttpHeaders()> headers;
  // The daemon's current runtime ids (allRuntimeIDs).
  std::function<std::vector<std::string>()> runtimeIDs;
  // Raised by the daemon whenever its runtime set changes; the link owns the
  // subscription for as long as Run runs.
  std::shared_ptr<WakeupSignal> runtimeSetChanged;
  // The claim loop's wake-ups.
  TaskWakeupQueue* wakeups = nullptr;
  // Between heartbeat rounds; 15 s when not positive.
  Duration heartbeatInterval = std::chrono::seconds(15);
  // Back-off waits, lived time and the 60 s read liveness.
  std::shared_ptr<Clock> clock;
  Logger logger;
  wsRPCClient* rpc = nullptr;
  const WSFrameDispatcher* dispatcher = nullptr;
  // Cleared on every new connection (the claim tries the socket and batch routes again).
  std::atomic<bool>* batchClaimUnsupported = nullptr;
  // Every new connection: after the claim-loop wake-up (the daemon broadcasts a
  // reconcile here).
  std::function<void()> onConnected;
  // Every ended connection, so the REST heartbeats resume at once.
  std::function<void()> clearWSHeartbeatAcks;
  // "notification:deliver"; empty ignores such frames.
  NotificationHandler handleNotification;
  // Extra certificate authorities, a private server's (and tests').
  std::string extraCAPEM;
  // The daemon's environment, which decides the dial's proxy; the process
  // environment when unset.
  std::optional<Env> env;
  // The longest message accepted; a longer one ends the connection.
  std::size_t readLimit = kTaskWakeupReadLimit;
};

class WSLink {
 public:
  explicit WSLink(WSLinkOptions options);

  // taskWakeupLoop: connects, reconnects with back-off, and returns when the
  // context ends.
  void Run(const Context& ctx);

  struct ConnectionEnd {
    Duration lived{0};  // from the handshake to the end; 0 when the dial failed
    Error err;
  };
  // runTaskWakeupConnection: one connection from dial to cleanup.
  ConnectionEnd runTaskWakeupConnection(const Context& ctx, const std::vector<std::string>& runtimeIDs);

  // Waits d on the link's clock; returns early (empty) when the runtime set changes,
  // and the context's error when it ends first.
  Error sleepWithContextOrRuntimeChange(const Context& ctx, Duration d);

 private:
  struct Connection;
  void runWSWriter(Connection& c);
  void runWSHeartbeatSender(const Context& ctx, Connection& c);
  void sendWSHeartbeats(const Context& ctx, Connection& c, const std::vector<std::string>& ids);
  Error readTaskWakeupMessagesForConnection(const Context& notifyCtx, Connection& c);
  void watchReadLiveness(const Context& ctx, Connection& c);

  WSLinkOptions opts_;
};

}  // namespace tavix::daemon
