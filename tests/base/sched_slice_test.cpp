#include "base/sched_slice.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/pooled_thread.h"
#include "base/process.h"
#include "base/scope_exit.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

// The "se.slice" of a /proc/.../sched text, in nanoseconds.
std::optional<long long> sliceIn(const std::string& sched) {
  const std::size_t at = sched.find("se.slice");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t colon = sched.find(':', at);
  if (colon == std::string::npos) return std::nullopt;
  return std::stoll(sched.substr(colon + 1));
}

std::optional<long long> threadSlice() {
  Result<std::string> text = ReadFile("/proc/thread-self/sched");
  return text ? sliceIn(*text) : std::nullopt;
}

std::optional<long long> processSlice(pid_t pid) {
  Result<std::string> text = ReadFile("/proc/" + std::to_string(pid) + "/sched");
  return text ? sliceIn(*text) : std::nullopt;
}

// Every thread of the process takes the slice (the caller, a thread it starts, a
// pooled worker that was parked before the request) and so does a process it starts,
// when it keeps it, until it is given the default back.
TEST(ProcessSliceTest, ThreadsAndChildrenTakeTheSliceUntilAChildIsGivenTheDefault) {
  const std::optional<long long> before = threadSlice();
  if (!before) GTEST_SKIP() << "this kernel shows no se.slice in /proc/thread-self/sched";
  { PooledThread warm([] {}); }  // leaves a worker parked
  ASSERT_TRUE(RequestProcessSlice(300us));
  ScopeExit forget([] { detail::ForgetProcessSlice(); });
  if (threadSlice() == before) GTEST_SKIP() << "this kernel takes no slice requests";
  EXPECT_EQ(threadSlice(), 300'000);
  EXPECT_TRUE(ProcessSliceRequested());

  std::optional<long long> pooled, started;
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
    EXPECT_EQ(processSlice(child->Pid()), keep ? std::optional<long long>(300'000) : before);
    GiveDefaultSlice(child->Pid());
    EXPECT_EQ(processSlice(child->Pid()), before);
  }

  detail::ForgetProcessSlice();
  EXPECT_FALSE(ProcessSliceRequested());
  EXPECT_EQ(threadSlice(), before);
  { PooledThread t([&] { pooled = threadSlice(); }); }
  EXPECT_EQ(pooled, before) << "a worker that took the slice gives it back at its next function";
}

}  // namespace
}  // namespace tavix
