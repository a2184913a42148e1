/*
 * Pairs requests with answers by id over whichever connection is attached, and builds the task
 * claim on top. Callers, the reader's deliver and attach meet in pending_, which maps each waiting
 * id to a queue of its own. When no answer comes, call asks the outbound frame whether it can
 * still be withdrawn: if so the request never left and another route may be tried, if not its
 * outcome is unknown. ClaimTasksWSFirst picks its route from that distinction.
 */
#include "daemon/serverlink/ws_rpc.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {

const Error errRuntimeSetChanged = NewError("runtime set changed");
const Error errWSRPCUnavailable = NewError("ws rpc: no active connection");
const Error errWSRPCWriteBufferFull = NewError("ws rpc: write buffer full");
const Error errWSRPCUncertain = NewError("ws rpc: sent but outcome unknown (connection lost)");
const Error errWSRPCSuspect = NewError("ws rpc: connection suspect (a call went unanswered; checking it)");

// Fails unless RAND_bytes returns 1, so an id is never built from unfilled bytes.
Result<std::string> newRequestID() {
  UUID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return Fail(NewError("generate random bytes: failed"));
  // Sets the version and variant bits and keeps the other random ones: 0xab in byte 6 becomes
  // 0x4b, and 0xff in byte 8 becomes 0xbf.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return FormatUUID(id);
}

// An empty sendFrame detaches. Everything tied to the old connection changes under one lock, so no
// call sees a mix of two connections. The returned generation is what the link passes back to
// markRPCV1Supported and clearSuspect.
std::uint64_t wsRPCClient::attach(wsSendFrame sendFrame, std::function<void()> unanswered) {
  std::map<std::string, std::shared_ptr<ReplyQueue>> released;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    generation = generation_;
    rpcV1Supported_ = false;
    suspect_ = false;
    sendFrame_ = std::move(sendFrame);
    unanswered_ = sendFrame_ ? std::move(unanswered) : nullptr;
    released.swap(pending_);
  }
  // Closed after the lock is released, since each woken call takes mu_ to unregister.
  for (auto& [id, q] : released) q->Close();
  return generation;
}

// A late acknowledgement from an older connection is ignored: once attach has moved from
// generation 3 to 4, a mark for 3 changes nothing.
void wsRPCClient::markRPCV1Supported(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (sendFrame_ && generation == generation_) rpcV1Supported_ = true;
}

void wsRPCClient::clearSuspect(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == generation_) suspect_ = false;
}

bool wsRPCClient::suspect() const {
  std::lock_guard lock(mu_);
  return suspect_;
}

bool wsRPCClient::supportsRPCV1() const {
  std::lock_guard lock(mu_);
  return sendFrame_ && rpcV1Supported_;
}

// Encodes the request, registers its id, sends, waits, then sorts the outcome. Encoding comes
// first so that a failure there leaves nothing registered.
wsRPCClient::CallResult wsRPCClient::call(const Context& ctx, std::string_view method, Duration serverTimeout,
                                          const OrderedJson* body, bool requireRPCV1, Json* out,
                                          std::string* outText) {
  RPCRequestPayload req;
  if (body != nullptr) {
    try {
      req.Body = MarshalGo(*body);
    } catch (const std::exception& e) {
      return {0, Errorf("ws rpc: marshal request: {}", e.what())};
    }
  }
  Result<std::string> id = newRequestID();
  if (!id) return {0, Wrap(id.error(), "ws rpc: marshal frame")};
  req.RequestID = *id;
  req.Method = std::string(method);
  req.TimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(serverTimeout).count();
  Result<std::string> frame = EncodeFrameOf(kFrameRPCRequest, req);
  if (!frame) return {0, Wrap(frame.error(), "ws rpc: marshal frame")};

  // One slot suffices for the single expected answer and lets deliver hand it over without
  // waiting.
  auto reply = std::make_shared<ReplyQueue>(1);
  wsSendFrame send;
  std::uint64_t generation = 0;
  {
    // Check, registration and the copy of the send function share one lock, so the entry belongs
    // to the connection the frame is sent on. Registration precedes sending because the answer
    // could arrive before send returns.
    std::lock_guard lock(mu_);
    if (!sendFrame_ || (requireRPCV1 && !rpcV1Supported_)) return {0, errWSRPCUnavailable};
    if (suspect_) return {0, errWSRPCSuspect};
    pending_[req.RequestID] = reply;
    send = sendFrame_;
    generation = generation_;
  }
  auto unregister = [&] {
    std::lock_guard lock(mu_);
    auto it = pending_.find(req.RequestID);
    // Erases only this call's own entry; after an attach the map no longer holds it and nothing
    // happens.
    if (it != pending_.end() && it->second == reply) pending_.erase(it);
  };

  Result<wsOutboundPtr> queued = send(std::move(*frame));
  if (!queued) {
    unregister();
    return {0, Wrap(queued.error(), "ws rpc: send")};
  }
  // The grace leaves time for an answer sent right at the server's own limit: a claim waits 5 s +
  // 2 s = 7 s. A sum of zero or less becomes 5 s.
  Duration wait = serverTimeout + grace_;
  if (wait <= Duration::zero()) wait = std::chrono::seconds(5);

  std::optional<RPCResponsePayload> answer;
  Result<std::size_t> fired = SelectFor(ctx, wait, {reply->RecvCase(answer)});
  unregister();
  if (!fired) {
    (*queued)->cancel();
    return {0, fired.error()};
  }
  if (*fired == kSelectTimedOut) {
    // Winning the withdrawal proves that the writer never took the frame, so the caller may safely
    // use another route.
    if ((*queued)->cancel()) {
      return {0, Wrapf(errWSRPCUnavailable, "ws rpc: timeout after {}", FormatDuration(wait))};
    }
    // The frame left and nothing came back within the wait, while the connection
    // still seems open: it may have stopped answering altogether (no close, no FIN).
    // The link checks it; until then nothing more is sent over it.
    std::function<void()> unanswered;
    {
      std::lock_guard lock(mu_);
      // If another connection was attached during the wait, the old one's silence must not make
      // the new one suspect. The callback is copied here and run after the lock is released, so it
      // may call back into this client without deadlock.
      if (generation == generation_ && sendFrame_) {
        suspect_ = true;
        unanswered = unanswered_;
      }
    }
    if (unanswered) unanswered();
    return {0, errWSRPCUncertain};
  }
  if (!answer) {  // released: the connection ended or was replaced
    // The same test as after a timeout: a frame still in the queue was never sent, while one
    // already taken may have been acted on.
    if ((*queued)->cancel()) return {0, errWSRPCUnavailable};
    return {0, errWSRPCUncertain};
  }
  // An empty body in a 2xx answer is a success that leaves out and outText untouched. A body that
  // does not parse also leaves them untouched, but returns the status with an error.
  if (answer->Status >= 200 && answer->Status <= 299) {
    if (out != nullptr && !answer->Body.empty()) {
      Result<Json> decoded = ParseJSON(answer->Body);
      if (!decoded) return {answer->Status, Wrap(decoded.error(), "ws rpc: decode response")};
      *out = std::move(*decoded);
      if (outText != nullptr) *outText = std::move(answer->Body);
    }
    return {answer->Status, {}};
  }
  // The server's own error text is preferred; without one, a 503 reads "ws rpc status 503".
  if (!answer->Error.empty()) return {answer->Status, NewError(answer->Error)};
  return {answer->Status, Errorf("ws rpc status {}", answer->Status)};
}

// Runs TrySend under mu_, so attach cannot close the queue in between. The entry stays for the
// waiting call to remove; an answer arriving after that finds no id and is dropped.
void wsRPCClient::deliver(std::string requestID, int status, std::string body, std::string error) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(requestID);
  if (it == pending_.end()) return;
  it->second->TrySend(RPCResponsePayload{std::move(requestID), status, std::move(body), std::move(error)});
}

Result<std::vector<TaskPtr>> ClaimTasksWSFirst(const Context& ctx, const WSClaimDeps& deps,
                                               std::string_view daemonID, const std::vector<std::string>& runtimeIDs,
                                               int maxTasks) {
  // While the flag is set, the socket is skipped too, not just the REST batch route.
  if (deps.batchClaimUnsupported != nullptr && deps.batchClaimUnsupported->load()) {
    return deps.client->claimTasksLegacy(ctx, runtimeIDs, maxTasks);
  }
  if (deps.rpc != nullptr && deps.rpc->supportsRPCV1()) {
    const OrderedJson body = {{"daemon_id", daemonID}, {"max_tasks", maxTasks}, {"runtime_ids", runtimeIDs}};
    Json answer;
    std::string answerText;
    auto res =
        deps.rpc->CallIfRPCV1Supported(ctx, "tasks.claim", kWSClaimServerTimeout, &body, &answer, &answerText);
    if (!res.err) {
      std::vector<TaskPtr> tasks;
      // A null answer, which is also what an empty body leaves behind, counts as a claim with no
      // tasks.
      if (!answer.is_null()) {
        if (Error err = DecodeTaskList(answer, answerText, tasks)) {
          res.err = Wrap(err, "ws rpc: decode response");
          deps.logger.Error("ws claim answer could not be decoded; tasks it handed out may be stranded on the server",
                            {{"error", res.err}, {"runtime_ids", JoinStrings(runtimeIDs, ",")}});
        } else {
          return tasks;
        }
      } else {
        return tasks;
      }
    }
    // Nothing was sent, so this is a successful claim of zero tasks, unlike the uncertain case
    // below, which must reach the caller as an error.
    if (Is(res.err, errWSRPCSuspect)) {
      deps.logger.Debug("ws claim skipped: the connection is being checked after an unanswered call");
      return std::vector<TaskPtr>{};
    }
    if (Is(res.err, errWSRPCUncertain)) {
      // No other route this cycle; the caller takes it for a lost answer, whose tasks
      // may be stranded.
      deps.logger.Debug("ws claim outcome uncertain after disconnect; skipping fallback this cycle");
      return Fail(res.err);
    }
    deps.logger.Debug("ws claim failed; falling back to http", {{"error", res.err}});
  }
  Result<std::vector<TaskPtr>> tasks = deps.client->ClaimTasks(ctx, daemonID, runtimeIDs, maxTasks);
  if (tasks) return tasks;
  // Null for errors that are not a requestError; those, and statuses other than 404, go back
  // unchanged and leave the flag alone.
  const requestError* re = As<requestError>(tasks.error());
  if (re != nullptr && re->StatusCode == 404) {
    // Remembered so that later claims go straight to the per-runtime route instead of repeating a
    // request that ends in 404.
    if (deps.batchClaimUnsupported != nullptr) deps.batchClaimUnsupported->store(true);
    deps.logger.Info("batch claim route unsupported by server; using legacy per-runtime claim");
    return deps.client->claimTasksLegacy(ctx, runtimeIDs, maxTasks);
  }
  return tasks;
}

}  // namespace tavix::daemon
