// The built executable's daemon with capability work: knowledge-curator drafts an idle
// claim loop writes through a loopback chat stand-in, and code wikis (the checkout of
// a wiki an agent maintains with its page upload, and the heartbeat's local copy that
// a later task links).
#include <filesystem>
#include <thread>

#include "daemon_task_fixture.h"
#include "support/fake_server.h"
#include "support/gunzip.h"

namespace tavix::cmd::testing {
namespace {

constexpr std::string_view kCuratorClaim = "POST /api/daemon/runtimes/{runtime}/curator-drafts/claim";
constexpr std::string_view kCuratorComplete = "POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/complete";
constexpr std::string_view kCuratorFail = "POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/fail";
constexpr std::string_view kWikiUpload = "PUT /api/capabilities/code-wiki/projects/{project}/wiki-snapshot";
constexpr std::string_view kSnapshotList = "GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots";
constexpr std::string_view kSnapshotGet = "GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots/{wiki}";

Json chatAnswer(const std::string& content) {
  return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}};
}

// Waits, within a step's bound, until the path exists.
bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + kStep;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class CapabilityTasksBinaryTest : public DaemonTaskBinaryTest {
 protected:
  Json draftJob(const std::string& id) const {
    return Json{{"id", id},
                {"draft_kind", "lesson"},
                {"status", "claimed"},
                {"config", Json{{"base_url", chat.URL() + "/v1"}, {"model", "m1"}}},
                {"draft_input", Json{{"Issue", Json{{"title", "Flaky build"}}}}}};
  }
  void succeedEveryRun() {
    claude.Script("@read\n" + initLine("sess-1") + "\n" + successLine("sess-1", "done") + "\n@eof\n");
  }

  testsupport::FakeServer chat;  // the chat-completions stand-in
};

TEST_F(CapabilityTasksBinaryTest, AnIdleDaemonWritesCuratorDrafts) {
  chat.OnSequence("POST", "/v1/chat/completions",
                  {Reply::JSON(200, chatAnswer("```json\n{\"title\":\"Pin the toolchain\",\"type\":\"lesson\"}\n```")),
                   Reply::JSON(200, chatAnswer("Sorry, I cannot help with that."))});
  api.Script(kCuratorClaim, {Reply::JSON(200, {{"task", draftJob("draft-good")}}),
                             Reply::JSON(200, {{"task", draftJob("draft-bad")}}), Reply::JSON(200, {{"task", nullptr}})});
  extraEnv = {"TAVIX_CURATOR_CHAT_API_KEY=sk-curator"};
  startForeground();
  ASSERT_TRUE(waitFor(kCuratorComplete));
  ASSERT_TRUE(waitFor(kCuratorFail));

  const DaemonCall done = api.Calls(kCuratorComplete).at(0);
  EXPECT_EQ(done.Param("runtime"), "rt-1");
  EXPECT_EQ(done.Param("task"), "draft-good");
  EXPECT_EQ(done.Body(), (Json{{"draft", {{"title", "Pin the toolchain"}, {"type", "lesson"}}}}));
  const DaemonCall failed = api.Calls(kCuratorFail).at(0);
  EXPECT_EQ(failed.Param("task"), "draft-bad");
  EXPECT_TRUE(HasPrefix(failed.Body().value("error", ""), "curator returned invalid JSON: ")) << failed.Body().dump();

  const std::vector<testsupport::RecordedRequest> asked = chat.RequestsTo("POST", "/v1/chat/completions");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer sk-curator");
  EXPECT_TRUE(Contains(asked[0].JSONBody()["messages"][1].value("content", ""), "Issue:\n\nFlaky build"));
  EXPECT_FALSE(Contains(daemonLog(), "sk-curator")) << "the key is never logged";
}

TEST_F(CapabilityTasksBinaryTest, AHangingChatServiceHoldsUpClaimingOnlyForTheJobsBound) {
  chat.On("POST", "/v1/chat/completions", Reply::Hang());
  api.Script(kCuratorClaim, {Reply::JSON(200, {{"task", draftJob("draft-slow")}}), Reply::JSON(200, {{"task", nullptr}})});
  extraEnv = {"TAVIX_CURATOR_CHAT_API_KEY=sk-curator", "TAVIX_CURATOR_DRAFT_TIMEOUT=2s"};
  succeedEveryRun();
  startForeground();
  ASSERT_TRUE(chat.WaitForRequest("POST", "/v1/chat/completions", kStep)) << daemonLog();

  // A task queued while the job hangs is claimed once the job has given up.
  api.QueueTasks({taskFor("t-after")});
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  const std::vector<DaemonCall> calls = api.Calls();
  auto index = [&calls](std::string_view route) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].route == route) return i;
    }
    return calls.size();
  };
  ASSERT_LT(index(kCuratorFail), calls.size());
  EXPECT_LT(index(kCuratorFail), index(kStart)) << "the job ended before the task was claimed";
  EXPECT_TRUE(HasPrefix(api.Calls(kCuratorFail)[0].Body().value("error", ""), "LLM API call: "))
      << api.Calls(kCuratorFail)[0].Body().dump();
}

TEST_F(CapabilityTasksBinaryTest, AWikiMaintainingAgentGetsItsCheckoutAndItsPagesAreUploaded) {
  const std::string wikiSrc = world.NewRemote("wiki-src");
  world.Commit(wikiSrc, "wiki/index.md", "---\ntitle: Wiki Home\n---\nWelcome\n", "pages");
  const std::string wikiRepo = world.Path("wiki.git");
  world.MustGit({"clone", "-q", "--bare", wikiSrc, wikiRepo});

  succeedEveryRun();
  Json task = taskFor("t-wiki");
  task["agent"]["runtime_config"] = Json{{"code_wiki", {{"project_id", "wp-1"},
                                                         {"repo_url", wikiRepo},
                                                         {"dir_name", "wiki-repo"},
                                                         {"config", {{"paths", {{"wiki", "wiki"}}}, {"lang", "en"}}}}}};
  api.QueueTasks({task});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  const std::string workDir = onlyCall(kComplete, "t-wiki").Body().value("work_dir", "");
  ASSERT_FALSE(workDir.empty());
  const std::string checkout = JoinPath(workDir, "wiki-repo");
  EXPECT_EQ(ReadFile(JoinPath(checkout, "wiki.config.json")).value_or(""),
            "{\n  \"lang\": \"en\",\n  \"paths\": {\n    \"wiki\": \"wiki\"\n  }\n}\n");
  EXPECT_TRUE(Contains(ReadFile(JoinPath(checkout, ".git/info/exclude")).value_or(""), "\n/wiki.config.json\n"));
  EXPECT_EQ(world.MustGit({"status", "--porcelain"}, checkout), "");

  // Uploaded after the start and again after the success.
  ASSERT_TRUE(waitFor(kWikiUpload, 2));
  for (const DaemonCall& put : api.Calls(kWikiUpload)) {
    EXPECT_EQ(put.Param("project"), "wp-1");
    EXPECT_EQ(put.request.Header("Authorization"), "Bearer tvt_task-secret");
    EXPECT_EQ(put.request.Header("X-Workspace-ID"), "ws-1");
    EXPECT_EQ(put.request.Header("Content-Encoding"), "gzip");
    const Json body = Json::parse(testsupport::Gunzip(put.request.body), nullptr, false);
    EXPECT_EQ(body, (Json{{"pages", Json::array({Json{{"path", "index.md"},
                                                      {"title", "Wiki Home"},
                                                      {"content", "---\ntitle: Wiki Home\n---\nWelcome\n"}}})}}))
        << body.dump();
  }
}

TEST_F(CapabilityTasksBinaryTest, TheHeartbeatKeepsAWikiCopyThatTheNextTaskLinks) {
  const std::string stamp = "2026-12-01T10:00:00Z";
  api.Script(kSnapshotList, Reply::JSON(200, {{"snapshots", Json::array({Json{{"wiki_project_id", "wp-1"},
                                                                            {"synced_at", stamp}},
                                                                       Json{{"wiki_project_id", "../escape"},
                                                                            {"synced_at", stamp}}})}}));
  api.Script(kSnapshotGet,
             Reply::JSON(200, {{"synced_at", stamp},
                               {"pages", Json::array({Json{{"path", "guide/intro.md"}, {"title", "Intro"},
                                                           {"content", "# Intro\n"}}})}}));
  startForeground();
  const std::string cache = file("workspaces/ws-1/.code-wiki/wp-1");
  ASSERT_TRUE(eventually([&] { return PathExists(JoinPath(cache, "guide/intro.md")); })) << daemonLog();
  EXPECT_EQ(ReadFile(JoinPath(cache, "guide/intro.md")).value_or(""), "# Intro\n");
  ASSERT_TRUE(waitFor(kSnapshotList, 2)) << "refreshed on every heartbeat";
  const std::size_t downloads = api.Calls(kSnapshotGet).size();

  succeedEveryRun();
  Json task = taskFor("t-reader");
  task["code_wiki_context"] = Json{{"wiki_project_id", "wp-1"}, {"synced_at", stamp}};
  api.QueueTasks({task});
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  const std::string workDir = onlyCall(kComplete, "t-reader").Body().value("work_dir", "");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(JoinPath(workDir, ".tavix/code-wiki"), ec).string(), cache) << ec.message();
  // The task found the copy current, and the id that is no directory name was never
  // fetched.
  const std::vector<DaemonCall> gets = api.Calls(kSnapshotGet);
  EXPECT_EQ(gets.size(), downloads);
  for (const DaemonCall& get : gets) EXPECT_EQ(get.Param("wiki"), "wp-1");
}

}  // namespace
}  // namespace tavix::cmd::testing
