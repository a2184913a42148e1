#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/daemon.h"
#include "daemon_test_access.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeClock;
using testsupport::TempHome;

DaemonDeps depsFor(const TempHome& home) {
  DaemonDeps deps;
  deps.env = home.env;
  return deps;
}

bool anyLineHas(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(DaemonNew, TraceStoreFollowsTheWorkspacesRoot) {
  TempHome home;
  {
    CapturedLog log;
    Config cfg;
    auto d = New(log.logger, cfg, depsFor(home));
    EXPECT_FALSE(DaemonTestAccess(*d).HasTraceStore());
    EXPECT_FALSE(anyLineHas(log.Lines(), "trace store disabled"));
  }
  {
    CapturedLog log;
    Config cfg;
    cfg.WorkspacesRoot = home.Join("ws");
    auto d = New(log.logger, cfg, depsFor(home));
    EXPECT_TRUE(DaemonTestAccess(*d).HasTraceStore());
    EXPECT_TRUE(std::filesystem::is_directory(home.Join("ws/.traces")));
  }
  {
    // A file where the root should be: the traces directory cannot be made.
    CapturedLog log;
    std::filesystem::create_directories(home.Join("blocked"));
    { std::FILE* f = std::fopen(home.Join("blocked/root").c_str(), "w"); std::fclose(f); }
    Config cfg;
    cfg.WorkspacesRoot = home.Join("blocked/root");
    auto d = New(log.logger, cfg, depsFor(home));
    EXPECT_FALSE(DaemonTestAccess(*d).HasTraceStore());
    EXPECT_TRUE(anyLineHas(log.Lines(), "WRN trace store disabled"));
  }
}

TEST(DaemonNew, AgentVersionsAndRuntimeIndex) {
  TempHome home;
  Config cfg;
  cfg.Agents = {{"claude", AgentEntry{"/bin/claude", "claude", ""}}};
  auto d = New(std::nullopt, cfg, depsFor(home));
  EXPECT_EQ(d->agentVersion("claude"), "");
  d->setAgentVersion("claude", "2.1.0");
  EXPECT_EQ(d->agentVersion("claude"), "2.1.0");
  ASSERT_EQ(d->agents()->size(), 1u);

  DaemonTestAccess(*d).Watch("w1", {{"r1", "Claude", "claude", "online", ""}, {"r2", "Codex", "codex", "online", ""}});
  DaemonTestAccess(*d).Watch("w2", {{"r3", "P", "claude", "online", "p1"}});
  auto ids = d->allRuntimeIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3"}));
  ASSERT_TRUE(d->findRuntime("r3"));
  EXPECT_EQ(d->findRuntime("r3")->ProfileID, "p1");
  EXPECT_FALSE(d->findRuntime("nope"));
}

TEST(RuntimeSetWatcher, BurstsCoalesceAndUnsubscribeStops) {
  runtimeSetWatcher w;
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

TEST(ReconcileBroadcaster, RateLimitedAndSeenByTheNextWaiter) {
  auto clock = std::make_shared<FakeClock>();
  reconcileBroadcaster r([clock] { return clock->Now(); });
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

TEST(ReconcileBroadcaster, WakesAWaitingThread) {
  reconcileBroadcaster r;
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
}  // namespace tavix::daemon
