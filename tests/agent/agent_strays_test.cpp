#include "agent/agent_strays.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

// A shell that prints the pid of a background child of its own and then becomes a
// sleep; the child runs `childCmd`.
Result<Subprocess> startShell(const std::vector<std::string>& env, const std::string& childCmd) {
  SubprocessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", childCmd + " & echo $!; exec sleep 30"};
  spec.env = env;
  spec.stdoutMode = Stdio::Pipe();
  spec.stderrMode = Stdio::Null();
  return Subprocess::Start(spec);
}

pid_t readPid(Subprocess& p) {
  std::string line;
  char c = 0;
  while (line.size() < 16) {
    auto n = p.ReadStdout(Context::Background(), &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return static_cast<pid_t>(std::stol(TrimSpace(line)));
}

// Whether `pid` runs now: it exists and is no zombie.
bool running(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The run's mark reaches a process that left the group (its own session) and its
// descendants, even those that dropped the mark; a process with another mark, or with
// the mark's name and a longer value, is left alone.
TEST(KillMarkedProcesses, EndsTheMarkedAndTheirDescendantsOnly) {
  const std::string mark = newAgentRunMark();
  ASSERT_TRUE(HasPrefix(mark, std::string(kAgentRunMarkName) + "=")) << mark;
  EXPECT_NE(newAgentRunMark(), mark);
  const std::string path = "PATH=/usr/bin:/bin";

  // Marked, in a session of its own, with a child whose environment is empty.
  auto marked = startShell({path, mark}, "setsid env -i sleep 30");
  ASSERT_TRUE(marked) << marked.error().Message();
  const pid_t unmarkedChild = readPid(*marked);
  auto other = startShell({path, std::string(kAgentRunMarkName) + "=another"}, "sleep 30");
  ASSERT_TRUE(other) << other.error().Message();
  const pid_t otherChild = readPid(*other);
  auto longer = startShell({path, mark + "0"}, "sleep 30");
  ASSERT_TRUE(longer) << longer.error().Message();
  const pid_t longerChild = readPid(*longer);

  EXPECT_EQ(killMarkedProcesses(mark), 2);
  auto st = marked->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->termSignal, SIGKILL);
  EXPECT_TRUE(testsupport::ProcessEnded(unmarkedChild));
  for (pid_t pid : {other->Pid(), otherChild, longer->Pid(), longerChild}) {
    EXPECT_TRUE(running(pid)) << pid;
  }
  EXPECT_EQ(killMarkedProcesses(""), 0);
}

// The start time of `pid` in clock ticks since boot, the 22nd field of its stat line.
std::uint64_t startedAt(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  std::vector<std::string> fields = Fields(stat->substr(stat->rfind(')') + 1));
  return fields.size() >= 20 ? std::stoull(fields[19]) : 0;
}

// Whether `pid` has become a `sleep` that shows `entry` in its environment, waiting up
// to ten seconds. A process in the middle of an exec shows no environment until its
// new image is set up, and a sweep passes over it then; the processes here exec (into
// sleep) after their pids are out, which a busy machine can take a while over.
bool settledSleep(pid_t pid, const std::string& entry) {
  const std::string dir = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 10000; ++i) {
    auto comm = ReadFile(dir + "/comm");
    auto env = ReadFile(dir + "/environ");
    if (comm && TrimSpace(*comm) == "sleep" && env) {
      for (std::string_view rest(*env); !rest.empty();) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        if (rest.substr(0, end) == entry) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A run's sweep passes over the processes started before the run: the clock read
// before a spawn is never later than the start the child shows, and a mark carried by
// a process older than the given start is left alone.
TEST(KillMarkedProcesses, PassesOverWhatStartedBeforeTheRun) {
  const std::string mark = newAgentRunMark();
  const std::uint64_t before = processStartClockNow();
  ASSERT_GT(before, 0u);
  auto marked = startShell({"PATH=/usr/bin:/bin", mark}, "setsid sleep 30");
  ASSERT_TRUE(marked) << marked.error().Message();
  const pid_t child = readPid(*marked);
  // Both exec again after the pid is out (sh into sleep, setsid into sleep).
  ASSERT_TRUE(settledSleep(marked->Pid(), mark));
  ASSERT_TRUE(settledSleep(child, mark));
  const std::uint64_t started = startedAt(marked->Pid());
  EXPECT_LE(before, started);
  EXPECT_LE(started, startedAt(child));

  EXPECT_EQ(killMarkedProcesses(mark, startedAt(child) + 1), 0);
  EXPECT_TRUE(running(marked->Pid()));
  EXPECT_TRUE(running(child));

  EXPECT_EQ(killMarkedProcesses(mark, before), 2);
  auto st = marked->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->termSignal, SIGKILL);
  EXPECT_TRUE(testsupport::ProcessEnded(child));
}

// The start times read ahead of every sweep are the ones a sweep reads itself: a
// marked process that was running when they were read is found by the run's sweep,
// and one started after them is too.
TEST(KillMarkedProcesses, FindsTheMarkedAfterTheStartTimesWereReadAhead) {
  const std::string mark = newAgentRunMark();
  const std::uint64_t before = processStartClockNow();
  auto early = startShell({"PATH=/usr/bin:/bin", mark}, "setsid sleep 30");
  ASSERT_TRUE(early) << early.error().Message();
  const pid_t earlyChild = readPid(*early);
  ASSERT_TRUE(settledSleep(early->Pid(), mark));
  ASSERT_TRUE(settledSleep(earlyChild, mark));
  primeProcessStartTimes();
  auto late = startShell({"PATH=/usr/bin:/bin", mark}, "sleep 30");
  ASSERT_TRUE(late) << late.error().Message();
  const pid_t lateChild = readPid(*late);
  ASSERT_TRUE(settledSleep(late->Pid(), mark));
  ASSERT_TRUE(settledSleep(lateChild, mark));

  EXPECT_EQ(killMarkedProcesses(mark, before), 4);
  for (Subprocess* p : {&*early, &*late}) {
    auto st = p->Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->termSignal, SIGKILL);
  }
  EXPECT_TRUE(testsupport::ProcessEnded(earlyChild));
  EXPECT_TRUE(testsupport::ProcessEnded(lateChild));
}

}  // namespace
}  // namespace tavix::agent
