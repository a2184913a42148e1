// An agent's process in a daemon that asked for short scheduler slices.
#include "agent/agent_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/sched_slice.h"
#include "base/scope_exit.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// Once the run is stopped no agent starts: the program is never run.
TEST(AgentProcessStart, AStoppedRunStartsNoAgent) {
  const std::string marker = ::testing::TempDir() + "agent-process-started-" + std::to_string(::getpid());
  agentProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo started > \"$0\"", marker};
  spec.env = {"PATH=/usr/bin:/bin"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto a = agentProcess::Start(ctx, spec);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), ErrCanceled)) << a.error().Message();
  EXPECT_EQ(a.error().Message(), "run stopped before its agent started: context canceled");
  EXPECT_FALSE(PathExists(marker));
}

long long sliceOf(pid_t pid) { return testsupport::SchedSliceNs("/proc/" + std::to_string(pid) + "/sched"); }

// In a process that asked for the short slice, as the daemon does; skipped where the
// kernel shows or takes no slice. `before` is the kernel's default.
class AgentProcessSliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before = testsupport::SchedSliceNs("/proc/thread-self/sched");
    if (before < 0) GTEST_SKIP() << "this kernel shows no se.slice in /proc/thread-self/sched";
    ASSERT_TRUE(RequestProcessSlice(kDaemonSlice));
    requested = true;
    if (testsupport::SchedSliceNs("/proc/thread-self/sched") == before) GTEST_SKIP() << "this kernel takes no slice requests";
  }
  void TearDown() override {
    if (requested) tavix::detail::ForgetProcessSlice();
  }

  long long before = -1;
  bool requested = false;
};

// The agent starts with the daemon's short slice, so that a busy machine does not hold
// its start, and is given the default once its start-up time has passed.
TEST_F(AgentProcessSliceTest, AnAgentKeepsTheShortSliceOnlyForItsStart) {
  agentProcessSpec starting;
  starting.program = "/bin/sleep";
  starting.args = {"30"};
  starting.startupSlice = 1h;
  agentProcessSpec started = starting;
  started.startupSlice = 20ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto a = agentProcess::Start(ctx, starting);
  auto b = agentProcess::Start(ctx, started);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  ScopeExit end([&, cancel = cancel] {
    cancel();
    (void)(*a)->Wait();
    (void)(*b)->Wait();
  });

  EXPECT_EQ(sliceOf((*a)->Pid()), 300'000);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sliceOf((*b)->Pid()) != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sliceOf((*b)->Pid()), before);
  EXPECT_EQ(sliceOf((*a)->Pid()), 300'000) << "the other agent is still in its start-up";
}

// What the agent starts in its start-up (a server it runs beside itself, say) is given
// the default with it.
TEST_F(AgentProcessSliceTest, WhatTheAgentStartedInItsStartIsGivenTheDefaultWithIt) {
  agentProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30 & wait"};
  spec.startupSlice = 300ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto a = agentProcess::Start(ctx, spec);
  ASSERT_TRUE(a) << a.error().Message();
  ScopeExit end([&, cancel = cancel] {
    cancel();
    (void)(*a)->Wait();
  });
  pid_t sleeper = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sleeper == 0 && std::chrono::steady_clock::now() < deadline) {
    if (const std::vector<pid_t> c = testsupport::ChildrenOf((*a)->Pid()); !c.empty()) sleeper = c.front();
    if (sleeper == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(sleeper, 0) << "the agent did not start its sleep";
  // Started after the hand-back (a slow machine), the sleep took the default from its
  // parent: then there is nothing more to see.
  if (sliceOf(sleeper) != 300'000) GTEST_SKIP() << "the sleep started after the agent's start-up";
  while ((sliceOf(sleeper) != before || sliceOf((*a)->Pid()) != before) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sliceOf((*a)->Pid()), before);
  EXPECT_EQ(sliceOf(sleeper), before);
}

}  // namespace
}  // namespace tavix::agent
