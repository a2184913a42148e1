// A claimed task run end to end by the daemon's own task runner: the fake server hands
// out the task, the replaying stand-in of the Claude program does the work, and the
// outcome, transcript and usage come back to the server.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "claim_fixture.h"
#include "support/replay_agent.h"

namespace tavix::daemon::claimtest {
namespace {

using namespace std::chrono_literals;

// The {task} part stands for any task id, so a lookup by this key finds the calls of all tasks;
// the actual id is read with Param("task").
constexpr std::string_view kComplete = "POST /api/daemon/tasks/{task}/complete";
constexpr std::string_view kFail = "POST /api/daemon/tasks/{task}/fail";

// Wires the daemon to the replayed agent. Members are built in declaration order: agentHome, then
// claude, then the fixture, whose configuration callback already needs claude.Path().
class TaskRunE2E : public ::testing::Test {
 protected:
  TaskRunE2E()
      : fixture(1, [this](Config& cfg) { cfg.Agents = {{"claude", AgentEntry{claude.Path(), "claude", "sonnet"}}}; }) {
    // Installs a runner that forwards to the daemon's own runTask, so the tests go through the
    // real run. It captures a plain pointer because the daemon itself holds the runner; owning the
    // daemon from there would make a cycle.
    fixture.daemon->claims().setTaskRunner(std::make_shared<taskRunnerFunc>(
        [d = fixture.daemon.get()](const Context& ctx, const TaskPtr& task, const std::string& provider, int slot,
                                   const Logger& log) { return d->taskRunnerComponent().runTask(ctx, task, provider, slot, log); }));
  }

  Json TaskFor(const std::string& id) {
    Json t = taskJSON(id);
    t["auth_token"] = "tvt_task-secret";
    t["agent"] = Json{{"id", "ag-1"}, {"name", "Ada"}, {"custom_env", claude.Env()}};
    return t;
  }

  TempHome agentHome;
  testsupport::ReplayAgent claude{agentHome, "claude"};
  ClaimFixture fixture;
};

TEST_F(TaskRunE2E, AClaimedTaskRunsTheAgentAndCompletesWithItsOutput) {
  // The text "Done it" should come back as the output, and the model name m1 under modelUsage is
  // what the usage check looks for.
  claude.Script(
      "@read\n"
      R"({"type":"system","subtype":"init","session_id":"sess-e2e","model":"m1"})" "\n"
      R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":"Done it"}]}})" "\n"
      R"({"type":"result","subtype":"success","session_id":"sess-e2e","result":"Done it","is_error":false,"modelUsage":{"m1":{"inputTokens":12,"outputTokens":3}}})" "\n"
      "@eof\n");
  fixture.api.QueueTasks({TaskFor("t-e2e")});
  fixture.Start();
  ASSERT_TRUE(fixture.AdvanceUntil(kComplete, 1, 1s)) << ::testing::PrintToString(fixture.log.Lines());
  // Stopping first means that the recorded calls no longer change while they are read.
  fixture.Stop();

  const DaemonCall done = fixture.api.Calls(kComplete).at(0);
  EXPECT_EQ(done.Param("task"), "t-e2e");
  EXPECT_EQ(done.Body().value("output", ""), "Done it") << done.Body().dump();
  EXPECT_FALSE(fixture.api.Calls("POST /api/daemon/tasks/{task}/messages").empty());
  // Has to be an ASSERT, since the next line reads element 0.
  ASSERT_FALSE(fixture.api.Calls("POST /api/daemon/tasks/{task}/usage").empty());
  EXPECT_NE(fixture.api.Calls("POST /api/daemon/tasks/{task}/usage")[0].Body().dump().find("m1"), std::string::npos);
  // The agent ran in the prepared work directory with the task's token and prompt.
  EXPECT_EQ(claude.EnvValue("TAVIX_TOKEN"), "tvt_task-secret");
  EXPECT_FALSE(claude.StdinLines().empty());
  // The work directory outlives the run, so its path can be taken from the completion call and
  // looked into afterwards.
  const std::string workDir = done.Body().value("work_dir", "");
  ASSERT_FALSE(workDir.empty()) << done.Body().dump();
  EXPECT_TRUE(PathExists(JoinPath(workDir, "CLAUDE.md")));
  // The run's private temporary directory went with the run.
  const std::string tmp = claude.EnvValue("TMPDIR");
  // Without this check a missing TMPDIR would go unnoticed: no path named "<unset>" exists, so the
  // next check would pass for nothing.
  ASSERT_NE(tmp, "<unset>");
  EXPECT_FALSE(PathExists(tmp)) << tmp;
}

TEST_F(TaskRunE2E, AFailingAgentFailsTheTaskWithItsError) {
  // The agent fails in two ways at once, with an error result and with exit status 1. The server
  // should be told the result's text.
  claude.Script(
      "@read\n"
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"model exploded"})" "\n"
      "@exit 1\n");
  fixture.api.QueueTasks({TaskFor("t-bad")});
  fixture.Start();
  ASSERT_TRUE(fixture.AdvanceUntil(kFail, 1, 1s)) << ::testing::PrintToString(fixture.log.Lines());
  fixture.Stop();
  const DaemonCall failed = fixture.api.Calls(kFail).at(0);
  EXPECT_NE(failed.Body().dump().find("model exploded"), std::string::npos) << failed.Body().dump();
  // Checked after Stop, so no late completion can slip in behind the failure.
  EXPECT_TRUE(fixture.api.Calls(kComplete).empty());
}

}  // namespace
}  // namespace tavix::daemon::claimtest
