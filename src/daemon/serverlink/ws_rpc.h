// Request/response calls to the server over the daemon's WebSocket, and the claim
// that prefers them over the REST claim routes.
//
// A call sends a "daemon:rpc_request" frame with a fresh id and waits for the
// "daemon:rpc_response" with the same id. A request whose frame left the daemon but
// whose answer was lost may have been acted on, so it is reported as uncertain
// (errWSRPCUncertain) and the claim does not repeat itself by another route.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/ws_frames.h"
#include "daemon/serverlink/ws_outbound.h"

namespace tavix::daemon {

class Client;

// "ws rpc: sent but outcome unknown (connection lost)"
extern const Error errWSRPCUncertain;
// "ws rpc: connection suspect (a call went unanswered; checking it)": nothing was sent.
extern const Error errWSRPCSuspect;

inline constexpr Duration kWSRPCGrace = std::chrono::seconds(2);
inline constexpr Duration kWSClaimServerTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kRPCV1 = "rpc-v1";

// One per daemon; connections attach their send function to it while they live.
// Safe for concurrent use: `mu_` guards every field and is never held while a frame
// is sent or a call waits.
class wsRPCClient {
 public:
  explicit wsRPCClient(Duration grace = kWSRPCGrace) : grace_(grace) {}

  // A new connection's send function, or none when it ends. Advances the
  // generation, switches the capability off, clears the suspicion and releases every
  // waiting call. `unanswered` (optional) is called, outside the lock, whenever a call
  // on this connection left and got no answer within its wait: the connection is then
  // suspect, and every call fails with errWSRPCSuspect without being sent until
  // clearSuspect or the next attach.
  std::uint64_t attach(wsSendFrame sendFrame, std::function<void()> unanswered = {});
  // The connection of this generation answered after all (a pong, a message).
  void clearSuspect(std::uint64_t generation);
  bool suspect() const;
  // Capability "rpc-v1" for the connection of this generation only.
  void markRPCV1Supported(std::uint64_t generation);
  bool supportsRPCV1() const;

  // One call. `body` null sends none; `out`, when given, receives the answer's body
  // of a 2xx answer, and `outText` with it that body as the server wrote it. Returns
  // the answer's status (0 when none arrived) and the error.
  struct CallResult {
    int status = 0;
    Error err;
  };
  CallResult call(const Context& ctx, std::string_view method, Duration serverTimeout, const OrderedJson* body,
                  bool requireRPCV1, Json* out, std::string* outText = nullptr);
  CallResult Call(const Context& ctx, std::string_view method, Duration serverTimeout, const OrderedJson* body,
                  Json* out, std::string* outText = nullptr) {
    return call(ctx, method, serverTimeout, body, false, out, outText);
  }
  CallResult CallIfRPCV1Supported(const Context& ctx, std::string_view method, Duration serverTimeout,
                                  const OrderedJson* body, Json* out, std::string* outText = nullptr) {
    return call(ctx, method, serverTimeout, body, true, out, outText);
  }

  // An answer from the reader; dropped when no call waits for its id.
  void deliver(std::string requestID, int status, std::string body, std::string error);

 private:
  using ReplyQueue = Queue<RPCResponsePayload>;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ReplyQueue>> pending_;
  wsSendFrame sendFrame_;
  std::function<void()> unanswered_;
  bool suspect_ = false;
  bool rpcV1Supported_ = false;
  std::uint64_t generation_ = 0;
  const Duration grace_;
};

// What the claim needs of the daemon.
struct WSClaimDeps {
  wsRPCClient* rpc = nullptr;  // may be null: REST only
  const Client* client = nullptr;
  // Set by a 404 of the batch route, cleared by every new WebSocket connection.
  std::atomic<bool>* batchClaimUnsupported = nullptr;
  Logger logger;
};

// Claims up to `maxTasks`: over the socket when the current connection offers
// "rpc-v1", otherwise (or when the socket call failed before its frame left) by the
// REST batch route, and per runtime once the server answered 404 for that route.
// An uncertain socket claim (the request left, no answer came) fails with
// errWSRPCUncertain and tries no other route: its answer is lost as a REST claim's
// can be (ClaimAnswerLost). While the connection is suspect (an earlier call went
// unanswered and the link checks it) no claim is made by either route: one over REST
// could go beside one the server still works on; the link ends a connection that
// stays silent, and the claims then go over REST.
Result<std::vector<TaskPtr>> ClaimTasksWSFirst(const Context& ctx, const WSClaimDeps& deps,
                                               std::string_view daemonID, const std::vector<std::string>& runtimeIDs,
                                               int maxTasks);

// A random version-4 UUID in its 36-character form.
Result<std::string> newRequestID();

}  // namespace tavix::daemon
