// The built daemon's code-wiki traffic against the fake server: what a wiki-maintaining
// task uploads from a wiki repository that commits symbolic links, the heartbeat's
// refresh of a workspace's copies while a snapshot is still downloading, and a task and
// a stop while a large copy is being written.
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/daemon_task_fixture.h"
#include "support/guard.h"
#include "support/gunzip.h"

namespace tavix::cmd::testing {
namespace {

constexpr std::string_view kHeartbeat = "POST /api/daemon/heartbeat";
constexpr std::string_view kSnapshotList = "GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots";
constexpr std::string_view kSnapshot = "GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots/{wiki}";
constexpr std::string_view kUpload = "PUT /api/capabilities/code-wiki/projects/{project}/wiki-snapshot";

// A gate the fake server's handler waits at until the test opens it; opened at the
// latest when the test ends, so no server thread stays held.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};
struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->Open(); }
};

class DaemonCodeWikiTest : public DaemonTaskBinaryTest {
 protected:
  // A task of the agent "Ada" whose runtime configuration names the wiki repository.
  Json wikiTask(const std::string& id, const std::string& project, const std::string& repo) const {
    Json task = taskFor(id);
    task["agent"]["runtime_config"] = Json{{"code_wiki", Json{{"project_id", project},
                                                               {"repo_url", repo},
                                                               {"dir_name", "wiki-repo"},
                                                               {"config", Json::object()}}}};
    return task;
  }

  // Every run of the agent starts, succeeds and ends.
  void completeEveryTask() {
    claude.Script("@read\n" + initLine("sess") + "\n" + successLine("sess", "done") + "\n@eof\n");
  }

  // The pages of every upload of the project, each upload's paths joined by ",".
  std::vector<std::string> uploadedPaths(const std::string& project, std::string& allBodies) {
    std::vector<std::string> uploads;
    for (const DaemonCall& call : api.Calls(kUpload)) {
      if (call.Param("project") != project) continue;
      const std::string body = testsupport::Gunzip(call.request.body);
      allBodies += body;
      Json pages = Json::parse(body, nullptr, false);
      std::vector<std::string> paths;
      if (pages.is_object() && pages["pages"].is_array()) {
        for (const Json& p : pages["pages"]) paths.push_back(p.value("path", ""));
      }
      uploads.push_back(JoinStrings(paths, ","));
    }
    return uploads;
  }
};

void symlinkAt(const std::string& target, const std::string& at) {
  ASSERT_FALSE(MkdirAll(PathDir(at), 0755));
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// What the links of a wiki repository point at never goes up as a page: neither the
// daemon's own configuration with its token, nor the process environment, nor a
// directory outside the checkout; a wiki directory that is itself a link is refused,
// and the task's reply says so.
TEST_F(DaemonCodeWikiTest, AWikiUploadNeverFollowsTheRepositorysLinks) {
  ASSERT_FALSE(MkdirAll(home.Join("outside"), 0755));
  ASSERT_FALSE(WriteFileAtomic(home.Join("outside/secret.md"), "# outside the checkout\n", 0644));

  // The links below the wiki directory: relative (climbing to the root and down to the
  // daemon's configuration) and absolute, to files and to a directory.
  const std::string linked = world.NewRemote("wiki-links");
  world.Commit(linked, "wiki/page.md", "# Page\n", "a page");
  std::string climb;
  for (int i = 0; i < 40; ++i) climb += "../";
  symlinkAt(climb + configPath.substr(1), JoinPath(linked, "wiki/leak-config.md"));
  symlinkAt("/proc/self/environ", JoinPath(linked, "wiki/env.md"));
  symlinkAt(home.Join("outside"), JoinPath(linked, "wiki/outside"));
  symlinkAt("page.md", JoinPath(linked, "wiki/alias.md"));
  world.MustGit({"add", "-A"}, linked);
  world.MustGit({"commit", "-q", "-m", "links"}, linked);

  // A wiki directory that is a link to a directory outside the checkout.
  const std::string linkedRoot = world.NewRemote("wiki-root");
  symlinkAt(home.Join("outside"), JoinPath(linkedRoot, "wiki"));
  world.MustGit({"add", "-A"}, linkedRoot);
  world.MustGit({"commit", "-q", "-m", "linked wiki"}, linkedRoot);

  completeEveryTask();
  api.QueueTasks({wikiTask("t-links", "wp-links", linked)});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete, 1));
  // Once at the start and once at the success.
  ASSERT_TRUE(waitFor(kUpload, 2));
  api.QueueTasks({wikiTask("t-root", "wp-root", linkedRoot)});
  ASSERT_TRUE(waitFor(kComplete, 2));
  stopForeground();
  agentPID();

  std::string bodies;
  EXPECT_EQ(uploadedPaths("wp-links", bodies), (std::vector<std::string>{"page.md", "page.md"})) << daemonLog();
  EXPECT_FALSE(Contains(bodies, "tavix_pat_test")) << "the daemon's token went up as a wiki page";
  EXPECT_FALSE(Contains(bodies, "PATH=")) << "the process environment went up as a wiki page";
  EXPECT_FALSE(Contains(bodies, "outside the checkout"));

  EXPECT_TRUE(uploadedPaths("wp-root", bodies).empty()) << bodies;
  const std::string log = daemonLog();
  EXPECT_TRUE(Contains(log, "code wiki sync: collect pages failed")) << log;
  EXPECT_TRUE(Contains(log, "/wiki-repo/wiki is a symbolic link; links are not followed")) << log;
  EXPECT_TRUE(Contains(log, "t-root")) << log;
  // The refusal is the task's news too, not only the log's: its reply says so.
  EXPECT_EQ(onlyCall(kComplete, "t-root").Body().value("output", ""),
            "done\n\nThe code wiki was not uploaded: code wiki directory wiki-repo/wiki is a symbolic link; "
            "links are not followed");
  EXPECT_EQ(onlyCall(kComplete, "t-links").Body().value("output", ""), "done");
}

// While a workspace's snapshot is still downloading, later heartbeats start no second
// download of it; and the daemon's stop ends the download instead of waiting for it.
TEST_F(DaemonCodeWikiTest, HeartbeatsDuringADownloadStartNoOtherAndAStopEndsIt) {
  auto gate = std::make_shared<Gate>();
  GateOpener openAtEnd{gate};
  api.Script(kSnapshotList,
             Reply::JSON(200, Json::parse(R"({"snapshots":[{"wiki_project_id":"wp-big","synced_at":"s1"}]})")));
  api.Respond(kSnapshot, [gate](const DaemonCall&) {
    gate->Wait();
    return Reply::JSON(200, Json::parse(R"({"synced_at":"s1","pages":[{"path":"a.md","title":"A","content":"a"}]})"));
  });
  startForeground();
  ASSERT_TRUE(waitFor(kSnapshot, 1));
  // Several heartbeats answered while the download is held.
  const std::size_t beats = api.Calls(kHeartbeat).size();
  ASSERT_TRUE(waitFor(kHeartbeat, beats + 3));
  EXPECT_EQ(api.Calls(kSnapshot).size(), 1u) << "heartbeats started further downloads of the held snapshot";
  EXPECT_EQ(api.Calls(kSnapshotList).size(), 1u);

  std::optional<ExitStatus> st = stopForeground(testsupport::Guard(std::chrono::seconds(20)));
  ASSERT_TRUE(st);
  const std::string log = daemonLog();
  EXPECT_FALSE(Contains(log, "did not stop within its bound")) << log;
}

// A large snapshot's copy is written without holding up a task that needs another
// project's copy, and a stop while it is written ends the daemon within its bound.
TEST_F(DaemonCodeWikiTest, ALargeCopyHoldsUpNeitherATaskNorTheStop) {
  constexpr int kPages = 40000;
  Json pages = Json::array();
  for (int i = 0; i < kPages; ++i) {
    const std::string n = std::to_string(i);
    pages.push_back(Json{{"path", "d" + std::to_string(i % 100) + "/p" + n + ".md"}, {"title", n}, {"content", n}});
  }
  const std::string big = Json{{"synced_at", "s1"}, {"pages", pages}}.dump();
  api.Script(kSnapshotList,
             Reply::JSON(200, Json::parse(R"({"snapshots":[{"wiki_project_id":"wp-big","synced_at":"s1"}]})")));
  api.Respond(kSnapshot, [big](const DaemonCall& call) {
    if (call.Param("wiki") == "wp-big") return Reply::Text(200, big).WithHeader("Content-Type", "application/json");
    return Reply::JSON(200, Json::parse(R"({"synced_at":"s2","pages":[{"path":"s.md","title":"S","content":"s"}]})"));
  });
  claude.Script("@read\n" + initLine("sess") + "\n" + textLine("Working") + "\n@hang\n");
  startForeground();
  ASSERT_TRUE(waitFor(kSnapshot, 1));

  // The big answer is being read or written out: a task of another wiki project comes.
  Json task = taskFor("t-wiki");
  task["code_wiki_context"] = Json{{"wiki_project_id", "wp-small"}, {"synced_at", "s2"}};
  api.QueueTasks({task});
  ASSERT_TRUE(waitFor(kStart, 1)) << "the task waited for another project's copy";
  ASSERT_TRUE(waitFor(kMessages, 1));
  agentPID();
  std::optional<ExitStatus> st = stopForeground(testsupport::Guard(std::chrono::seconds(20)));
  ASSERT_TRUE(st);
  const std::string log = daemonLog();
  EXPECT_FALSE(Contains(log, "did not stop within its bound")) << log;
  // The task's copy is whole; the big one is whole or absent, never half-written.
  const std::string copies = JoinPath(dir, "workspaces/ws-1/.code-wiki");
  EXPECT_TRUE(PathExists(JoinPath(copies, "wp-small/s.md"))) << log;
  if (PathExists(JoinPath(copies, "wp-big"))) {
    EXPECT_TRUE(PathExists(JoinPath(copies, "wp-big/.meta.json")));
    EXPECT_TRUE(PathExists(JoinPath(copies, "wp-big/d99/p" + std::to_string(kPages - 1) + ".md")));
  }
}

}  // namespace
}  // namespace tavix::cmd::testing
