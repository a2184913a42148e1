// Children started in a session of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process.h"
#include "base/strings.h"
#include "support/processes.h"

namespace tavix {
namespace {

TEST(ProcessSessionTest, ANewSessionLeadsItsOwnSessionWithoutTheTerminal) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // The session id and process group of the shell itself, then whether it can open a
  // controlling terminal.
  spec.args = {"-c", "set -- $(cat /proc/$$/stat); echo $1 $5 $6; if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo notty; fi"};
  spec.newSession = true;
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().Message();
  auto fields = Fields(r->out);
  ASSERT_EQ(fields.size(), 4u) << r->out;
  EXPECT_EQ(fields[1], fields[0]) << "group leader";
  EXPECT_EQ(fields[2], fields[0]) << "session leader";
  EXPECT_NE(fields[2], std::to_string(::getsid(0)));
  EXPECT_EQ(fields[3], "notty");
}

TEST(ProcessSessionTest, ATimedOutSessionIsKilledWithItsJobs) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // A job in the background that would outlive the shell if only the shell were killed.
  spec.args = {"-c", "sleep 30 & echo $!; wait"};
  spec.newSession = true;
  spec.timeout = std::chrono::milliseconds(200);
  spec.killGrace = Duration::zero();
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(r);
  const auto* pe = As<ProcessError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_TRUE(pe->Partial().timedOut);
  const pid_t job = static_cast<pid_t>(std::stol(TrimSpace(pe->Partial().out)));
  // The job was killed with the group: gone, or a zombie until init reaps it.
  EXPECT_TRUE(testsupport::ProcessEnded(job)) << "the background job still runs";
}

}  // namespace
}  // namespace tavix
