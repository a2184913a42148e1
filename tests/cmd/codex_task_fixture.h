// Claimed Codex tasks run by the built executable's daemon, with the scripted
// app-server stand-in first on PATH as `codex`: what the Codex task tests share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon_task_fixture.h"

namespace tavix::cmd::testing {

class CodexTaskTest : public DaemonTaskBinaryTest {
 protected:
  void offerCodexRuntime(const std::string& runtimeID = "rt-1") {
    ASSERT_FALSE(WriteFileAtomic(home.Join("claude-version"), "codex-cli 0.177.3\n", 0644));
    api.Script(kRegister, Reply::JSON(200, {{"runtimes", Json::array({Json{{"id", runtimeID},
                                                                            {"name", "codex"},
                                                                            {"provider", "codex"},
                                                                            {"status", "online"}}})},
                                            {"repos", Json::array({Json{{"url", remote}}})},
                                            {"repos_version", "v1"}}));
  }

  Json codexTask(const std::string& id) const {
    Json task = taskFor(id);
    Json env = Json::object();
    for (const auto& [k, v] : codex.Env()) env[k] = v;
    task["agent"]["custom_env"] = env;
    return task;
  }

  // Runs one task to its end; the route the daemon reported the end on.
  void runOne(const std::string& id, std::string_view endRoute) {
    offerCodexRuntime();
    api.QueueTasks({codexTask(id)});
    startForeground();
    ASSERT_TRUE(waitFor(endRoute));
    const std::string pid = TrimSpace(codex.Record("pid"));
    ASSERT_FALSE(pid.empty()) << daemonLog();
    agentPIDs.push_back(static_cast<pid_t>(std::stol(pid)));
    EXPECT_TRUE(stopForeground());
  }

  std::vector<Json> framesOf(std::string_view method) const {
    std::vector<Json> out;
    for (const std::string& line : codex.StdinLines()) {
      auto j = ParseJSON(TrimSpace(line));
      if (j && j->value("method", "") == method) out.push_back(*j);
    }
    return out;
  }

  testsupport::ReplayAgent codex{home, "codex"};
};

}  // namespace tavix::cmd::testing
