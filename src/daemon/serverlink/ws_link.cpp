/*
 * Holds a WebSocket to the server open, one connection at a time, and dials again after each loss
 * with waits that grow and are jittered. `Run` takes the current runtime ids and hands them to
 * `runTaskWakeupConnection`, which dials, starts a writer, a heartbeat, a liveness and a reader
 * thread around one `Connection`, and waits for the reader to end, the runtime set to change or
 * the context to finish. Heartbeats, calls and notification results all pass through the outbound
 * queue, which the writer alone drains. The liveness thread follows the activity recorded by the
 * reader and closes the socket to end a dead connection. The threads borrow the `Connection` from
 * the stack, so the cleanup joins them all before returning.
 */
#include "daemon/serverlink/ws_link.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fast_random.h"
#include "base/strings.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/heartbeat.h"
#include "net/url.h"
#include "base/thread_name.h"

namespace tavix::daemon {

// Shifts `d` by up to a fifth either way: 10 s becomes something between about 8 s and 12 s. A
// zero or negative duration, or one under five ticks, whose fifth rounds down to zero, comes back
// unchanged.
Duration jitterDuration(Duration d) {
  const Duration spread = d / 5;
  if (d <= Duration::zero() || spread <= Duration::zero()) return d;
  return d + Duration(FastRandomIn(-spread.count(), spread.count()));
}

// Builds the dial address from the configured base: http becomes ws, https becomes wss, and a path
// of /base/ becomes /base/api/daemon/ws. Query parameters of the base are kept, except that a
// non-empty id list replaces its `runtime_ids`.
Result<std::string> taskWakeupURL(std::string_view baseURL, const std::vector<std::string>& runtimeIDs) {
  Result<net::URL> parsed = net::ParseURL(TrimSpace(baseURL));
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid daemon server URL"));
  net::URL u = std::move(*parsed);
  if (u.Scheme == "http") {
    u.Scheme = "ws";
  } else if (u.Scheme == "https") {
    u.Scheme = "wss";
  } else if (u.Scheme != "ws" && u.Scheme != "wss") {
    return Fail(NewError("daemon server URL must use http, https, ws, or wss"));
  }
  u.Path = TrimRight(u.Path, "/") + "/api/daemon/ws";
  // It belongs to the old path and no longer matches the one just set.
  u.RawPath.clear();

  // The query as Go's url.Values writes it: keys sorted, each key's values in order.
  net::QueryParams params = net::ParseQuery(u.RawQuery);
  std::vector<std::string> ids = runtimeIDs;
  // Sorting a copy gives the same set of runtimes the same address, whatever order the caller
  // lists them in.
  std::sort(ids.begin(), ids.end());
  if (!ids.empty()) {
    std::erase_if(params, [](const auto& kv) { return kv.first == "runtime_ids"; });
    params.emplace_back("runtime_ids", JoinStrings(ids, ","));
  }
  // The sort has to be stable, so that repeated values of one key keep their order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  u.RawQuery = query;
  u.ForceQuery = false;
  // A WebSocket address may not carry a fragment.
  u.HasFragment = false;
  u.Fragment.clear();
  u.RawFragment.clear();
  return u.String();
}

net::HttpHeaders taskWakeupHeaders(const Client& client) {
  net::HttpHeaders h;
  if (!client.Token().empty()) h.Set("Authorization", "Bearer " + client.Token());
  client.setIdentityHeaders(h);
  return h;
}

// One connection's shared state (see the header's thread notes).
struct WSLink::Connection {
  std::vector<std::string> runtimeIDs;
  std::unique_ptr<net::WebSocket> ws;
  std::shared_ptr<wsOutboundQueue> outbound;
  Queue<std::string> nudges{kHeartbeatNudgeQueueSize};
  // Given by the call client's `attach`, and 0 without one. It is set before the reader and
  // liveness threads start, so they read it without a lock.
  std::uint64_t generation = 0;
  std::atomic<SteadyTime::rep> lastActivity{0};  // the clock's steady reading
  std::atomic<std::uint64_t> activity{0};         // messages, pings and pongs so far
  // Set by the liveness watch before it closes the socket, so the reader's error
  // names the silence rather than the closed socket.
  std::atomic<bool> silent{false};
  // The same for a check that got no answer; it selects the other error text in the reader.
  std::atomic<bool> unanswered{false};
  // A call on this connection went unanswered: the liveness watch checks the socket.
  // Shared with the call client's callback, which may run as the connection ends.
  struct ProbeRequest {
    std::mutex mu;
    bool asked = false;
    bool checking = false;  // a check waits for the socket's answer
    CancelFunc wakeWatch;   // set while the watch waits
  };
  std::shared_ptr<ProbeRequest> probe = std::make_shared<ProbeRequest>();

  std::mutex deliveryMu;
  std::vector<std::thread> deliveries;

  // Records a sign of life. The counter goes up before the lock is taken, which the liveness watch
  // relies on when it prepares its wait. Outside a check the watch is left asleep, as it works out
  // its deadline afresh on waking.
  void touch(const Clock& clock) {
    lastActivity.store(clock.Steady().time_since_epoch().count());
    activity.fetch_add(1);
    std::lock_guard lock(probe->mu);
    if (probe->checking && probe->wakeWatch) probe->wakeWatch();
  }
};

// Both defaults are needed because the waits use the clock and the signal without testing for
// null.
WSLink::WSLink(WSLinkOptions options) : opts_(std::move(options)) {
  if (!opts_.clock) opts_.clock = SystemClock();
  if (!opts_.runtimeSetChanged) opts_.runtimeSetChanged = std::make_shared<WakeupSignal>();
}

void WSLink::Run(const Context& ctx) {
  Duration backoff = kTaskWakeupFirstBackoff;
  for (;;) {
    std::vector<std::string> ids = opts_.runtimeIDs ? opts_.runtimeIDs() : std::vector<std::string>{};
    ConnectionEnd end = runTaskWakeupConnection(ctx, ids);
    if (ctx.Done()) return;
    // A changed runtime set is no failure: the link dials again at once, without a wait, and picks
    // up the new ids at the top of the loop.
    if (Is(end.err, errRuntimeSetChanged)) {
      backoff = kTaskWakeupFirstBackoff;
      continue;
    }
    // A failed dial reports a life of zero and so never resets the wait. With a reset threshold of
    // zero or less, any connection that was established resets it.
    if (end.lived > Duration::zero() &&
        (taskWakeupBackoffResetAfter <= Duration::zero() || end.lived >= taskWakeupBackoffResetAfter)) {
      backoff = kTaskWakeupFirstBackoff;
    }
    if (end.err) {
      opts_.logger.Debug("task wakeup websocket unavailable; polling fallback remains active",
                         {{"error", end.err}, {"retry_in", backoff}});
    }
    // An error here means the context ended. A runtime change only cuts the wait short and returns
    // none, so the loop goes on to dial.
    if (sleepWithContextOrRuntimeChange(ctx, jitterDuration(backoff))) return;
    // Doubling after the wait makes the first retry use the first backoff: 1, 2, 4 and so on in
    // units of it, up to the cap.
    if (backoff < kTaskWakeupMaxBackoff) backoff = std::min(backoff * 2, kTaskWakeupMaxBackoff);
  }
}

Error WSLink::sleepWithContextOrRuntimeChange(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  auto [waitCtx, cancel] = WithCancel(ctx);
  // The clock cannot be selected on, so a helper waits for the signal and cuts the
  // clock's wait short.
  std::thread watcher([&, waitCtx = waitCtx, cancel = cancel] { SetThreadName("ws watcher");
    if (!opts_.runtimeSetChanged->Wait(waitCtx)) cancel();
  });
  opts_.clock->Sleep(waitCtx, d);
  // After a full sleep this releases the watcher, which would otherwise keep the join waiting for
  // a signal.
  cancel();
  watcher.join();
  // Asks the caller's context, not `waitCtx`, which is cancelled by now in every case.
  return ctx.Err();
}

WSLink::ConnectionEnd WSLink::runTaskWakeupConnection(const Context& ctx, const std::vector<std::string>& runtimeIDs) {
  Result<std::string> url = taskWakeupURL(opts_.serverBaseURL, runtimeIDs);
  if (!url) return {Duration::zero(), url.error()};
  net::WebSocketDialOptions dial;
  if (opts_.headers) dial.headers = opts_.headers();
  dial.handshake_timeout = kTaskWakeupHandshakeTimeout;
  dial.read_limit = opts_.readLimit;
  dial.extra_ca_pem = opts_.extraCAPEM;
  dial.env = opts_.env;
  Result<std::unique_ptr<net::WebSocket>> ws = net::DialWebSocket(ctx, *url, dial);
  if (!ws) return {Duration::zero(), ws.error()};

  const SteadyTime connectedAt = opts_.clock->Steady();
  Connection c;
  c.runtimeIDs = runtimeIDs;
  c.ws = std::move(*ws);
  c.touch(*opts_.clock);
  opts_.logger.Info("task wakeup websocket connected", {{"runtimes", runtimeIDs.size()}});
  if (opts_.wakeups != nullptr) opts_.wakeups->TrySend(taskWakeup{});
  if (opts_.onConnected) opts_.onConnected();

  // Room for two heartbeats per runtime, and at least 16 frames: 3 runtimes get 16, 20 get 40.
  c.outbound = std::make_shared<wsOutboundQueue>(std::max<std::size_t>(16, 2 * runtimeIDs.size()));
  std::thread writer([this, &c] { SetThreadName("ws writer"); runWSWriter(c); });

  // Shared with `sendFrame`, which the call client may still hold when this function has returned;
  // for that reason the closure holds shared pointers and never the `Connection` itself.
  struct SendPath {
    std::mutex mu;
    bool closed = false;
  };
  auto sendPath = std::make_shared<SendPath>();
  wsSendFrame sendFrame = [sendPath, outbound = c.outbound](std::string data) -> Result<wsOutboundPtr> {
    std::lock_guard lock(sendPath->mu);
    if (sendPath->closed) return Fail(errWSRPCUnavailable);
    auto frame = std::make_shared<wsOutbound>(std::move(data));
    if (!outbound->TrySend(frame)) return Fail(errWSRPCWriteBufferFull);
    return frame;
  };
  // Attached before the reader and the watch start, since both use the generation. The callback
  // leaves `asked` set, so a request made while the watch is not waiting is found on its next
  // round.
  if (opts_.rpc != nullptr) {
    c.generation = opts_.rpc->attach(sendFrame, [probe = c.probe] {
      std::lock_guard lock(probe->mu);
      probe->asked = true;
      if (probe->wakeWatch) probe->wakeWatch();
    });
  }
  if (opts_.batchClaimUnsupported != nullptr) opts_.batchClaimUnsupported->store(false);

  // Separate contexts let the cleanup stop heartbeats, deliveries and the watch one after another,
  // while the end of `ctx` reaches all three.
  auto [notifyCtx, cancelNotify] = WithCancel(ctx);
  auto [heartbeatCtx, cancelHeartbeat] = WithCancel(ctx);
  auto [watchCtx, cancelWatch] = WithCancel(ctx);
  std::thread heartbeats([this, &c, hctx = heartbeatCtx] { SetThreadName("ws heartbeats"); runWSHeartbeatSender(hctx, c); });
  std::thread watch([this, &c, wctx = watchCtx] { SetThreadName("ws liveness"); watchReadLiveness(wctx, c); });
  // Room for one result lets the reader finish even if the select has already returned for another
  // reason.
  Queue<Error> readerDone(1);
  std::thread reader([this, &c, &readerDone, nctx = notifyCtx] { SetThreadName("ws reader");
    readerDone.TrySend(readTaskWakeupMessagesForConnection(nctx, c));
  });

  Error endErr;
  std::optional<Error> readErr;
  Result<std::size_t> which = Select(ctx, {readerDone.RecvCase(readErr), opts_.runtimeSetChanged->Case()});
  if (!which) {
    endErr = which.error();
  } else if (*which == 0) {
    endErr = readErr ? *readErr : NewError("task wakeup reader ended");
  } else {
    endErr = errRuntimeSetChanged;
  }

  // Cleanup; closing the socket unblocks the reader and the writer.
  c.ws->Close();
  if (opts_.rpc != nullptr) opts_.rpc->attach(nullptr);
  {
    // After this, a late call gets `errWSRPCUnavailable` instead of a place in a queue that is
    // about to close.
    std::lock_guard lock(sendPath->mu);
    sendPath->closed = true;
  }
  // The reader is the one that adds delivery threads, so the list below is complete only after
  // this join.
  reader.join();
  cancelHeartbeat();
  // Cancelled before the deliveries are joined, so that a handler watching its context can stop
  // early.
  cancelNotify();
  heartbeats.join();
  {
    std::vector<std::thread> deliveries;
    {
      std::lock_guard lock(c.deliveryMu);
      deliveries.swap(c.deliveries);
    }
    for (auto& t : deliveries) t.join();
  }
  cancelWatch();
  watch.join();
  // Closed once the heartbeats and deliveries are done sending. The writer receives on the
  // background context, so this is what ends its loop.
  c.outbound->Close();
  writer.join();
  if (opts_.clearWSHeartbeatAcks) opts_.clearWSHeartbeatAcks();
  c.ws.reset();
  Duration lived = std::chrono::duration_cast<Duration>(opts_.clock->Steady() - connectedAt);
  // An established connection reports at least one tick, because `Run` reads zero as a dial that
  // never succeeded.
  if (lived <= Duration::zero()) lived = Duration(1);
  return {lived, endErr};
}

void WSLink::runWSWriter(Connection& c) {
  bool broken = false;
  for (;;) {
    Result<wsOutboundPtr> frame = c.outbound->Recv(Context::Background());
    if (!frame) return;  // closed and drained
    // After a failed write the loop goes on taking frames without sending them, until the queue is
    // closed. A frame that refuses `beginWrite` is skipped as well.
    if (broken || !(*frame)->beginWrite()) continue;
    if (Error err = c.ws->WriteText((*frame)->data(), taskWakeupWriteWait)) {
      opts_.logger.Debug("task wakeup websocket write failed", {{"error", err}});
      // Makes the reader's pending read fail, and the reader's end is what takes the connection
      // down.
      c.ws->Close();
      broken = true;
    }
  }
}

// Sends one round for all runtimes at once, then one per interval; a nudge adds a heartbeat for
// its own runtime without moving the schedule.
void WSLink::runWSHeartbeatSender(const Context& ctx, Connection& c) {
  Duration interval = opts_.heartbeatInterval > Duration::zero() ? opts_.heartbeatInterval : std::chrono::seconds(15);
  sendWSHeartbeats(ctx, c, c.runtimeIDs);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::optional<std::string> nudge;
    Result<std::size_t> r = SelectUntil(ctx, next, {c.nudges.RecvCase(nudge)});
    if (!r) return;
    if (*r == kSelectTimedOut) {
      // Counted from the last due time, not from now, so slow sending does not shift the rounds:
      // with 15 s they fall due at 15, 30 and 45.
      next += interval;
      sendWSHeartbeats(ctx, c, c.runtimeIDs);
      continue;
    }
    if (!nudge || nudge->empty()) continue;
    // An id this connection was not opened for is ignored.
    if (std::find(c.runtimeIDs.begin(), c.runtimeIDs.end(), *nudge) != c.runtimeIDs.end()) {
      sendWSHeartbeats(ctx, c, {*nudge});
    }
  }
}

void WSLink::sendWSHeartbeats(const Context& ctx, Connection& c, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (ctx.Done()) return;
    Result<std::string> frame = EncodeFrameOf(kFrameHeartbeat, NewHeartbeatRequest(id));
    if (!frame) {
      opts_.logger.Debug("ws heartbeat marshal failed", {{"error", frame.error()}, {"runtime_id", id}});
      continue;
    }
    // A full queue costs only this one heartbeat; the loop goes on with the next id. The context
    // is tested again first, so that a shutdown is not logged as a backlog.
    if (!c.outbound->TrySend(std::make_shared<wsOutbound>(std::move(*frame)))) {
      if (ctx.Done()) return;
      opts_.logger.Debug("ws heartbeat dropped: writer backlog", {{"runtime_id", id}});
    }
  }
}

Error WSLink::readTaskWakeupMessagesForConnection(const Context& notifyCtx, Connection& c) {
  WSFrameTargets targets;
  targets.wakeups = opts_.wakeups;
  targets.nudges = &c.nudges;
  targets.generation = c.generation;
  if (opts_.handleNotification) {
    wsResultWriter writer = [outbound = c.outbound](std::string data) {
      return outbound->TrySend(std::make_shared<wsOutbound>(std::move(data)));
    };
    // Each notification runs on a thread of its own, so a slow delivery does not hold up reading.
    // The thread gets its own copy of the payload, as the reference ends with the dispatch; the
    // cleanup joins it.
    targets.onNotification = [this, &c, notifyCtx, writer](const Json& payload) {
      std::lock_guard lock(c.deliveryMu);
      c.deliveries.emplace_back([this, notifyCtx, writer, payload] { SetThreadName("ws delivery");
        opts_.handleNotification(notifyCtx, payload, writer);
      });
    };
  }
  // Pings and pongs count as life; the socket answers pings itself.
  c.ws->SetControlHandler([this, &c](net::WebSocketControl, std::string_view) { c.touch(*opts_.clock); });
  for (;;) {
    Result<std::string> msg = c.ws->Read();
    if (!msg) {
      if (c.silent.load()) {
        return Errorf("websocket read: no message, ping or pong for {}", FormatDuration(taskWakeupPongWait));
      }
      if (c.unanswered.load()) {
        return Errorf("websocket: a call went unanswered and the check that followed got no pong within {}",
                      FormatDuration(kWSSuspectCheckWait));
      }
      if (Is(msg.error(), net::ErrWebSocketReadLimit)) {
        // Not a network hiccup: the server sent more than we accept, and will likely
        // do so again after the reconnect.
        opts_.logger.Warn("task wakeup websocket closed: server message over the read limit",
                          {{"limit_bytes", static_cast<std::int64_t>(opts_.readLimit)}});
      }
      return msg.error();
    }
    // Noted before the dispatch, so the time a handler takes does not delay the record of the
    // arrival.
    c.touch(*opts_.clock);
    if (opts_.dispatcher != nullptr) opts_.dispatcher->dispatchTaskWakeupFrame(*msg, targets);
  }
}

// Watches two limits: the long silence allowed by `taskWakeupPongWait`, and a shorter check by
// ping, started when a call goes unanswered. An answered check keeps the connection, but a further
// unanswered call then ends it without a second ping.
void WSLink::watchReadLiveness(const Context& ctx, Connection& c) {
  // Ends the connection as silent; the claim loop is woken, for its claims go over
  // REST from now on.
  auto endSilent = [&](std::atomic<bool>& why) {
    why.store(true);
    c.ws->Close();
    if (opts_.wakeups != nullptr) opts_.wakeups->TrySend(taskWakeup{});
  };
  bool checking = false;  // a check is under way, until checkEnd
  SteadyTime checkEnd{};
  std::uint64_t activityAtCheck = 0;
  bool checkedOnce = false;  // a check of this connection was answered already
  for (;;) {
    const SteadyTime now = opts_.clock->Steady();
    if (checking) {
      // Any message, ping or pong since the check began counts as the answer, not just the pong to
      // its own ping.
      if (c.activity.load() != activityAtCheck) {
        checking = false;
        {
          std::lock_guard lock(c.probe->mu);
          c.probe->checking = false;
        }
        checkedOnce = true;
        if (opts_.rpc != nullptr) opts_.rpc->clearSuspect(c.generation);
        opts_.logger.Info("task wakeup websocket answered its check; calls go on over it");
      } else if (now >= checkEnd) {
        opts_.logger.Warn("task wakeup websocket stopped answering; reconnecting, claims go over HTTP meanwhile",
                          {{"waited", kWSSuspectCheckWait}});
        endSilent(c.unanswered);
        return;
      }
    }
    const SteadyTime last{SteadyTime::duration(c.lastActivity.load())};
    const SteadyTime deadline = last + std::chrono::duration_cast<SteadyTime::duration>(taskWakeupPongWait);
    if (now >= deadline) {
      c.silent.store(true);
      c.ws->Close();
      return;
    }
    bool asked = false;
    {
      std::lock_guard lock(c.probe->mu);
      // Takes the request and clears it in one step. One that arrives during a running check is
      // used up here and starts no second check.
      std::swap(asked, c.probe->asked);
    }
    if (asked && !checking) {
      if (checkedOnce) {
        // The socket answers its pings but not the calls: it serves no claim.
        opts_.logger.Warn("task wakeup websocket answers pings but not calls; reconnecting");
        endSilent(c.unanswered);
        return;
      }
      opts_.logger.Info("task wakeup websocket did not answer a call; checking it with a ping",
                        {{"wait", kWSSuspectCheckWait}});
      {
        std::lock_guard lock(c.probe->mu);
        c.probe->checking = true;
      }
      // Must be read before the ping goes out: a quick pong counted into this starting value would
      // look like no activity, and the check would fail on a live socket.
      activityAtCheck = c.activity.load();
      checking = true;
      checkEnd = now + std::chrono::duration_cast<SteadyTime::duration>(kWSSuspectCheckWait);
      if (Error err = c.ws->Ping("", kWSSuspectCheckWait)) {
        endSilent(c.unanswered);
        return;
      }
      continue;
    }
    // During a check the earlier limit decides; the silence limit still applies.
    const SteadyTime until = checking ? std::min(deadline, checkEnd) : deadline;
    auto [waitCtx, wake] = WithCancel(ctx);
    {
      // A request, or during a check any sign of life, ends the wait early.
      std::lock_guard lock(c.probe->mu);
      // Tested under the same lock that stores `wake`. `touch` raises the counter before locking,
      // so activity either shows here or finds `wakeWatch` already set; it cannot fall between the
      // two.
      if (c.probe->asked || (checking && c.activity.load() != activityAtCheck)) wake();
      c.probe->wakeWatch = wake;
    }
    (void)opts_.clock->Sleep(waitCtx, std::chrono::duration_cast<Duration>(until - now));
    {
      std::lock_guard lock(c.probe->mu);
      c.probe->wakeWatch = nullptr;
    }
    wake();
    // Any other end of the wait, by time or by `wake`, leads to another round that looks at
    // everything again.
    if (ctx.Done()) return;
  }
}

}  // namespace tavix::daemon
