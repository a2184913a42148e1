// The daemon answers the server's model-list job from the agent program itself: the
// list of a runtime whose program answers, and the program's own failure for one
// whose probe fails.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "daemon_fixture.h"
#include "support/fake_agents.h"
#include "support/replay_agent.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeartbeatRoute = "POST /api/daemon/heartbeat";
constexpr std::string_view kModels = "POST /api/daemon/runtimes/{runtime}/models/{request}/result";

class DaemonModels : public DaemonFixture {
 protected:
  // Heartbeats come on the fake clock; the agent programs asked run in real time, which
  // a busy machine stretches, so the bound is real time and generous.
  bool AdvanceUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t parked = clock->Sleepers();
      clock->Advance(1s);
      (void)clock->WaitForSleepers(parked, 1s);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  std::optional<Json> ResultFor(const std::string& runtimeID) const {
    for (const auto& c : api.Calls(kModels)) {
      if (c.Param("runtime") == runtimeID) return c.Body();
    }
    return std::nullopt;
  }
};

TEST_F(DaemonModels, TheModelListJobAnswersFromTheAgentProgram) {
  // A Claude program whose help names its effort levels, and a desktop agent whose
  // listing fails.
  const std::string seen = home.Join("help-env.txt");
  testsupport::InstallFakeAgent(binDir, "claude",
                                "if [ \"$1\" = --help ]; then env > '" + seen +
                                    "'; echo '  --effort <level>  Effort level (low, high)'; exit 0; fi\n"
                                    "echo 2.1.0");
  home.env.Set("TAVIX_TOKEN", "tvt_daemon_secret");
  const std::string ziverer = testsupport::InstallFakeAgent(
      binDir, "ziverer", "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\necho 'not signed in' >&2; exit 3");
  api.Script("GET /api/daemon/workspaces", testsupport::Reply::JSON(200, Json::parse(R"([{"id":"w1","name":"One"}])")));
  api.Script("POST /api/daemon/register", testsupport::Reply::JSON(200, Json::parse(R"({"runtimes":[
      {"id":"r1","name":"Claude","provider":"claude","status":"online"},
      {"id":"r2","name":"Desk","provider":"ziverer","status":"online"}],"repos":[],"repos_version":"v1"})")));
  api.Script(std::string(kHeartbeatRoute),
             testsupport::Reply::JSON(200, Json::parse(R"({"pending_model_list":{"id":"m1"}})")));
  api.Script(std::string(kModels), testsupport::Reply::JSON(200, Json::object()));
  Config cfg = BaseConfig();
  cfg.Agents["ziverer"] = AgentEntry{ziverer, "ziverer", ""};
  cfg.HeartbeatInterval = 7s;
  cfg.PollInterval = 1h;
  probed = cfg.Agents;
  Make(std::move(cfg));
  daemon->claims().setTaskRunner(std::make_shared<taskRunnerFunc>(
      [](const Context&, const TaskPtr&, const std::string&, int, const Logger&) -> Result<TaskResult> {
        return Fail(NewError("no task is expected here"));
      }));
  StartRun();
  WaitForPort();

  ASSERT_TRUE(AdvanceUntil([&] { return ResultFor("r1") && ResultFor("r2"); }));
  const Json listed = *ResultFor("r1");
  EXPECT_EQ(listed.value("status", ""), "completed");
  EXPECT_EQ(listed.value("supported", false), true);
  ASSERT_EQ(listed["models"].size(), 8u);
  EXPECT_EQ(listed["models"][1], Json::parse(R"({"id":"claude-sonnet-4-6","label":"Claude Sonnet 4.6",
      "provider":"anthropic","default":true,"thinking":{"supported_levels":[
        {"value":"low","label":"Low"},{"value":"high","label":"High"}],"default_level":"medium"}})"));

  // The program was only asked a question: none of the daemon's credentials reached it.
  std::ifstream helpEnv(seen);
  const std::string childEnv((std::istreambuf_iterator<char>(helpEnv)), {});
  EXPECT_NE(childEnv.find("PATH="), std::string::npos);
  EXPECT_EQ(childEnv.find("tvt_daemon_secret"), std::string::npos);

  const Json failed = *ResultFor("r2");
  EXPECT_EQ(failed.value("status", ""), "failed");
  EXPECT_EQ(failed.value("error", ""), "ziverer models list --json: exit status 3");
}

// The agents asked over their protocols: an Agent Client Protocol program announces its
// models when a session opens, and Codex's app-server lists its own.
TEST_F(DaemonModels, TheModelListJobAsksTheProtocolAgents) {
  testsupport::ReplayAgent copilot(home, "copilot", "fake-acp-agent");
  testsupport::ReplayAgent codex(home, "codex", "fake-claude");
  copilot.Script(
      "reply initialize {}\n"
      "reply session/new {\"models\":{\"currentModelId\":\"o4-mini\",\"availableModels\":"
      "[{\"modelId\":\"o4-mini\"},{\"modelId\":\"anthropic:claude-x\",\"name\":\"Claude X\"}]}}\n");
  // One scenario variable serves both stand-ins: Codex replays the file named after
  // its first argument.
  const std::string script = copilot.Env()["FAKE_AGENT_SCRIPT"];
  testsupport::WriteTestFile(script + ".app-server",
                             "@expect initialize\n{\"id\":$ID,\"result\":{}}\n@expect initialized\n"
                             "@expect model/list\n{\"id\":$ID,\"result\":{\"data\":[{\"id\":\"gpt-live\","
                             "\"displayName\":\"Live\",\"isDefault\":true}]}}\n@eof\n");
  testsupport::WriteTestFile(script + ".--version", "codex-cli 9.9.9\n");
  for (const auto& [k, v] : copilot.Env()) home.env.Set(k, v);
  home.env.Set("TAVIX_TOKEN", "tvt_daemon_secret");
  api.Script("GET /api/daemon/workspaces", testsupport::Reply::JSON(200, Json::parse(R"([{"id":"w1","name":"One"}])")));
  api.Script("POST /api/daemon/register", testsupport::Reply::JSON(200, Json::parse(R"({"runtimes":[
      {"id":"r1","name":"Copilot","provider":"copilot","status":"online"},
      {"id":"r2","name":"Codex","provider":"codex","status":"online"}],"repos":[],"repos_version":"v1"})")));
  api.Script(std::string(kHeartbeatRoute),
             testsupport::Reply::JSON(200, Json::parse(R"({"pending_model_list":{"id":"m1"}})")));
  api.Script(std::string(kModels), testsupport::Reply::JSON(200, Json::object()));
  Config cfg = BaseConfig();
  cfg.Agents.clear();
  cfg.Agents["copilot"] = AgentEntry{copilot.Path(), "copilot", ""};
  cfg.Agents["codex"] = AgentEntry{codex.Path(), "codex", ""};
  cfg.HeartbeatInterval = 7s;
  cfg.PollInterval = 1h;
  probed = cfg.Agents;
  Make(std::move(cfg));
  daemon->claims().setTaskRunner(std::make_shared<taskRunnerFunc>(
      [](const Context&, const TaskPtr&, const std::string&, int, const Logger&) -> Result<TaskResult> {
        return Fail(NewError("no task is expected here"));
      }));
  StartRun();
  WaitForPort();

  ASSERT_TRUE(AdvanceUntil([&] { return ResultFor("r1") && ResultFor("r2"); }));
  const Json acp = *ResultFor("r1");
  EXPECT_EQ(acp.value("status", ""), "completed") << acp.dump();
  EXPECT_EQ(acp["models"], Json::parse(R"([{"id":"o4-mini","label":"o4-mini","provider":"openai","default":true},
      {"id":"anthropic:claude-x","label":"Claude X","provider":"anthropic"}])"));
  const Json listed = *ResultFor("r2");
  EXPECT_EQ(listed.value("status", ""), "completed") << listed.dump();
  EXPECT_EQ(listed["models"], Json::parse(R"([{"id":"gpt-live","label":"Live","provider":"openai","default":true}])"));

  // Only asked a question: none of the daemon's credentials reached either program.
  EXPECT_EQ(copilot.EnvValue("TAVIX_TOKEN"), "<unset>");
  EXPECT_NE(copilot.EnvValue("PATH"), "<unset>");
}

}  // namespace
}  // namespace tavix::daemon
