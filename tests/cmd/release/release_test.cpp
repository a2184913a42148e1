// `tavix logs ...` and `tavix release ...` as an agent inside a task types them.
#include <gmock/gmock.h>

#include "cmd/server_command.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testing::ServerCommandTest;
using testsupport::Reply;

class ReleaseCommandTest : public ServerCommandTest {
 protected:
  // Passed as the environment of each command that should run inside a task. Leaving the argument
  // out of a tavix() call runs the command as if outside one.
  const std::vector<std::string> agent = {"TAVIX_AGENT_ID=agent-1", "TAVIX_TASK_ID=task-1", "TAVIX_TOKEN=tvt_task"};
};

TEST_F(ReleaseCommandTest, FlagsReachTheRequests) {
  server.On("POST", "/api/capabilities/pam-ops/agent/release/execute", Reply::JSON(200, {{"execution_id", "ex"}}));
  // Asks for a table, yet the expected output is the indented JSON of the reply. The parameter 1.0
  // must reach the body as 1.0 and not as 1.
  auto r = tavix({"release", "execute", "--repository", "r", "--environment", "prod", "--branch", "main", "--commit",
                  std::string(40, 'a'), "--reason", "why", "--parameters-json", "{\"n\":1.0}", "--idempotency-key",
                  "k", "--output", "table"},
                 agent);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"execution_id\": \"ex\"\n}\n");
  auto req = server.Requests().back();
  EXPECT_EQ(req.Header("Idempotency-Key"), "k");
  // The task ID comes from TAVIX_TASK_ID in the environment; no flag sets it.
  EXPECT_EQ(req.Header("X-Task-ID"), "task-1");
  EXPECT_THAT(req.body, HasSubstr(R"("parameters":{"n":1.0},"reason":"why"})"));

  server.On("POST", "/api/capabilities/pam-ops/agent/logs/query", Reply::JSON(200, {{"ok", true}}));
  r = tavix({"logs", "query", "--start-time", "1", "--end-time", "2", "--limit", "5", "--reason", "r", "--keywords",
             "k", "--resource-id", "res"},
            agent);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(server.Requests().back().body, HasSubstr(R"("resource_id":"res","start_time":1,"end_time":2,"keywords":"k","limit":5)"));
}

TEST_F(ReleaseCommandTest, ChecksAndExitCodes) {
  // A wrong argument count gives the "Error:" prefix and a blank line with more text after it, so
  // only the start is compared. The failure from the run below is one bare line and is compared
  // whole.
  auto r = tavix({"release", "status"}, agent);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: accepts 1 arg, received 0\n\n"));
  // No agent environment is passed, so the task check answers before the missing times are
  // noticed.
  r = tavix({"logs", "plan", "--reason", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "logs commands require an active Tavix Agent task\n");
  server.On("GET", "/api/capabilities/pam-ops/agent/executions/ex-9", Reply::JSON(403, {{"error", "not yours"}}));
  r = tavix({"logs", "status", "ex-9"}, agent);
  // A 403 from the server becomes exit code 3, apart from the general 1 above.
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(tavix({}).out, HasSubstr("  release:"));
}

}  // namespace
}  // namespace tavix::cmd
