/*
 * Checks how a context-bound sleep ends: by time passing or a wake-up, both without error, or by
 * cancellation, which gives ErrCanceled. A small in-memory queue stands in for the wake-up source
 * and reports when a receiver blocks. Helper threads wait for that report before they cancel or
 * send, so the event lands during the wait without timed delays.
 */
#include "daemon/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A minimal wake-up queue: Recv takes a waiting value or waits for one until the
// context ends; it tells the test when a receiver starts waiting.
class FakeWakeups {
 public:
  void Send(int v) {
    std::lock_guard lock(mu_);
    values_.push_back(v);
    cv_.notify_all();
  }

  std::optional<int> Recv(const Context& ctx) {
    // Registered before mu_ is taken because the callback locks it too; notifying under the lock
    // keeps the wake-up from slipping between the predicate check and the wait.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !values_.empty() || ctx.Done(); });
    waiting_ = false;
    // A queued value wins over an ended context.
    if (values_.empty()) return std::nullopt;
    int v = values_.front();
    values_.pop_front();
    return v;
  }

  // Needs an empty queue: with a value waiting, Recv sets and clears waiting_ under one hold of
  // the lock, and this would go on waiting.
  void AwaitReceiver() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> values_;
  bool waiting_ = false;
};

TEST(SleepTest, AnEndedContextEndsTheWaitAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  FakeWakeups wakeups;
  const auto start = Clock::now();
  EXPECT_EQ(sleepWithContext(ctx, 1h), ErrCanceled);
  EXPECT_EQ(sleepWithContextOrWakeup(ctx, 1h, &wakeups), ErrCanceled);
  EXPECT_EQ(sleepWithContextOrWakeup(ctx, 1h, nullptr), ErrCanceled);
  EXPECT_LT(Clock::now() - start, 60s);  // not the hour
}

TEST(SleepTest, CancellingDuringTheWaitReturnsTheContextError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeWakeups wakeups;
  std::jthread canceller([&, cancel = cancel] {
    wakeups.AwaitReceiver();
    cancel();
  });
  EXPECT_EQ(sleepWithContextOrWakeup(ctx, 1h, &wakeups), ErrCanceled);
}

TEST(SleepTest, TheTimePassingIsNoError) {
  FakeWakeups wakeups;
  EXPECT_FALSE(sleepWithContext(Context::Background(), 2ms));
  EXPECT_FALSE(sleepWithContextOrWakeup(Context::Background(), 2ms, &wakeups));
  EXPECT_FALSE(sleepWithContextOrWakeup(Context::Background(), 2ms, nullptr));
}

TEST(SleepTest, AWakeupEndsTheWaitAndIsTaken) {
  FakeWakeups wakeups;
  wakeups.Send(1);
  wakeups.Send(2);
  EXPECT_FALSE(sleepWithContextOrWakeup(Context::Background(), 1h, &wakeups));
  // Two sent, one taken: a wait uses up a single wake-up.
  EXPECT_EQ(wakeups.Pending(), 1u);

  FakeWakeups later;
  std::jthread sender([&] {
    later.AwaitReceiver();
    later.Send(3);
  });
  EXPECT_FALSE(sleepWithContextOrWakeup(Context::Background(), 1h, &later));
  EXPECT_EQ(later.Pending(), 0u);
}

}  // namespace
}  // namespace tavix::daemon
