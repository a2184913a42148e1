// The built executable's daemon under the faults a user's machine brings: another
// local user tying up the control port, a daemon that does not answer, an outage of
// the server's messages route as a run ends, and an agent whose background child
// keeps its output open.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/as_nobody.h"
#include "cmd/daemon_task_fixture.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

// Another user of the machine holds 300 trace streams of the daemon open: the
// daemon's own command line and its agents still get through.
TEST_F(DaemonTaskBinaryTest, AnotherUserHoldingStreamsLeavesStatusStopAndCheckoutWorking) {
  const std::vector<std::string> nobody = asNobody();
  if (nobody.empty()) GTEST_SKIP() << "needs root and setpriv or runuser to act as another user";

  Ran started = startBackground();
  ASSERT_EQ(started.code, 0) << started.err;
  auto pid = daemon::readPIDFile(file("daemon.pid"));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(waitFor(kClaim));

  SubprocessSpec spec;
  spec.program = nobody[0];
  spec.args.assign(nobody.begin() + 1, nobody.end());
  spec.args.insert(spec.args.end(), {testsupport::FakeAgentBinary("stream-holder"), std::to_string(port), "300",
                                     "/traces/tasks/t-held/stream"});
  spec.stdinMode = Stdio::Pipe();
  spec.stdoutMode = Stdio::Pipe();
  spec.stderrMode = Stdio::Null();
  auto holder = Subprocess::Start(spec);
  ASSERT_TRUE(holder) << holder.error().Message();
  std::string said;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    char buf[256];
    while (!Contains(said, "\n")) {
      auto n = holder->ReadStdout(ctx, buf, sizeof buf);
      if (!n || *n == 0) break;
      said.append(buf, *n);
    }
    cancel();
  }
  ASSERT_TRUE(HasPrefix(said, "held ")) << said;

  // Each probe of status has a bound of its own (2 s), which one probe may miss on a
  // machine this busy; a server that the streams had filled would answer none of them.
  const std::string running = "running (pid " + std::to_string(*pid);
  Ran status;
  for (int i = 0; i < 5 && !Contains(status.out, running); ++i) status = run({"daemon", "status"});
  EXPECT_TRUE(Contains(status.out, running)) << status.out << status.err;

  claude.Script("@read\n" + initLine("sess-held") + "\n" + "@run " + std::string(TAVIX_BINARY) +
                " repo checkout " + remote + "\n" + textLine("Checked out") + "\n" +
                successLine("sess-held", "Checked out") + "\n@eof\n");
  api.QueueTasks({taskFor("t-held")});
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  EXPECT_EQ(claude.Record("run.status"), "exit 0\n") << claude.Record("run.out") << daemonLog();

  Ran stop = run({"daemon", "stop"});
  EXPECT_TRUE(Contains(stop.err, "Daemon stopped.\n")) << stop.err;
  EXPECT_TRUE(testsupport::ProcessEnded(*pid));
  holder->CloseStdin();
  (void)holder->Wait(Context::Background());
}

// A daemon of this instance that runs but does not answer is not reported as
// stopped or stopping: status says so, start refuses to run a second one beside it,
// and stop falls back to the signal of the verified process.
TEST_F(DaemonTaskBinaryTest, ADaemonThatDoesNotAnswerIsNeitherStoppedNorLeftRunning) {
  Ran started = startBackground();
  ASSERT_EQ(started.code, 0) << started.err;
  auto pid = daemon::readPIDFile(file("daemon.pid"));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(waitFor(kClaim));
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);

  Ran status = run({"daemon", "status"});
  EXPECT_EQ(status.out, "Daemon: running but not answering (pid " + std::to_string(*pid) + ")\n") << status.err;

  // A start beside it is refused as it is: running, not on its way out.
  Ran again = startBackground();
  EXPECT_NE(again.code, 0);
  EXPECT_TRUE(Contains(again.err, "daemon is running (pid " + std::to_string(*pid) +
                                      ") but does not answer on its local endpoint"))
      << again.err;
  EXPECT_FALSE(Contains(again.err, "still stopping")) << again.err;

  Ran stop = run({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_TRUE(Contains(stop.err, "does not answer on its local endpoint")) << stop.err;
  EXPECT_FALSE(Contains(stop.err, "is not running")) << stop.err;
  // The SIGTERM waits for the stopped process to go on; then it stops as asked.
  ASSERT_EQ(::kill(*pid, SIGCONT), 0);
  bool ended = false;
  for (int i = 0; i < 30 && !ended; ++i) {
    ended = testsupport::ProcessEnded(*pid);
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << daemonLog();
  EXPECT_FALSE(api.Calls(kDeregister).empty());
}

// The messages route is down as the run ends: the transcript waits the outage out, and
// the outcome goes to the server only after it.
TEST_F(DaemonTaskBinaryTest, AnOutageOfTheMessagesRouteAtTheEndLosesNoTranscript) {
  std::vector<Reply> outage(5, Reply::Status(503));
  outage.push_back(Reply::JSON(200, Json::object()));
  api.Script(kMessages, outage);
  claude.Script("@read\n" + initLine("sess-out") + "\n" + textLine("The last words") + "\n" +
                successLine("sess-out", "The last words") + "\n@eof\n");
  api.QueueTasks({taskFor("t-out")});
  startForeground();
  ASSERT_TRUE(api.WaitForCalls(kComplete, 1, 40s)) << daemonLog();
  agentPID();

  std::vector<DaemonCall> calls = api.Calls();
  std::size_t delivered = calls.size(), completed = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].route == kComplete && completed == calls.size()) completed = i;
  }
  std::size_t messagePosts = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].route != kMessages) continue;
    if (++messagePosts == outage.size()) delivered = i;
  }
  ASSERT_LT(delivered, calls.size()) << "the transcript never got through\n" << daemonLog();
  EXPECT_LT(delivered, completed) << "the outcome went out before the transcript";
  EXPECT_TRUE(Contains(calls[delivered].Body().dump(), "The last words")) << calls[delivered].Body().dump();
  EXPECT_FALSE(Contains(daemonLog(), "task messages lost")) << daemonLog();
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

// The agent printed its result and exited, but background children it started keep
// its output open, one in its group and one in a session of its own: the task
// completes with the agent's result, and both children end.
TEST_F(DaemonTaskBinaryTest, AFinishedAgentWhoseChildHoldsItsOutputCompletes) {
  claude.Script("@read\n" + initLine("sess-bg") + "\n@spawn-sleeper\n@spawn-holder\n" + textLine("Done it") + "\n" +
                successLine("sess-bg", "Done it") + "\n");
  api.QueueTasks({taskFor("t-bg")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  const pid_t agent = agentPID();
  EXPECT_EQ(onlyCall(kComplete, "t-bg").Body().value("output", ""), "Done it");
  EXPECT_TRUE(api.Calls(kFail).empty());
  const pid_t sleeper = static_cast<pid_t>(std::stol(TrimSpace(claude.Record("sleeper.pid"))));
  EXPECT_TRUE(testsupport::ProcessEnded(sleeper));
  EXPECT_TRUE(testsupport::LiveGroupMembers(agent).empty());
  const pid_t holder = static_cast<pid_t>(std::stol(TrimSpace(claude.Record("holder.pid"))));
  EXPECT_TRUE(testsupport::ProcessEnded(holder)) << "the child in a session of its own outlived the run";
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

}  // namespace
}  // namespace tavix
