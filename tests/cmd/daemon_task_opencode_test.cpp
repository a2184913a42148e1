// Claimed tasks of the OpenCode family run by the built executable's daemon: the
// replaying stand-in installed as the family's program, first on PATH, writes the
// family's JSON event lines and the daemon completes the task from them.
#include <gtest/gtest.h>

#include "daemon_task_fixture.h"

namespace tavix {
namespace {

using namespace cmd::testing;
using testsupport::Reply;

class OpencodeFamilyTaskTest : public DaemonTaskBinaryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OpencodeFamilyTaskTest, AClaimedTaskCompletesFromTheEventLines) {
  const std::string kind = GetParam();
  testsupport::ReplayAgent agent(home, kind);
  ASSERT_EQ(PathDir(agent.Path()), PathDir(claude.Path())) << "the stand-in must be on the daemon's PATH";
  api.Script(kRegister, Reply::JSON(200, {{"runtimes", Json::array({Json{{"id", "rt-1"},
                                                                          {"name", kind},
                                                                          {"provider", kind},
                                                                          {"status", "online"}}})},
                                          {"repos", Json::array({Json{{"url", remote}}})},
                                          {"repos_version", "v1"}}));
  // The text part must come back as the task's output, and the 12 input tokens are what the usage
  // check below looks for.
  agent.Script(R"({"type":"step_start","sessionID":"ses_task"})" "\n"
               R"({"type":"text","sessionID":"ses_task","part":{"text":"Patched the app"}})" "\n"
               R"({"type":"step_finish","sessionID":"ses_task","part":{"reason":"stop","tokens":{"input":12,"output":3}}})" "\n");
  Json task = taskFor("t-oc");
  Json env = Json::object();
  for (const auto& [k, v] : agent.Env()) env[k] = v;
  task["agent"]["custom_env"] = env;
  api.QueueTasks({task});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  const std::string pid = TrimSpace(agent.Record("pid"));
  ASSERT_FALSE(pid.empty()) << daemonLog();
  agentPIDs.push_back(static_cast<pid_t>(std::stol(pid)));

  const testsupport::DaemonCall done = onlyCall(kComplete, "t-oc");
  EXPECT_EQ(done.Body().value("output", ""), "Patched the app") << done.Body().dump();
  EXPECT_TRUE(api.Calls(kFail).empty());
  const std::vector<std::string> args = agent.Args();
  // Guards the iterator range below: three fixed arguments, then at least one more for the prompt.
  ASSERT_GE(args.size(), 4u) << daemonLog();
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"run", "--format", "json"}));
  EXPECT_TRUE(Contains(args.back(), "issue-t-oc")) << "the prompt is the last argument: " << args.back();
  EXPECT_EQ(agent.EnvValue("TAVIX_TASK_ID"), "t-oc");
  ASSERT_FALSE(api.Calls(kUsage).empty());
  EXPECT_TRUE(Contains(api.Calls(kUsage)[0].Body().dump(), "12")) << api.Calls(kUsage)[0].Body().dump();

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

// Each value runs as a test of its own, with a fresh home, fake API and daemon.
INSTANTIATE_TEST_SUITE_P(Kinds, OpencodeFamilyTaskTest, ::testing::Values("opencode", "deveco"));

}  // namespace
}  // namespace tavix
