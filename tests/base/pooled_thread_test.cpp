#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/pooled_thread.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

// Parking happens after join() has returned, on the worker's own time.
bool waitForParked(std::size_t atLeast) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (PooledThread::Parked() < atLeast) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(PooledThreadTest, JoinReturnsAfterTheFunctionAndWhatItCapturedAreGone) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> seen = held;
  std::atomic<bool> ran{false};
  PooledThread t([held = std::move(held), &ran] {
    std::this_thread::sleep_for(20ms);  // join must wait for this, not race it
    ran = true;
  });
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(seen.expired());
  EXPECT_FALSE(t.joinable());
  t.join();  // nothing left to wait for

  // A move-only capture is accepted, as by std::jthread.
  auto owned = std::make_unique<int>(7);
  int got = 0;
  PooledThread([owned = std::move(owned), &got] { got = *owned; }).join();
  EXPECT_EQ(got, 7);
}

TEST(PooledThreadTest, AnEndedFunctionsThreadRunsTheNextOne) {
  std::thread::id first, second;
  PooledThread([&] { first = std::this_thread::get_id(); }).join();
  ASSERT_TRUE(waitForParked(1));
  const std::size_t parked = PooledThread::Parked();
  std::size_t parkedDuring = 0;
  PooledThread([&] {
    second = std::this_thread::get_id();
    parkedDuring = PooledThread::Parked();
  }).join();
  EXPECT_LT(parkedDuring, parked);  // it took a parked thread rather than a new one
  if (parked == 1) {
    EXPECT_EQ(second, first);  // the only parked thread
  }
  EXPECT_NE(second, std::this_thread::get_id());
}

TEST(PooledThreadTest, ManyRunAtOnceAndNoMoreThanTheBoundPark) {
  // Functions that wait for one another: a pool that ran fewer at once would hang.
  constexpr int kAtOnce = static_cast<int>(PooledThread::kMaxParked) + 16;
  std::barrier all(kAtOnce);
  std::atomic<int> passed{0};
  {
    std::vector<PooledThread> threads;
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&] {
        all.arrive_and_wait();
        passed.fetch_add(1);
      });
    }
  }  // the destructors join
  EXPECT_EQ(passed.load(), kAtOnce);
  ASSERT_TRUE(waitForParked(PooledThread::kMaxParked));
  EXPECT_LE(PooledThread::Parked(), PooledThread::kMaxParked);
}

TEST(PooledThreadTest, AMoveAssignmentJoinsWhatTheTargetRanFirst) {
  std::atomic<bool> firstDone{false};
  PooledThread t([&] {
    std::this_thread::sleep_for(20ms);
    firstDone = true;
  });
  std::atomic<bool> secondRan{false};
  t = PooledThread([&] { secondRan = true; });  // starts before the assignment, as with std::jthread
  EXPECT_TRUE(firstDone);  // joined before it was replaced
  t.join();
  EXPECT_TRUE(secondRan);

  PooledThread moved(std::move(t));
  EXPECT_FALSE(moved.joinable());
}

}  // namespace
}  // namespace tavix
