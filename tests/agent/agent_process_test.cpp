// An agent's process in a daemon that asked for short scheduler slices.
#include "agent/agent_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/sched_slice.h"
#include "base/scope_exit.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

long long sliceOf(pid_t pid) { return testsupport::SchedSliceNs("/proc/" + std::to_string(pid) + "/sched"); }

// The agent starts with the daemon's short slice, so that a busy machine does not hold
// its start, and is given the default once its start-up time has passed.
TEST(AgentProcessSliceTest, AnAgentKeepsTheShortSliceOnlyForItsStart) {
  const long long before = testsupport::SchedSliceNs("/proc/thread-self/sched");
  if (before < 0) GTEST_SKIP() << "this kernel shows no se.slice in /proc/thread-self/sched";
  ASSERT_TRUE(RequestProcessSlice(300us));
  ScopeExit forget([] { tavix::detail::ForgetProcessSlice(); });
  if (testsupport::SchedSliceNs("/proc/thread-self/sched") == before) GTEST_SKIP() << "this kernel takes no slice requests";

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

}  // namespace
}  // namespace tavix::agent
