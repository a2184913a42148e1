/*
 * Wakes waiting threads in two ways. SignalFanout notifies a set of subscriber signals, while
 * SignalBroadcaster closes one shared channel and swaps in a fresh one. Each object guards its
 * state with its own mutex.
 */
#include "base/signals.h"

namespace tavix {

// ---------------------------------------------------------------------------
// SignalFanout

std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> SignalFanout::Subscribe() {
  auto sig = std::make_shared<WakeupSignal>();
  {
    std::lock_guard lk(mu);
    subscribers.insert(sig);
  }
  // The weak pointer keeps the returned function from holding the signal alive; a second call
  // erases nothing. The function uses `this`, so the fan-out must outlive its last call.
  std::weak_ptr<WakeupSignal> weak = sig;
  return {sig, [this, weak] {
            std::lock_guard lk(mu);
            if (auto s = weak.lock()) subscribers.erase(s);
          }};
}

void SignalFanout::notify() {
  std::lock_guard lk(mu);
  for (const auto& s : subscribers) s->Notify();
}

// ---------------------------------------------------------------------------
// SignalBroadcaster

SignalBroadcaster::SignalBroadcaster(std::function<SysTime()> nowFn, Duration interval)
    : ch(std::make_shared<SignalChannel>(1)), minBroadcastInterval(interval), now(std::move(nowFn)) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<SignalChannel> SignalBroadcaster::notify() {
  std::lock_guard lk(mu);
  if (pending) {
    pending = false;
    auto closed = std::make_shared<SignalChannel>(1);
    closed->Close();
    return closed;
  }
  return ch;
}

bool SignalBroadcaster::broadcast() {
  std::lock_guard lk(mu);
  const SysTime t = now();
  // A refused call leaves lastBroadcast alone, so repeated attempts do not prolong the interval.
  if (lastBroadcast && t - *lastBroadcast < minBroadcastInterval) return false;
  lastBroadcast = t;
  pending = true;
  ch->Close();
  ch = std::make_shared<SignalChannel>(1);
  return true;
}

}  // namespace tavix
