// Signals between threads built on the bounded queues: a channel that is closed once
// to wake every waiter, a fan-out of coalescing wake-ups, and a rate-limited
// broadcaster. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/duration.h"
#include "base/queue.h"
#include "base/timefmt.h"

namespace tavix {

// A signal channel closed exactly once, which wakes every waiter then and later.
using SignalChannel = Queue<std::monostate>;

// Fan-out of "something changed": each subscriber has one pending slot, so any burst
// of notifications between two reads is one wake-up.
class SignalFanout {
 public:
  // The subscriber's signal and the function that unsubscribes it.
  std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> Subscribe();
  void notify();

 private:
  std::mutex mu;  // guards subscribers
  std::set<std::shared_ptr<WakeupSignal>> subscribers;
};

// Wakes every waiter at a broadcast, at most once per interval.
class SignalBroadcaster {
 public:
  explicit SignalBroadcaster(std::function<SysTime()> now = {},
                                Duration minBroadcastInterval = std::chrono::seconds(1));
  // The channel to wait on: it closes at the next broadcast. The first caller after
  // a broadcast gets an already closed channel, so a waiter that was between two
  // waits does not miss it.
  std::shared_ptr<SignalChannel> notify();
  // Closes the current channel and puts a fresh one in its place; false (and
  // nobody woken) within minBroadcastInterval of the previous broadcast.
  bool broadcast();

 private:
  std::mutex mu;  // guards everything below
  std::shared_ptr<SignalChannel> ch;
  bool pending = false;
  std::optional<SysTime> lastBroadcast;
  Duration minBroadcastInterval;
  std::function<SysTime()> now;
};

}  // namespace tavix
