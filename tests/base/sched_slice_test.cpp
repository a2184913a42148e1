#include "base/sched_slice.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "base/pooled_thread.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "support/processes.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

long long threadSlice() { return testsupport::SchedSliceNs("/proc/thread-self/sched"); }

long long processSlice(pid_t pid) { return testsupport::SchedSliceNs("/proc/" + std::to_string(pid) + "/sched"); }

// Every thread of the process takes the slice (the caller, a thread it starts, a
// pooled worker that was parked before the request) and so does a process it starts,
// when it keeps it, until it is given the default back.
TEST(ProcessSliceTest, ThreadsAndChildrenTakeTheSliceUntilAChildIsGivenTheDefault) {
  const long long before = threadSlice();
  if (before < 0) GTEST_SKIP() << "this kernel shows no se.slice in /proc/thread-self/sched";
  { PooledThread warm([] {}); }  // leaves a worker parked
  ASSERT_TRUE(RequestProcessSlice(300us));
  ScopeExit forget([] { detail::ForgetProcessSlice(); });
  if (threadSlice() == before) GTEST_SKIP() << "this kernel takes no slice requests";
  EXPECT_EQ(threadSlice(), 300'000);
  EXPECT_TRUE(ProcessSliceRequested());

  long long pooled = 0, started = 0;
  { PooledThread t([&] { pooled = threadSlice(); }); }
  std::thread([&] { started = threadSlice(); }).join();
  EXPECT_EQ(pooled, 300'000);
  EXPECT_EQ(started, 300'000);

  // A child that keeps the slice has it until it is given the default; any other is
  // given the default as it starts.
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    SubprocessSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    spec.keepSlice = keep;
    Result<Subprocess> child = Subprocess::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    ScopeExit end([&] {
      (void)child->SignalGroup(SIGKILL);
      (void)child->Wait(Context::Background());
    });
    EXPECT_EQ(processSlice(child->Pid()), keep ? 300'000 : before);
    GiveDefaultSlice(child->Pid());
    EXPECT_EQ(processSlice(child->Pid()), before);
  }

  detail::ForgetProcessSlice();
  EXPECT_FALSE(ProcessSliceRequested());
  EXPECT_EQ(threadSlice(), before);
  { PooledThread t([&] { pooled = threadSlice(); }); }
  EXPECT_EQ(pooled, before) << "a worker that took the slice gives it back at its next function";
}

// What a child started while it had the slice (a grandchild among them) is given the
// default with it by the tree's hand-back; the hand-back of the child alone leaves it.
TEST(ProcessSliceTest, TheTreesHandBackReachesWhatTheChildStarted) {
  const long long before = threadSlice();
  if (before < 0) GTEST_SKIP() << "this kernel shows no se.slice in /proc/thread-self/sched";
  ASSERT_TRUE(RequestProcessSlice(300us));
  ScopeExit forget([] { detail::ForgetProcessSlice(); });
  if (threadSlice() == before) GTEST_SKIP() << "this kernel takes no slice requests";

  SubprocessSpec spec;
  spec.program = "/bin/sh";
  // A sleep of its own and a subshell with one: a child and a grandchild.
  spec.args = {"-c", "sleep 30 & (sleep 30 & wait) & wait"};
  spec.keepSlice = true;
  Result<Subprocess> child = Subprocess::Start(spec);
  ASSERT_TRUE(child) << child.error().Message();
  ScopeExit end([&] {
    (void)child->SignalGroup(SIGKILL);
    (void)child->Wait(Context::Background());
  });
  // The whole tree: the shell's two children, and the subshell's sleep.
  std::vector<pid_t> tree;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    tree = testsupport::ChildrenOf(child->Pid());
    if (tree.size() == 2) {
      for (pid_t c : testsupport::ChildrenOf(tree[0])) tree.push_back(c);
      for (pid_t c : testsupport::ChildrenOf(tree[1])) tree.push_back(c);
    }
    if (tree.size() == 3 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(tree.size(), 3u) << "the shell did not start its sleeps";
  for (pid_t p : tree) EXPECT_EQ(processSlice(p), 300'000) << p;

  GiveDefaultSlice(child->Pid());
  EXPECT_EQ(processSlice(child->Pid()), before);
  for (pid_t p : tree) EXPECT_EQ(processSlice(p), 300'000) << p << ": the child's hand-back reached it";

  GiveDefaultSliceToTree(child->Pid());
  for (pid_t p : tree) EXPECT_EQ(processSlice(p), before) << p;
}

}  // namespace
}  // namespace tavix
