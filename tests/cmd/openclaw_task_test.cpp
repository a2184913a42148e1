// Claimed tasks of the OpenClaw family run by the built executable's daemon: the
// replaying stand-in, installed under the kind's command name first on PATH, answers
// the version gate and the configuration queries of the task's preparation and then
// writes one turn in one of the program's three output forms.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon_task_fixture.h"

namespace tavix {
namespace {

using namespace cmd::testing;
using testsupport::Reply;

struct FamilyCase {
  const char* kind;
  std::string version;
  std::string script;  // the agent turn
  std::string runtimeConfig;
  bool local;  // "--local" on the command line
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.kind; }

const FamilyCase kFamilyCases[] = {
    {"openclaw", "openclaw 2026.5.5\n",
     R"({"type":"step_start","sessionId":"oc-1"})" "\n"
     R"({"type":"text","text":"Patched the app"})" "\n"
     R"({"type":"step_finish","usage":{"input":12,"output":3}})" "\n",
     R"({"mode":"gateway","gateway":{"host":"127.0.0.1","port":18789,"token":"gw-token"}})", false},
    {"vazazodiv", "2026.10.0\n",
     "@stderr warming up\nplugins loaded\n{\n  \"payloads\": [{\"text\": \"Patched \"}, {\"text\": \"the app\"}],\n"
     "  \"meta\": {\"durationMs\": 40, \"agentMeta\": {\"sessionId\": \"vz-1\", \"usage\": {\"input\": 12, \"output\": 3}}}\n}\n",
     "", true},
    {"ziverer", "ZiverER 1.5.0\n",
     "starting\n" R"({"payloads":[{"text":"Patched the app"}],"meta":{"agentMeta":{"usage":{"input_tokens":12}}}})" "\n",
     "", true},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OpenclawFamilyTaskTest : public DaemonTaskBinaryTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(OpenclawFamilyTaskTest, AClaimedTaskCompletesWithItsOwnConfiguration) {
  const FamilyCase& c = GetParam();
  testsupport::ReplayAgent agent(home, c.kind);
  ASSERT_EQ(PathDir(agent.Path()), PathDir(claude.Path())) << "the stand-in must be on the daemon's PATH";
  agent.SubcommandScript("--version", c.version);
  // No configuration of the user's own: the task's file includes nothing.
  agent.SubcommandScript("config", home.Join(".openclaw/openclaw.json") + "\n");
  agent.Script(c.script);
  // The preparation's queries run in the daemon's environment.
  for (const auto& [k, v] : agent.Env()) extraEnv.push_back(k + "=" + v);
  offerRuntimeOf(c.kind);
  Json task = taskFor("t-oc");
  Json env = Json::object();
  for (const auto& [k, v] : agent.Env()) env[k] = v;
  task["agent"]["custom_env"] = env;
  if (!c.runtimeConfig.empty()) task["agent"]["runtime_config"] = Json::parse(c.runtimeConfig);
  api.QueueTasks({task});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete)) << daemonLog();
  const std::string pid = TrimSpace(agent.Record("pid"));
  ASSERT_FALSE(pid.empty()) << daemonLog();
  agentPIDs.push_back(static_cast<pid_t>(std::stol(pid)));

  const testsupport::DaemonCall done = onlyCall(kComplete, "t-oc");
  EXPECT_EQ(done.Body().value("output", ""), "Patched the app") << done.Body().dump();
  EXPECT_TRUE(api.Calls(kFail).empty());
  const std::vector<std::string> args = agent.Args();
  ASSERT_GE(args.size(), 3u) << daemonLog();
  EXPECT_EQ(args[0], "agent");
  EXPECT_EQ(args[1] == "--local", c.local) << args[1];
  EXPECT_EQ(args[args.size() - 2], "--message");
  EXPECT_TRUE(Contains(args.back(), "issue-t-oc")) << args.back();
  ASSERT_FALSE(api.Calls(kUsage).empty());
  EXPECT_TRUE(Contains(api.Calls(kUsage)[0].Body().dump(), "12")) << api.Calls(kUsage)[0].Body().dump();

  // The program ran with the task's configuration: its workspace is the run's
  // directory, and a gateway runtime is pinned to its gateway.
  const std::string cfgPath = agent.EnvValue("OPENCLAW_CONFIG_PATH");
  ASSERT_TRUE(HasSuffix(cfgPath, "/openclaw-config.json")) << cfgPath;
  auto cfg = ParseJSON(readFile(cfgPath));
  ASSERT_TRUE(cfg) << cfgPath;
  EXPECT_FALSE(cfg->value("agents", Json::object()).value("defaults", Json::object()).value("workspace", "").empty());
  EXPECT_FALSE(cfg->contains("$include"));
  if (!c.runtimeConfig.empty()) {
    EXPECT_EQ((*cfg)["gateway"], Json::parse(R"({"host":"127.0.0.1","port":18789,"auth":{"mode":"token","token":"gw-token"}})"));
  } else {
    EXPECT_FALSE(cfg->contains("gateway"));
  }

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

INSTANTIATE_TEST_SUITE_P(Family, OpenclawFamilyTaskTest, ::testing::ValuesIn(kFamilyCases),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace tavix
