// The built executable's daemon with capability work: knowledge-curator drafts an idle
// claim loop writes through a loopback chat stand-in, code wikis (the checkout of a
// wiki an agent maintains with its page upload, and the heartbeat's local copy that a
// later task links), code-atlas source verification, and meeting minutes over a
// generated recording with a loopback gateway stand-in.
#include <filesystem>
#include <thread>

#include "daemon_task_fixture.h"
#include "support/fake_server.h"
#include "support/gunzip.h"
#include "support/temp_home.h"

namespace tavix::cmd::testing {
namespace {

// The names in braces are placeholders: a recorded call gives the actual value through Param(),
// for example Param("runtime") returning "rt-1".
constexpr std::string_view kCuratorClaim = "POST /api/daemon/runtimes/{runtime}/curator-drafts/claim";
constexpr std::string_view kCuratorComplete = "POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/complete";
constexpr std::string_view kCuratorFail = "POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/fail";
constexpr std::string_view kWikiUpload = "PUT /api/capabilities/code-wiki/projects/{project}/wiki-snapshot";
constexpr std::string_view kSnapshotList = "GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots";
constexpr std::string_view kSnapshotGet = "GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots/{wiki}";

// Wraps text in the chat-completions reply shape, where the answer is read from
// choices[0].message.content.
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
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

class CapabilityTasksBinaryTest : public DaemonTaskBinaryTest {
 protected:
  // A claimed job names its own chat service and model. The base URL ends in /v1, and the daemon
  // appends /chat/completions to it. The API key is not part of the job; the tests pass it through
  // the daemon's environment.
  Json draftJob(const std::string& id) const {
    return Json{{"id", id},
                {"draft_kind", "lesson"},
                {"status", "claimed"},
                {"config", Json{{"base_url", chat.URL() + "/v1"}, {"model", "m1"}}},
                {"draft_input", Json{{"Issue", Json{{"title", "Flaky build"}}}}}};
  }
  // The scripted agent opens session sess-1 and ends with the result "done", which the discovery
  // test later expects as the task's output.
  void succeedEveryRun() {
    claude.Script("@read\n" + initLine("sess-1") + "\n" + successLine("sess-1", "done") + "\n@eof\n");
  }

  testsupport::FakeServer chat;  // the chat-completions stand-in
};

// Two drafts are claimed in turn and a null task then says that there is no more work. The first
// chat answer is usable and must end in a complete call, the second is not and must end in a fail
// call.
TEST_F(CapabilityTasksBinaryTest, AnIdleDaemonWritesCuratorDrafts) {
  // The first answer wraps its JSON in a Markdown code fence, which has to be stripped before
  // parsing. The second is plain prose, so parsing it fails.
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
  // The draft is posted as parsed JSON under "draft", not as the fenced text the model returned.
  EXPECT_EQ(done.Body(), (Json{{"draft", {{"title", "Pin the toolchain"}, {"type", "lesson"}}}}));
  const DaemonCall failed = api.Calls(kCuratorFail).at(0);
  EXPECT_EQ(failed.Param("task"), "draft-bad");
  EXPECT_TRUE(HasPrefix(failed.Body().value("error", ""), "curator returned invalid JSON: ")) << failed.Body().dump();

  const std::vector<testsupport::RecordedRequest> asked = chat.RequestsTo("POST", "/v1/chat/completions");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer sk-curator");
  // The nested draft_input reaches the model as readable text in the second message: the Issue
  // object with its title becomes "Issue:", a blank line and "Flaky build".
  EXPECT_TRUE(Contains(asked[0].JSONBody()["messages"][1].value("content", ""), "Issue:\n\nFlaky build"));
  EXPECT_FALSE(Contains(daemonLog(), "sk-curator")) << "the key is never logged";
}

// Shows that a stuck draft job delays normal task claiming for its own timeout and no longer. The
// order of the recorded calls proves it, not a measured time.
TEST_F(CapabilityTasksBinaryTest, AHangingChatServiceHoldsUpClaimingOnlyForTheJobsBound) {
  chat.On("POST", "/v1/chat/completions", Reply::Hang());
  api.Script(kCuratorClaim, {Reply::JSON(200, {{"task", draftJob("draft-slow")}}), Reply::JSON(200, {{"task", nullptr}})});
  // The 2 s limit keeps the wait short; the job has to end by this timeout because the chat server
  // does not reply.
  extraEnv = {"TAVIX_CURATOR_CHAT_API_KEY=sk-curator", "TAVIX_CURATOR_DRAFT_TIMEOUT=2s"};
  succeedEveryRun();
  startForeground();
  // The task is queued after the chat request has arrived, so the job is known to be hanging by
  // then.
  ASSERT_TRUE(chat.WaitForRequest("POST", "/v1/chat/completions", kStep)) << daemonLog();

  // A task queued while the job hangs is claimed once the job has given up.
  api.QueueTasks({taskFor("t-after")});
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  const std::vector<DaemonCall> calls = api.Calls();
  // Returns the position of the first call to a route, or calls.size() if there was none. The
  // ASSERT_LT below therefore rules out a missing fail call before positions are compared.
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

// Covers the whole path of a wiki task: the repository is checked out into the work directory, a
// config file is written there, and the pages are uploaded with the task's credentials.
TEST_F(CapabilityTasksBinaryTest, AWikiMaintainingAgentGetsItsCheckoutAndItsPagesAreUploaded) {
  const std::string wikiSrc = world.NewRemote("wiki-src");
  world.Commit(wikiSrc, "wiki/index.md", "---\ntitle: Wiki Home\n---\nWelcome\n", "pages");
  const std::string wikiRepo = world.Path("wiki.git");
  // The daemon is given a bare clone as its remote, separate from the repository in which the page
  // was committed.
  world.MustGit({"clone", "-q", "--bare", wikiSrc, wikiRepo});

  succeedEveryRun();
  Json task = taskFor("t-wiki");
  // dir_name names the checkout inside the work directory, and paths.wiki names the folder whose
  // pages are uploaded. The config object is what ends up in wiki.config.json.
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
  // The file is compared byte for byte: keys sorted, two-space indent and a newline at the end.
  EXPECT_EQ(ReadFile(JoinPath(checkout, "wiki.config.json")).value_or(""),
            "{\n  \"lang\": \"en\",\n  \"paths\": {\n    \"wiki\": \"wiki\"\n  }\n}\n");
  // The config file is listed in the checkout's private exclude file, so git does not see it as
  // untracked. That is why the status below is empty even though the daemon added a file.
  EXPECT_TRUE(Contains(ReadFile(JoinPath(checkout, ".git/info/exclude")).value_or(""), "\n/wiki.config.json\n"));
  EXPECT_EQ(world.MustGit({"status", "--porcelain"}, checkout), "");

  // Uploaded after the start and again after the success.
  ASSERT_TRUE(waitFor(kWikiUpload, 2));
  for (const DaemonCall& put : api.Calls(kWikiUpload)) {
    EXPECT_EQ(put.Param("project"), "wp-1");
    EXPECT_EQ(put.request.Header("Authorization"), "Bearer tvt_task-secret");
    EXPECT_EQ(put.request.Header("X-Workspace-ID"), "ws-1");
    EXPECT_EQ(put.request.Header("Content-Encoding"), "gzip");
    // Parsing runs with exceptions off, so a damaged body becomes a discarded value and fails the
    // comparison instead of throwing out of the test.
    const Json body = Json::parse(testsupport::Gunzip(put.request.body), nullptr, false);
    // The page path is relative to the wiki folder, so wiki/index.md becomes index.md. The title
    // is taken from the front matter, which also stays in the content.
    EXPECT_EQ(body, (Json{{"pages", Json::array({Json{{"path", "index.md"},
                                                      {"title", "Wiki Home"},
                                                      {"content", "---\ntitle: Wiki Home\n---\nWelcome\n"}}})}}))
        << body.dump();
  }
}

TEST_F(CapabilityTasksBinaryTest, TheHeartbeatKeepsAWikiCopyThatTheNextTaskLinks) {
  // The same stamp is used in the list, the download and the task's context. Equal stamps are what
  // make the local copy count as current.
  const std::string stamp = "2026-12-01T10:00:00Z";
  // The second id would climb out of the cache directory if it were used as a folder name, so the
  // daemon has to skip it.
  api.Script(kSnapshotList, Reply::JSON(200, {{"snapshots", Json::array({Json{{"wiki_project_id", "wp-1"},
                                                                            {"synced_at", stamp}},
                                                                       Json{{"wiki_project_id", "../escape"},
                                                                            {"synced_at", stamp}}})}}));
  api.Script(kSnapshotGet,
             Reply::JSON(200, {{"synced_at", stamp},
                               {"pages", Json::array({Json{{"path", "guide/intro.md"}, {"title", "Intro"},
                                                           {"content", "# Intro\n"}}})}}));
  startForeground();
  // Copies are kept per workspace and per wiki project, so tasks of the same workspace can share
  // one.
  const std::string cache = file("workspaces/ws-1/.code-wiki/wp-1");
  ASSERT_TRUE(eventually([&] { return PathExists(JoinPath(cache, "guide/intro.md")); })) << daemonLog();
  EXPECT_EQ(ReadFile(JoinPath(cache, "guide/intro.md")).value_or(""), "# Intro\n");
  ASSERT_TRUE(waitFor(kSnapshotList, 2)) << "refreshed on every heartbeat";
  // Counted after the second listing. An unchanged count at the end means that neither the task
  // nor later heartbeats downloaded the wiki again.
  const std::size_t downloads = api.Calls(kSnapshotGet).size();

  succeedEveryRun();
  Json task = taskFor("t-reader");
  task["code_wiki_context"] = Json{{"wiki_project_id", "wp-1"}, {"synced_at", stamp}};
  api.QueueTasks({task});
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  const std::string workDir = onlyCall(kComplete, "t-reader").Body().value("work_dir", "");
  std::error_code ec;
  // The task gets a symbolic link to the shared copy, not a copy of its own. If the path is no
  // link, read_symlink returns an empty path and sets ec, so the comparison fails with the reason.
  EXPECT_EQ(std::filesystem::read_symlink(JoinPath(workDir, ".tavix/code-wiki"), ec).string(), cache) << ec.message();
  // The task found the copy current, and the id that is no directory name was never
  // fetched.
  const std::vector<DaemonCall> gets = api.Calls(kSnapshotGet);
  EXPECT_EQ(gets.size(), downloads);
  for (const DaemonCall& get : gets) EXPECT_EQ(get.Param("wiki"), "wp-1");
}

// Builds a code-atlas task in its source_verification phase. The run id is derived from the task
// id: "t-local" gives "run-t-local". The discovery test starts from the same task and changes its
// phase and agent.
Json atlasVerification(const std::string& id, const Json& source) {
  return Json{{"id", id},
              {"runtime_id", "rt-1"},
              {"workspace_id", "ws-1"},
              {"auth_token", "tvt_task-secret"},
              {"agent", Json{{"id", "ag-1"}, {"name", "Ada"}}},
              {"context", Json{{"prompt", "verify"},
                               {"capability", Json{{"key", "code-atlas"},
                                                   {"run_id", "run-" + id},
                                                   {"phase", "source_verification"},
                                                   {"source", source}}}}}};
}

// Two tasks show both outcomes: a local repository is answered with its commit, and a public
// source on a loopback address is refused.
TEST_F(CapabilityTasksBinaryTest, AtlasSourceVerificationReportsTheCommitAndRefusesAPrivateHost) {
  const std::string repo = world.NewRemote("atlas-src");
  const std::string head = world.Commit(repo, "src/main.c", "int main(void) { return 0; }\n", "code");
  // Leaves an uncommitted edit in the repository. The reported revision must still be the commit,
  // and the edit must survive the run untouched.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(repo, "src/main.c"), "uncommitted\n", 0644));
  api.QueueTasks({atlasVerification("t-local", Json{{"kind", "local"}, {"local_path", repo}, {"source_session_id", "s1"}}),
                  atlasVerification("t-loop", Json{{"kind", "public_git"},
                                                    {"repository_url", "https://127.0.0.1/acme/app.git"}})});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete)) << daemonLog();
  ASSERT_TRUE(waitFor(kFail)) << daemonLog();

  const DaemonCall done = onlyCall(kComplete, "t-local");
  // The output is itself JSON held in a string, with the commit hash as its revision.
  EXPECT_EQ(done.Body().value("output", ""), R"({"revision":")" + head + R"("})") << done.Body().dump();
  EXPECT_EQ(done.Body().value("work_dir", ""), "");
  // The listing holds the repository's own worktree and nothing else, so a snapshot that was left
  // registered would add a second entry.
  EXPECT_EQ(world.MustGit({"worktree", "list", "--porcelain"}, repo), "worktree " + repo + "\nHEAD " + head +
                                                                         "\nbranch refs/heads/main")
      << "no snapshot stays registered";
  EXPECT_EQ(ReadFile(JoinPath(repo, "src/main.c")).value_or(""), "uncommitted\n");

  const DaemonCall refused = onlyCall(kFail, "t-loop");
  // The server gets a fixed error code, which reveals neither the URL nor the reason.
  EXPECT_EQ(refused.Body().value("error", ""), "repository_source_failed") << refused.Body().dump();
  EXPECT_FALSE(Contains(daemonLog(), "127.0.0.1/acme")) << "the source URL is not logged";
}

// Discovery runs an agent over a snapshot of the repository, and the server must accept the output
// before the task completes.
TEST_F(CapabilityTasksBinaryTest, AnAtlasDiscoveryRunsOverTheSnapshotReportsActivityAndIsValidated) {
  const std::string repo = world.NewRemote("atlas-src");
  const std::string head = world.MustGit({"rev-parse", "HEAD"}, repo);
  constexpr std::string_view kValidate = "POST /api/daemon/tasks/{task}/validate-output";
  constexpr std::string_view kProgress = "POST /api/daemon/tasks/{task}/progress";
  // The first validation attempt gets a 503. This is a temporary failure, so the same output has
  // to be submitted again and not reported as invalid.
  api.Script(kValidate, {Reply::Status(503), Reply::JSON(200, {{"valid", true}})});
  succeedEveryRun();
  Json task = atlasVerification("t-map", Json{{"kind", "local"}, {"local_path", repo}, {"revision", head}});
  task["context"]["capability"]["phase"] = "discovery";
  // The builder's agent has just an id and a name. Discovery actually runs the agent, so the
  // fuller one from taskFor replaces it.
  task["agent"] = taskFor("t-map")["agent"];
  api.QueueTasks({task});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete)) << daemonLog();
  agentPID();
  const DaemonCall done = onlyCall(kComplete, "t-map");
  EXPECT_EQ(done.Body().value("output", ""), "done");
  EXPECT_EQ(done.Body().value("work_dir", ""), "");
  ASSERT_EQ(api.Calls(kValidate).size(), 2u) << "retried after the 503";
  EXPECT_EQ(api.Calls(kValidate)[1].Body(), (Json{{"output", "done"}}));
  std::vector<std::string> kinds;
  // Progress calls without an activity are passed over; the remaining ones keep the order in which
  // they were sent.
  for (const DaemonCall& c : api.Calls(kProgress)) {
    if (c.Body().contains("activity")) kinds.push_back(c.Body()["activity"].value("kind", ""));
  }
  // Stops the test before front() and back() could be called on an empty list.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "preparing");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "analyzing"), kinds.end());
  EXPECT_EQ(kinds.back(), "submitting");
  EXPECT_EQ(world.MustGit({"worktree", "list", "--porcelain"}, repo),
            "worktree " + repo + "\nHEAD " + head + "\nbranch refs/heads/main");
}

// A recording of about 65 s of speech (espeak-ng, padded by repetition with sox) in the
// test's own directory; empty when the programs are missing.
std::string speechRecording(const testsupport::TempHome& dir) {
  for (const char* tool : {"espeak-ng", "sox", "ffmpeg", "ffprobe"}) {
    if (!LookPath(tool)) return "";
  }
  // The first element is the program and the rest are its arguments. A program that cannot start
  // and one that exits with an error both give false.
  auto run = [](std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = args.front();
    spec.args.assign(args.begin() + 1, args.end());
    Result<ProcessResult> r = RunProcess(Context::Background(), spec);
    return r && r->Success();
  };
  const std::string speech = dir.Join("speech.wav");
  const std::string recording = dir.Join("meeting.wav");
  // "repeat 20" adds twenty repetitions to the original, so the sentence plays 21 times, and trim
  // cuts the result at 65 s. The sentence must last at least about 3.1 s (65 / 21) to fill that
  // length. The output is 8 kHz mono.
  if (!run({"espeak-ng", "-w", speech, "Good morning everyone. This is the weekly sync about the release plan."}) ||
      !run({"sox", speech, "-r", "8000", "-c", "1", recording, "repeat", "20", "trim", "0", "65"})) {
    return "";
  }
  return recording;
}

// Runs the same meeting twice. The first run stops at a refused key after two chunks; the second
// receives those two segments back, transcribes the third and writes the minutes.
TEST_F(CapabilityTasksBinaryTest, AMeetingRunTranscribesResumesAndStopsOnARefusedKey) {
  testsupport::TempHome media;
  const std::string recording = speechRecording(media);
  if (recording.empty()) GTEST_SKIP() << "espeak-ng, sox or ffmpeg is missing (scripts/install-deps installs them)";
  const std::string bytes = ReadFile(recording).value_or("");
  ASSERT_FALSE(bytes.empty());

  // The gateway: two chunks transcribed, a refused key on the third; on the re-run the
  // third chunk and the minutes.
  testsupport::FakeServer gateway;
  // Sources refer to transcript segments by id. The action's id is empty here because the daemon
  // is expected to fill it in.
  const std::string minutes =
      R"({"summary":"Release sync","chapters":[{"title":"Plan","summary":"The plan","sources":["s000002"]}],)"
      R"("decisions":[],"actions":[{"id":"","text":"Ship it","owner":"","due":"","sources":["s000000"]}]})";
  // One list of replies serves both runs: the first run uses up three of them, ending with the
  // 401, and the second uses the last two.
  gateway.OnSequence("POST", "/v1/chat/completions",
                     {Reply::JSON(200, chatAnswer("good morning")), Reply::JSON(200, chatAnswer("weekly sync")),
                      Reply::Status(401), Reply::JSON(200, chatAnswer("release plan")),
                      Reply::JSON(200, chatAnswer(minutes))});
  const std::string grant(64, 'g');
  // Builds the task for either run. Both share run id mrun-1, so the second continues the first,
  // and the gateway address and key reach the daemon through the agent's custom environment.
  auto meetingTask = [&](const std::string& id, const Json& resume) {
    Json task = taskFor(id);
    task.erase("issue_id");
    task["agent"]["billing_account"] = "personal";
    task["agent"]["custom_env"]["TAVIX_CLAUDE_GATEWAY_BASE_URL"] = gateway.URL();
    task["agent"]["custom_env"]["TAVIX_CLAUDE_GATEWAY_KEY"] = "sk-gateway";
    Json capability = {{"key", "meeting-minutes"},
                       {"run_id", "mrun-1"},
                       {"phase", "processing"},
                       {"output_contract", "meeting-processing-v1"},
                       {"grant", grant},
                       {"input", {{"meeting_id", "meet-1"}, {"media_id", "media-1"}, {"run_id", "mrun-1"}, {"locale", "en"}}}};
    // The first run passes null, which leaves the resume key out altogether instead of sending it
    // as null.
    if (!resume.is_null()) capability["resume"] = resume;
    task["context"] = Json{{"capability", capability}};
    return task;
  };
  constexpr std::string_view kMedia = "GET /api/capability-execution/meeting-minutes/{run}/media";
  constexpr std::string_view kCheckpoint = "POST /api/capability-execution/meeting-minutes/{run}/checkpoint";
  constexpr std::string_view kPreview = "PUT /api/capability-execution/meeting-minutes/{run}/preview";
  constexpr std::string_view kResult = "POST /api/capability-execution/meeting-minutes/{run}/result";
  api.Script(kMedia, Reply::Status(200, bytes).WithHeader("Content-Type", "audio/wav"));
  api.QueueTasks({meetingTask("t-meet-1", nullptr)});
  startForeground();
  ASSERT_TRUE(waitFor(kFail)) << daemonLog();
  // The HTTP status is part of the error code, so the server can tell a refused key from other
  // gateway failures.
  EXPECT_EQ(onlyCall(kFail, "t-meet-1").Body().value("error", ""), "meeting_gateway_http_401");
  std::vector<DaemonCall> checkpoints = api.Calls(kCheckpoint);
  ASSERT_EQ(checkpoints.size(), 3u);  // preparing, then two chunks
  EXPECT_EQ(checkpoints[0].Body(), (Json{{"stage", "preparing"}, {"current", 0}, {"total", 0}, {"duration", 0}}));
  // The last checkpoint says 2 of 3: the 65 s recording is split into three chunks, and the
  // refused third one adds no checkpoint. It holds all segments so far, not just the newest, which
  // is what makes it enough to resume from.
  const Json progress = checkpoints[2].Body();
  EXPECT_EQ(progress.value("stage", ""), "transcribing");
  EXPECT_EQ(progress.value("current", 0), 2);
  EXPECT_EQ(progress.value("total", 0), 3);
  ASSERT_EQ(progress["segments"].size(), 2u);
  EXPECT_EQ(progress["segments"][1].value("id", ""), "s000001");
  EXPECT_EQ(progress["segments"][1].value("text", ""), "weekly sync");
  // The calls that fetch the media and report progress are authorised by the run's own grant.
  for (const DaemonCall& c : api.Calls()) {
    if (HasPrefix(c.route, "GET /api/capability-execution") || HasPrefix(c.route, "POST /api/capability-execution")) {
      EXPECT_EQ(c.request.Header("Authorization"), "Bearer " + grant) << c.route;
      EXPECT_EQ(c.Param("run"), "mrun-1");
    }
  }
  EXPECT_TRUE(api.Calls(kResult).empty());
  // A refused key ends the run at once: two successes and one 401 make three requests, with no
  // retry.
  EXPECT_EQ(gateway.RequestsTo("POST", "/v1/chat/completions").size(), 3u);
  EXPECT_EQ(gateway.RequestsTo("POST", "/v1/chat/completions")[0].Header("Authorization"), "Bearer sk-gateway");

  // The server hands the reported segments back: only the third chunk is transcribed.
  api.QueueTasks({meetingTask("t-meet-2", progress["segments"])});
  ASSERT_TRUE(waitFor(kComplete)) << daemonLog();
  EXPECT_EQ(onlyCall(kComplete, "t-meet-2").Body().value("output", ""), R"({"run_id":"mrun-1"})");
  // The gateway's list covers both runs, 3 + 2 requests. Index 3 is therefore the resumed chunk
  // and index 4 the minutes.
  const std::vector<testsupport::RecordedRequest> asked = gateway.RequestsTo("POST", "/v1/chat/completions");
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[3].JSONBody()["messages"][0]["content"].size(), 2u) << "a transcription carries audio";
  EXPECT_EQ(asked[4].JSONBody()["messages"][0]["content"].size(), 1u) << "the minutes call does not";

  // Counted over both runs, so the preview is uploaded a single time.
  ASSERT_EQ(api.Calls(kPreview).size(), 1u);
  const std::string preview = api.Calls(kPreview)[0].request.body;
  EXPECT_GT(preview.size(), 1000u);
  // An MP3 starts with an ID3 tag or with a frame header whose first byte is 0xFF. The cast
  // matters because a plain char may be signed and would then not equal 0xFF.
  EXPECT_TRUE(HasPrefix(preview, "ID3") || static_cast<unsigned char>(preview[0]) == 0xFF) << "an MP3";
  ASSERT_EQ(api.Calls(kResult).size(), 1u);
  const Json result = api.Calls(kResult)[0].Body();
  EXPECT_EQ(result.value("contract", ""), "meeting-processing-v1");
  // The default is true, so a result that lacks the field fails here as well.
  EXPECT_FALSE(result.value("partial", true));
  ASSERT_EQ(result["segments"].size(), 3u);
  // The first two segments come from the resumed data and the third from this run; ids go on
  // counting across the two.
  const char* ids[] = {"s000000", "s000001", "s000002"};
  const char* texts[] = {"good morning", "weekly sync", "release plan"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result["segments"][i].value("id", ""), ids[i]);
    EXPECT_EQ(result["segments"][i].value("text", ""), texts[i]);
  }
  // Segment times count from the start of the recording, not of the chunk, so the last segment
  // ends near 65 s.
  EXPECT_NEAR(result["segments"][2].value("end", 0.0), 65, 0.5);
  EXPECT_EQ(result["minutes"].value("summary", ""), "Release sync");
  // The gateway sent an empty id for this action, and the result carries one of 64 characters.
  EXPECT_EQ(result["minutes"]["actions"][0].value("id", "").size(), 64u);
  EXPECT_FALSE(Contains(daemonLog(), "sk-gateway"));
  EXPECT_FALSE(Contains(daemonLog(), grant));
}

}  // namespace
}  // namespace tavix::cmd::testing
