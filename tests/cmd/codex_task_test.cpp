// Claimed Codex tasks run by the built executable's daemon, with the scripted
// app-server stand-in first on PATH as `codex`.
#include <gtest/gtest.h>

#include "codex_task_fixture.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

// Each test runs one claimed task through the daemon of the built executable while a scripted
// `codex` answers its app-server requests. The script must be in place before runOne, which
// registers the runtime, queues the task, starts the daemon, waits for the given end route and
// stops it again. The assertions then compare two records: the calls the fake API received and the
// frames the scripted program read on stdin.
TEST_F(CodexTaskTest, ACodexTaskCompletesWithMessagesAndUsage) {
  codex.Script(
      "@expect initialize\n{\"id\":$ID,\"result\":{}}\n"
      "@expect thread/start\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"th-task\"}}}\n"
      "@expect turn/start\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
      "{\"method\":\"turn/started\",\"params\":{\"threadId\":\"th-task\",\"turn\":{\"id\":\"tu-1\"}}}\n"
      "{\"method\":\"item/completed\",\"params\":{\"threadId\":\"th-task\",\"item\":{\"type\":\"agentMessage\","
      "\"id\":\"m\",\"text\":\"Codex finished the task\"}}}\n"
      "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-task\",\"turn\":{\"id\":\"tu-1\",\"status\":"
      "\"completed\",\"usage\":{\"input_tokens\":70,\"output_tokens\":9}}}}\n@eof\n");
  runOne("t-cx", kComplete);
  EXPECT_TRUE(api.Calls(kFail).empty()) << (api.Calls(kFail).empty() ? "" : api.Calls(kFail)[0].Body().dump());
  DaemonCall done = onlyCall(kComplete, "t-cx");
  EXPECT_EQ(done.Body().value("output", ""), "Codex finished the task") << done.Body().dump() << daemonLog();
  // The session id is the thread id from the scripted thread/start reply.
  EXPECT_EQ(done.Body().value("session_id", ""), "th-task") << done.Body().dump();
  auto turns = framesOf("turn/start");
  // Exactly one turn is expected, so a prompt sent twice fails here.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(Contains(turns[0]["params"]["input"][0]["text"].get<std::string>(), "issue-t-cx"));
  EXPECT_EQ(framesOf("thread/start").at(0)["params"]["cwd"].get<std::string>().empty(), false);
  EXPECT_EQ(codex.Args(), (std::vector<std::string>{"app-server", "--listen", "stdio://"}));
  EXPECT_EQ(codex.EnvValue("TAVIX_TASK_ID"), "t-cx");
  ASSERT_FALSE(api.Calls(kUsage).empty()) << daemonLog();
  // The scripted 70 input tokens are looked for anywhere in the body, so this check does not pin
  // the field's name.
  EXPECT_TRUE(Contains(api.Calls(kUsage).at(0).Body().dump(), "70")) << api.Calls(kUsage).at(0).Body().dump();
  EXPECT_FALSE(api.Calls(kMessages).empty());
}

TEST_F(CodexTaskTest, AFailingProgramFailsItsTaskWithItsError) {
  codex.Script(
      "@expect initialize\n{\"id\":$ID,\"result\":{}}\n"
      "@expect thread/start\n{\"id\":$ID,\"error\":{\"code\":-32000,\"message\":\"model not available\"}}\n"
      "@stderr codex: giving up\n@eof\n");
  runOne("t-cf", kFail);
  DaemonCall failed = onlyCall(kFail, "t-cf");
  // The program's own message arrives behind the name of the request that failed.
  EXPECT_TRUE(Contains(failed.Body().dump(), "codex thread/start failed: thread/start: model not available"))
      << failed.Body().dump() << daemonLog();
  // A task ends once: a failure must not be followed by a completion.
  EXPECT_TRUE(api.Calls(kComplete).empty());
}

}  // namespace
}  // namespace tavix
