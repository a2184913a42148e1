#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/owned_threads.h"
#include "base/signals.h"
#include "base/sync.h"
#include "support/fake_clock.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

TEST(SignalFanout, BurstsCoalesceAndUnsubscribeStops) {
  SignalFanout w;
  w.notify();  // nobody listens: nothing to keep
  auto [a, unsubA] = w.Subscribe();
  auto [b, unsubB] = w.Subscribe();
  EXPECT_FALSE(a->Pending());
  w.notify();
  w.notify();
  EXPECT_TRUE(a->TryConsume());
  EXPECT_FALSE(a->TryConsume());  // two notifications, one pending signal
  EXPECT_TRUE(b->TryConsume());
  unsubA();
  w.notify();
  EXPECT_FALSE(a->Pending());
  EXPECT_TRUE(b->Pending());
  unsubB();
}

TEST(SignalBroadcaster, RateLimitedAndSeenByTheNextWaiter) {
  auto clock = std::make_shared<FakeClock>();
  SignalBroadcaster r([clock] { return clock->Now(); });
  auto before = r.notify();
  EXPECT_FALSE(before->Closed());
  EXPECT_TRUE(r.broadcast());
  EXPECT_TRUE(before->Closed());  // a waiter armed before the broadcast wakes

  // The first waiter arming after the broadcast sees it; the next gets the open one.
  EXPECT_TRUE(r.notify()->Closed());
  auto fresh = r.notify();
  EXPECT_FALSE(fresh->Closed());

  clock->Advance(500ms);
  EXPECT_FALSE(r.broadcast());
  EXPECT_FALSE(fresh->Closed());
  clock->Advance(500ms);
  EXPECT_TRUE(r.broadcast());
  EXPECT_TRUE(fresh->Closed());
}

TEST(SignalBroadcaster, WakesAWaitingThread) {
  SignalBroadcaster r;
  auto ch = r.notify();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    auto res = Select(Context::Background(), {ch->DiscardCase()});
    woke = res.has_value();
  });
  EXPECT_TRUE(r.broadcast());
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(SingleFlight, ConcurrentCallersShareOneExecution) {
  SingleFlight<int> group;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> callers;
  std::vector<int> results(4, 0);
  std::atomic<int> started{0};
  callers.emplace_back([&] {
    results[0] = group.Do("k", [&] {
      started = 1;
      while (!release) std::this_thread::yield();
      return ++runs;
    });
  });
  while (started == 0) std::this_thread::yield();
  for (int i = 1; i < 4; ++i)
    callers.emplace_back([&, i] { results[i] = group.Do("k", [&] { return ++runs + 100; }); });
  release = true;
  for (auto& t : callers) t.join();
  // Followers that arrived while the first ran got its value; a late one may run anew.
  EXPECT_EQ(results[0], 1);
  for (int r : results) EXPECT_TRUE(r == 1 || r > 100);
  EXPECT_EQ(group.Do("k", [] { return 7; }), 7);  // a finished call is not cached
}

TEST(OwnedThreads, ReportsLateThreadsByNameAndJoinsThemLater) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    OwnedThreads threads;
    threads.Start("quick", [] {});
    threads.Start("stubborn", [c = ctx] { c.Wait(); });
    EXPECT_EQ(threads.JoinWithin(50ms), (std::vector<std::string>{"stubborn"}));
    EXPECT_EQ(threads.Running(), 1u);
    cancel();
  }  // the destructor joins the late one
  SUCCEED();
}

TEST(OwnedThreads, QuickTasksStartedFromManyThreadsAtOnceAllRunAndAreJoined) {
  // Most of these end before their Start has stored the thread's handle; none may be
  // lost, reaped without its handle, or reported late.
  OwnedThreads threads(2);
  std::atomic<int> ran{0};
  constexpr int kStarters = 8, kEach = 50;
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) threads.Start("quick", [&] { ran.fetch_add(1); });
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_TRUE(threads.JoinWithin(10s).empty());
  EXPECT_EQ(ran.load(), kStarters * kEach);
  EXPECT_EQ(threads.Running(), 0u);
}

std::string threadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Waits, within ten seconds, until no thread of `threads` runs a task.
bool settles(const OwnedThreads& threads) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (threads.Running() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(OwnedThreads, AnIdleThreadTakesTheNextTaskUnderItsNameUntilTheOwnerJoins) {
  struct seen {
    std::thread::id id;
    std::string name;
  };
  auto record = [](std::promise<seen>& p) { p.set_value({std::this_thread::get_id(), threadName()}); };
  OwnedThreads threads(1);
  threads.Prestart(3);  // no more than one waits
  EXPECT_EQ(threads.Running(), 0u);

  std::promise<seen> first, second, third;
  threads.Start("first task", [&] { record(first); });
  const seen a = first.get_future().get();
  EXPECT_EQ(a.name, "first task");
  ASSERT_TRUE(settles(threads));
  threads.Start("second task", [&] { record(second); });
  const seen b = second.get_future().get();
  EXPECT_EQ(b.name, "second task");
  EXPECT_EQ(b.id, a.id) << "the waiting thread took the task";

  // Two at once: the second gets a thread of its own; only one of them idles after.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<seen> heldA, heldB;
  threads.Start("held a", [&, go] { record(heldA); go.wait(); });
  threads.Start("held b", [&, go] { record(heldB); go.wait(); });
  EXPECT_NE(heldA.get_future().get().id, heldB.get_future().get().id);
  EXPECT_EQ(threads.Running(), 2u);
  release.set_value();
  ASSERT_TRUE(settles(threads));

  // Once the owner joined, nothing waits any more: a later task ends with its thread.
  EXPECT_TRUE(threads.JoinWithin(10s).empty());
  threads.Start("after the join", [&] { record(third); });
  EXPECT_EQ(third.get_future().get().name, "after the join");
  EXPECT_TRUE(threads.JoinWithin(10s).empty());
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(WaitGroup, WaitEndsAtZeroOrWithTheContext) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  std::thread t([&] {
    wg.Done();
    wg.Done();
  });
  EXPECT_TRUE(wg.Wait(Context::Background()));
  t.join();
  wg.Add();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(wg.Wait(ctx));
  cancel();
  wg.Done();
}

}  // namespace
}  // namespace tavix
