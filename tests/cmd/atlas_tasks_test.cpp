// The built executable's daemon with code-atlas runs whose context is written as the
// server writes it: the run's own prompt reaches the agent and the correction turn
// starts from it, and what a failed run logs names neither its local path nor its
// error.
#include "daemon_task_fixture.h"

namespace tavix::cmd::testing {
namespace {

constexpr std::string_view kValidate = "POST /api/daemon/tasks/{task}/validate-output";
constexpr std::string_view kRunPrompt = "Map the billing flow of this repository.";

class AtlasTasksBinaryTest : public DaemonTaskBinaryTest {
 protected:
  // A claim answer for a code-atlas run, its context as the server writes it: the
  // run's prompt beside the capability record.
  Json atlasTask(const std::string& id, const std::string& phase, const Json& source) const {
    Json task = taskFor(id);
    task.erase("issue_id");
    task.erase("repos");
    task["context"] = Json{{"prompt", kRunPrompt},
                           {"run_mode", "capability"},
                           {"capability", Json{{"key", "code-atlas"},
                                               {"run_id", "run-" + id},
                                               {"phase", phase},
                                               {"source", source}}}};
    return task;
  }

  // The text of each prompt the agent was given, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const std::string& line : claude.StdinLines()) {
      const Json msg = Json::parse(line, nullptr, false);
      const Json* content = msg.is_object() && msg.contains("message") ? &msg["message"]["content"] : nullptr;
      if (content == nullptr) continue;
      if (content->is_string()) {
        out.push_back(content->get<std::string>());
        continue;
      }
      std::string text;
      for (const Json& block : *content) text += block.value("text", "");
      out.push_back(text);
    }
    return out;
  }

  // The records of the daemon's log that carry `message`.
  std::vector<std::string> logLines(std::string_view message) const {
    std::vector<std::string> out;
    for (const std::string& line : Split(daemonLog(), "\n")) {
      if (Contains(line, message)) out.push_back(line);
    }
    return out;
  }
};

TEST_F(AtlasTasksBinaryTest, TheRunsOwnPromptReachesTheAgentAndTheCorrectionStartsFromIt) {
  const std::string repo = world.NewRemote("atlas-src");
  const std::string head = world.MustGit({"rev-parse", "HEAD"}, repo);
  api.Script(kValidate,
             {Reply::JSON(200, Json::parse(R"({"valid":false,"repairable":true,
                                              "diagnostics":[{"code":"missing_evidence","path":"$.flows[0]"}],
                                              "repair_draft":{"flows":[]}})")),
              Reply::JSON(200, {{"valid", true}})});
  claude.Script("@read\n" + initLine("sess-1") + "\n" + successLine("sess-1", "done") + "\n@eof\n");
  api.QueueTasks({atlasTask("t-map", "discovery", Json{{"kind", "local"}, {"local_path", repo}, {"revision", head}})});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete)) << daemonLog();
  agentPID();
  ASSERT_EQ(api.Calls(kValidate).size(), 2u);

  const std::vector<std::string> given = prompts();
  ASSERT_EQ(given.size(), 2u) << "a first run and one correction turn";
  EXPECT_EQ(given[0], kRunPrompt);
  EXPECT_TRUE(HasPrefix(given[1], std::string(kRunPrompt) + "\nCORRECTION ATTEMPT (one attempt only): ")) << given[1];
  EXPECT_TRUE(Contains(given[1], "DIAGNOSTICS:\n[{\"code\":\"missing_evidence\",\"path\":\"$.flows[0]\"}]\nDRAFT:\n"))
      << given[1];
  for (const std::string& p : given) EXPECT_FALSE(Contains(p, "assigned issue")) << p;
}

TEST_F(AtlasTasksBinaryTest, AFailedRunLogsNeitherItsLocalPathNorItsError) {
  const std::string missing = home.Join("atlas-source-that-is-gone");
  api.QueueTasks({atlasTask("t-gone", "discovery", Json{{"kind", "local"}, {"local_path", missing}}),
                  atlasTask("t-loop", "discovery",
                            Json{{"kind", "public_git"}, {"repository_url", "https://127.0.0.1/acme/app.git"}})});
  startForeground();
  ASSERT_TRUE(waitFor(kFail, 2)) << daemonLog();
  EXPECT_EQ(onlyCall(kFail, "t-gone").Body().value("error", ""), "code atlas local repository is unavailable");

  ASSERT_EQ(logLines("code atlas: local repository validation failed").size(), 1u) << daemonLog();
  EXPECT_FALSE(Contains(daemonLog(), missing)) << daemonLog();
  const std::vector<std::string> failed = logLines("code atlas task failed");
  ASSERT_EQ(failed.size(), 1u) << daemonLog();
  EXPECT_FALSE(Contains(failed[0], "error")) << failed[0];
  EXPECT_FALSE(Contains(failed[0], "private repository hosts")) << failed[0];
}

}  // namespace
}  // namespace tavix::cmd::testing
