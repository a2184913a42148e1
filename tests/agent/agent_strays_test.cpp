#include "agent/agent_strays.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace tavix::agent
