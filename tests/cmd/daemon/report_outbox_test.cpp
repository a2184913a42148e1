// What a task did reaches the server through the built executable's daemon even when
// the server fails as the task ends: the usage is retried before the completion, a
// cancel report at a stop is retried within the stop's grace, and the reports a
// daemon was still retrying when it died or stopped are delivered by the next start
// before it has the server recover the runtime's tasks.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "cmd/daemon_task_fixture.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

class ReportOutboxBinaryTest : public DaemonTaskBinaryTest {
 protected:
  // Kills the foreground daemon outright.
  void killForeground() {
    ASSERT_FALSE(foreground->Signal(SIGKILL));
    (void)foreground->Wait(Context::Background());
    foreground.reset();
  }

  // The first call of `route` for `task` among the calls from `from` on that carries
  // `text`, and the first recover-orphans call from there; calls.size() for none.
  std::pair<std::size_t, std::size_t> deliveredAndRecovered(std::size_t from,
                                                            std::string_view route,
                                                            const std::string& task,
                                                            const std::string& text) {
    const std::vector<DaemonCall> calls = api.Calls();
    std::size_t delivered = calls.size(), recovered = calls.size();
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].route == route && calls[i].Param("task") == task && delivered == calls.size() &&
          Contains(calls[i].Body().dump(), text)) {
        delivered = i;
      }
      if (calls[i].route == kRecover && recovered == calls.size()) recovered = i;
    }
    return {delivered, recovered};
  }

  // Starts the daemon again with `route` answering and checks that the report of
  // `task` carrying `text` reached the server before the start's recover-orphans.
  void expectDeliveredByTheNextStartFirst(std::string_view route, const std::string& task,
                                          const std::string& text) {
    api.Script(route, Reply::JSON(200, Json::object()));
    const std::size_t from = api.Calls().size();
    const std::size_t recovers = api.Calls(kRecover).size();
    startForeground();
    ASSERT_TRUE(waitFor(kRecover, recovers + 1));
    auto [delivered, recovered] = deliveredAndRecovered(from, route, task, text);
    EXPECT_LT(delivered, api.Calls().size()) << route << " of " << task << " never arrived\n"
                                             << daemonLog();
    EXPECT_LT(delivered, recovered) << "the server recovered the task before it heard its report";
    std::optional<ExitStatus> st = stopForeground();
    ASSERT_TRUE(st);
    foreground.reset();
  }
};

// A daemon killed while it retries the last messages or the completion of a finished
// task: the next start delivers them before the recovery could fail the task.
TEST_F(ReportOutboxBinaryTest,
       ReportsBeingRetriedWhenTheDaemonDiesAreDeliveredByTheNextStartFirst) {
  struct Case {
    const char* name;
    std::string task;
    std::string_view route;
    std::string text;
  };
  const Case cases[] = {
      {"the last messages", "t-words", kMessages, "The last words"},
      {"the completion", "t-done", kComplete, "All done here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.Script(c.route, Reply::Status(503));
    claude.ClearRecords();
    claude.Script("@read\n" + initLine("sess-" + c.task) + "\n" + textLine("The last words") +
                  "\n" + successLine("sess-" + c.task, "All done here") + "\n@eof\n");
    const std::size_t posted = api.Calls(kMessages).size();
    api.QueueTasks({taskFor(c.task)});
    startForeground();
    ASSERT_TRUE(waitFor(kMessages, posted + 1));
    const pid_t agent = agentPID();
    ASSERT_GT(agent, 0);
    ScopeExit dropTempDir(removeTaskTempDir(claude.EnvValue("TMPDIR")));
    ASSERT_TRUE(testsupport::ProcessEnded(agent));
    // The agent is done: the report is in its retries (the last batch's back-off, or
    // the completion's 4 s wait) when the daemon dies.
    const std::size_t failed = api.Calls(c.route).size();
    ASSERT_TRUE(api.WaitForCalls(c.route, failed + 2, kStep)) << daemonLog();
    killForeground();
    expectDeliveredByTheNextStartFirst(c.route, c.task, c.text);
  }
}

// The completion route still fails when the daemon starts again: the runtime's
// recovery of orphaned tasks waits until the kept completion went through, or the
// server would fail the finished task first.
TEST_F(ReportOutboxBinaryTest, TheRecoveryOfOrphansWaitsForAnOutcomeTheServerStillRefuses) {
  api.Script(kComplete, Reply::Status(503));
  claude.Script("@read\n" + initLine("sess-late") + "\n" + successLine("sess-late", "Done at last") + "\n@eof\n");
  api.QueueTasks({taskFor("t-late")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete, 2));
  agentPID();
  ScopeExit dropTempDir(removeTaskTempDir(claude.EnvValue("TMPDIR")));
  killForeground();

  api.Script(kComplete, {Reply::Status(503), Reply::Status(503), Reply::JSON(200, Json::object())});
  const std::size_t from = api.Calls().size();
  const std::size_t recovers = api.Calls(kRecover).size();
  startForeground();
  ASSERT_TRUE(waitFor(kRecover, recovers + 1));
  const std::vector<DaemonCall> calls = api.Calls();
  std::size_t completions = 0, taken = calls.size(), recovered = calls.size();
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].route == kComplete && calls[i].Param("task") == "t-late" && ++completions == 3) taken = i;
    if (calls[i].route == kRecover && recovered == calls.size()) recovered = i;
  }
  ASSERT_LT(taken, calls.size()) << "the kept completion was not taken\n" << daemonLog();
  EXPECT_LT(taken, recovered) << "the server recovered the task while its completion was still kept";
  EXPECT_TRUE(Contains(calls[taken].Body().dump(), "Done at last")) << calls[taken].Body().dump();
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

// The usage post meets a failure: it is retried, and the server hears it before the
// completion.
TEST_F(ReportOutboxBinaryTest, UsageThatFailsOnceIsRetriedBeforeTheCompletion) {
  api.Script(kUsage, {Reply::Status(503), Reply::JSON(200, Json::object())});
  claude.Script("@read\n" + initLine("sess-u") + "\n" + successLine("sess-u", "Counted") +
                "\n@eof\n");
  api.QueueTasks({taskFor("t-usage")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  const std::vector<DaemonCall> calls = api.Calls();
  std::size_t usagePosts = 0, delivered = calls.size(), completed = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].route == kUsage && ++usagePosts == 2) delivered = i;
    if (calls[i].route == kComplete && completed == calls.size()) completed = i;
  }
  ASSERT_LT(delivered, calls.size()) << "the usage was not tried again\n" << daemonLog();
  EXPECT_LT(delivered, completed);
  EXPECT_TRUE(Contains(calls[delivered].Body().dump(), R"("input_tokens":12)"))
      << calls[delivered].Body().dump();
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

// A stop interrupts a running task: its cancel report is retried within the stop's
// grace, and what the grace could not deliver goes out at the next start, first.
TEST_F(ReportOutboxBinaryTest, ACancelReportAtAStopIsRetriedAndWhatIsLeftGoesAtTheNextStart) {
  struct Case {
    const char* name;
    std::string task;
    std::vector<Reply> cancelReplies;
    bool deliveredByTheStop;
  };
  const Case cases[] = {
      {"the server back within the grace",
       "t-stop1",
       {Reply::Status(503), Reply::JSON(200, Json::object())},
       true},
      {"the server down all through the grace", "t-stop2", {Reply::Status(503)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.Script(kCancel, c.cancelReplies);
    claude.ClearRecords();
    claude.Script("@read\n" + initLine("sess-" + c.task) + "\n" + textLine("Working on it") +
                  "\n@hang\n");
    const std::size_t posted = api.Calls(kMessages).size();
    api.QueueTasks({taskFor(c.task)});
    startForeground();
    ASSERT_TRUE(waitFor(kMessages, posted + 1));
    agentPID();
    const std::size_t cancels = api.Calls(kCancel).size();
    std::optional<ExitStatus> st = stopForeground(40s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->String();
    foreground.reset();
    ASSERT_GE(api.Calls(kCancel).size(), cancels + 2) << "the cancel report was not retried\n"
                                                      << daemonLog();
    if (c.deliveredByTheStop) continue;
    expectDeliveredByTheNextStartFirst(kCancel, c.task, "work_dir");
  }
}

}  // namespace
}  // namespace tavix
