#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/pooled_thread.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

// Whether `done` comes to hold within 10 s; the workers park and retire on their own
// time, after join() has returned.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

bool waitForParked(std::size_t atLeast) {
  return eventually([&] { return PooledThread::Parked() >= atLeast; });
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

// The kernel's ids of the process's threads now.
std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(e.path().filename().string()));
  }
  return ids;
}

TEST(PooledThreadTest, AnEndedFunctionsThreadRunsTheNextOne) {
  // Threads of earlier tests in the same process may still be on their way into the
  // park, so its count proves nothing here: the next function must run on a thread
  // that exists already, a parked one, rather than on a new one.
  PooledThread([] {}).join();
  ASSERT_TRUE(waitForParked(1));
  const std::set<pid_t> existing = threadIds();
  pid_t second = 0;
  PooledThread([&] { second = gettid(); }).join();
  EXPECT_EQ(existing.count(second), 1u) << "it ran on a new thread";
  EXPECT_NE(second, gettid());
}

TEST(PooledThreadTest, ManyRunAtOnceNoMoreThanTheBoundParkAndTheRestEnd) {
  // A thread started first brings up whatever the runtime starts beside the first one
  // (a sanitizer's own thread). Threads of earlier tests still on their way into the
  // park or out of it count as the test's own, which only loosens the last check.
  PooledThread([] {}).join();
  ASSERT_TRUE(waitForParked(1));
  const std::size_t others = threadIds().size() - PooledThread::Parked();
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

  // Those past the bound retire in turn, each after the one before it: every one of
  // them ends, none waits on another for good.
  std::size_t left = 0, kept = 0;
  EXPECT_TRUE(eventually([&] {
    left = threadIds().size();
    kept = others + PooledThread::Parked();
    return left <= kept;
  })) << "threads past the bound did not end: "
      << left << " threads, " << kept << " expected at most";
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
