// The refresh of a workspace's copies, a task's copy and the page upload, with a
// scripted snapshot source and the fake server taking the upload.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/codewiki/cache.h"
#include "daemon/codewiki/sync.h"
#include "support/captured_log.h"
#include "support/fake_server.h"
#include "support/guard.h"
#include "support/gunzip.h"
#include "support/temp_home.h"

namespace tavix::codewiki {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using daemon::CodeWikiSnapshot;
using daemon::CodeWikiSnapshotMeta;

// Stands in for the server: it answers from list and snapshots and records each project asked for,
// so that tests can prove a download did not happen. The test's fields are read by the refresh and
// task threads, so they are filled before those start.
class scriptedSource final : public SnapshotSource {
 public:
  Result<std::vector<CodeWikiSnapshotMeta>> ListCodeWikiSnapshots(const Context&,
                                                                  const std::string&) const override {
    return list;
  }
  Result<CodeWikiSnapshot> GetCodeWikiSnapshot(const Context&, const std::string&,
                                               const std::string& project) const override {
    // The lock is held while onFetch runs. The callback must therefore neither take mu nor fetch
    // from this source, because a std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mu);
    fetched.push_back(project);
    // Runs before the outcome is chosen, so a test can act between the request and the answer, for
    // instance to end the context while the snapshot is still on its way.
    if (onFetch) onFetch();
    if (down) return Fail(NewError("connection refused"));
    auto it = snapshots.find(project);
    if (it == snapshots.end()) return Fail(NewError("404"));
    return it->second;
  }

  std::vector<CodeWikiSnapshotMeta> list;
  std::map<std::string, CodeWikiSnapshot> snapshots;
  bool down = false;
  std::function<void()> onFetch;  // called with each fetch
  // The interface's methods are const, so the lock and the record they change have to be mutable.
  mutable std::mutex mu;
  mutable std::vector<std::string> fetched;
};

class CodeWikiSyncTest : public ::testing::Test {
 protected:
  // An empty base URL suits the tests that upload nothing. Each call builds a new CodeWikiSync
  // over the same source, home and log, so the copies on disk carry over from one to the next.
  CodeWikiSync make(std::string baseURL = "") {
    CodeWikiSyncDeps deps;
    deps.source = source;
    deps.workspacesRoot = home.Path();
    deps.serverBaseURL = std::move(baseURL);
    deps.logger = log.logger;
    // Puts a task's root at <home>/ws-1/task-1, the place where the upload tests lay out their
    // pages.
    deps.predictRootDir = [](const std::string& root, const std::string& ws, const std::string& id) {
      return JoinPath(root, ws, id);
    };
    return CodeWikiSync(std::move(deps));
  }
  std::string cacheDir(const std::string& project) const { return CodeWikiCacheDir(home.Path(), "ws-1", project); }

  testsupport::TempHome home;
  testsupport::CapturedLog log;
  std::shared_ptr<scriptedSource> source = std::make_shared<scriptedSource>();
};

TEST_F(CodeWikiSyncTest, RefreshFetchesOnlyStaleCopiesItCanKeep) {
  // The stamp is stored with blanks around it while the list says "s1". That no fetch follows
  // shows that the blanks do not count in the comparison.
  ASSERT_FALSE(ReplaceCodeWikiCache(Context::Background(), cacheDir("current"), "current", " s1 ", {{"a.md", "", "a"}}));
  // One project is current and one has no copy yet. The others cannot be kept: one has a blank
  // stamp, and the ids "a/b" and ".." are not single directory names.
  source->list = {{"current", "s1"}, {"stale", "s2"}, {"blank", "  "}, {"a/b", "s3"}, {"..", "s4"}};
  // The snapshot's own stamp differs from the list's on purpose, to show which of the two is
  // recorded. Recording this one would make the copy look stale at each refresh.
  source->snapshots["stale"] = CodeWikiSnapshot{"server-own-stamp", {{"p.md", "P", "# P"}}};
  CodeWikiSync sync = make();
  sync.syncWorkspaceCodeWiki(Context::Background(), "ws-1");
  // The copy is stamped with the list's stamp; ids that cannot be directories are
  // never downloaded.
  EXPECT_EQ(source->fetched, (std::vector<std::string>{"stale"}));
  EXPECT_EQ(LocalWikiSyncedAt(cacheDir("stale")), "s2");
  EXPECT_EQ(*ReadFile(JoinPath(cacheDir("stale"), "p.md")), "# P");

  source->fetched.clear();
  // The copy now carries "s2", which equals the list, so the second refresh has nothing to fetch.
  sync.syncWorkspaceCodeWiki(Context::Background(), "ws-1");
  EXPECT_TRUE(source->fetched.empty()) << "a current copy costs no download";
}

TEST_F(CodeWikiSyncTest, TaskCopyFallsBackToAnOlderCopy) {
  CodeWikiSync sync = make();
  source->snapshots["wp"] = CodeWikiSnapshot{" s9 ", {{"p.md", "", "v9"}}};
  // No stamp in the task's context: the snapshot's own.
  EXPECT_EQ(sync.ensureCodeWikiCache(Context::Background(), "ws-1", {"wp", "", "", {}, ""}), cacheDir("wp"));
  // The snapshot's stamp " s9 " is trimmed before it is recorded.
  EXPECT_EQ(LocalWikiSyncedAt(cacheDir("wp")), "s9");
  // A newer stamp while the server is down: the older copy serves.
  source->down = true;
  // The task asks for s10, the copy has s9 and the fetch fails. The old directory is returned and
  // its stamp stays s9, so a later call can still see that it is out of date.
  EXPECT_EQ(sync.ensureCodeWikiCache(Context::Background(), "ws-1", {"wp", "", "", {}, "s10"}), cacheDir("wp"));
  EXPECT_EQ(LocalWikiSyncedAt(cacheDir("wp")), "s9");
  // Without any copy there is nothing to use.
  EXPECT_EQ(sync.ensureCodeWikiCache(Context::Background(), "ws-1", {"other", "", "", {}, "s1"}), "");
  // An id that is no directory name: no fetch at all.
  source->fetched.clear();
  EXPECT_EQ(sync.ensureCodeWikiCache(Context::Background(), "ws-1", {"x/y", "", "", {}, "s1"}), "");
  EXPECT_TRUE(source->fetched.empty());
}

// A big replacement is written without the lock that the currency tests take, so a
// task needing another project's copy goes on while it is written.
TEST_F(CodeWikiSyncTest, ATaskCopyDoesNotWaitForAReplacementBeingWritten) {
  source->list = {{"big", "s1"}};
  source->snapshots["big"] = CodeWikiSnapshot{"s1", {{"a.md", "", "a"}, {"b/c.md", "", "c"}}};
  source->snapshots["small"] = CodeWikiSnapshot{"s2", {{"s.md", "", "s"}}};
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: written says that the replacement has reached the hook, released
  // lets it go on.
  bool written = false, released = false;
  CodeWikiSyncDeps deps;
  deps.source = source;
  deps.workspacesRoot = home.Path();
  deps.logger = log.logger;
  // Holds the replacement of "big" at the point where its copy is written. Other projects return
  // at once, otherwise the task's own copy would stop here too. Waiting on cv gives up mu, so the
  // test can read written and set released.
  deps.copyWritten = [&](const std::string& project) {
    if (project != "big") return;
    std::unique_lock lock(mu);
    written = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  CodeWikiSync sync(std::move(deps));
  // Runs twice on the normal path, once by hand and once at scope exit; setting the flag again
  // does no harm.
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  std::jthread refresh([&] { sync.syncWorkspaceCodeWiki(Context::Background(), "ws-1"); });
  // Whatever fails below, the held replacement goes on before the threads are joined.
  ScopeExit releaseAtEnd(release);
  {
    std::unique_lock lock(mu);
    // The task may start only once the replacement is known to be held. Without this wait it could
    // finish before the refresh began, and the test would pass without proving anything.
    ASSERT_TRUE(cv.wait_for(lock, testsupport::Guard(30s), [&] { return written; }));
  }
  std::promise<std::string> got;
  std::future<std::string> copy = got.get_future();
  std::jthread task([&] { got.set_value(sync.ensureCodeWikiCache(Context::Background(), "ws-1",
                                                                {"small", "", "", {}, "s2"})); });
  // The outcome is stored and checked after the release. An ASSERT at this point would leave the
  // scope at once, and locals are destroyed in reverse order: task would be joined before
  // releaseAtEnd runs, and a task stuck behind the held replacement would never end.
  const bool inTime = copy.wait_for(testsupport::Guard(30s)) == std::future_status::ready;
  release();
  ASSERT_TRUE(inTime) << "the task's copy waited for another project's replacement";
  EXPECT_EQ(copy.get(), cacheDir("small"));
  // The refresh has to be finished before its copy is read, since it was released just above.
  refresh.join();
  EXPECT_EQ(LocalWikiSyncedAt(cacheDir("big")), "s1");
  EXPECT_EQ(*ReadFile(JoinPath(cacheDir("big"), "b/c.md")), "c");
}

// The daemon's stop ends a refresh or a task copy whose replacement is being written:
// nothing is installed and nothing is left beside the copies.
TEST_F(CodeWikiSyncTest, AnEndedContextStopsTheReplacement) {
  source->list = {{"wp", "s1"}, {"next", "s1"}};
  std::vector<CodeWikiPage> pages;
  for (int i = 0; i < 50; ++i) pages.push_back({"p" + std::to_string(i) + ".md", "", "x"});
  source->snapshots["wp"] = CodeWikiSnapshot{"s1", pages};
  source->snapshots["next"] = CodeWikiSnapshot{"s1", pages};
  // The same stop is tried through both entry points. Neither round installs anything, so the
  // second starts with no copy, like the first.
  for (bool taskCopy : {false, true}) {
    SCOPED_TRACE(taskCopy ? "task copy" : "refresh");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The stop arrives once the snapshot is in, before its pages are written.
    source->onFetch = cancel;
    CodeWikiSync sync = make();
    if (taskCopy) {
      // With the context ended and no older copy to fall back on, the task gets an empty path.
      EXPECT_EQ(sync.ensureCodeWikiCache(ctx, "ws-1", {"wp", "", "", {}, "s1"}), "");
    } else {
      sync.syncWorkspaceCodeWiki(ctx, "ws-1");
      // The list names two projects, so a refresh that ignored the stop would have fetched "next"
      // as well.
      EXPECT_EQ(source->fetched, std::vector<std::string>{"wp"}) << "the refresh went on after the stop";
    }
    EXPECT_FALSE(PathExists(cacheDir("wp")));
    std::error_code ec;
    // This form of is_empty returns false on an error. The check therefore also needs the parent
    // directory to exist, not merely to hold no staging directory.
    EXPECT_TRUE(stdfs::is_empty(PathDir(cacheDir("wp")), ec)) << "a staging directory was left behind";
    // A stop is not a failure, so neither round may log a line.
    EXPECT_TRUE(log.Lines().empty()) << JoinStrings(log.Lines(), "\n");
    source->fetched.clear();
  }
}

// The token has blanks around it so that the upload's header shows whether they are trimmed.
daemon::Task wikiTask(const std::string& runtimeConfig) {
  daemon::Task task;
  task.ID = "task-1";
  task.WorkspaceID = "ws-1";
  task.AuthToken = " tvt_task ";
  // Agent is an optional, so it needs a value before its RuntimeConfig can be set through the
  // arrow.
  task.Agent = daemon::AgentData{};
  task.Agent->RuntimeConfig = runtimeConfig;
  return task;
}

// The slash in the project id has to be escaped in the request path. Such an id is refused as a
// cache directory name, but the upload accepts it.
const std::string kWikiConfig =
    R"({"code_wiki":{"project_id":"wp/1","repo_url":"/r.git","dir_name":"wiki-repo","config":{}}})";

TEST_F(CodeWikiSyncTest, UploadsTheCollectedPagesGzipped) {
  testsupport::FakeServer server;
  server.On("PUT", "*", testsupport::Reply::JSON(200, Json::object()));
  // The path joins the predicted root, "workdir", the section's dir_name and the default pages
  // directory; a difference in any part would leave the upload without pages.
  const std::string wiki = JoinPath(home.Path(), "ws-1/task-1/workdir/wiki-repo/wiki");
  ASSERT_FALSE(MkdirAll(JoinPath(wiki, "b"), 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(wiki, "b/two.md"), "# Two\n", 0644));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(wiki, "one.md"), "one", 0644));
  // The two trailing slashes must not show up in the request, whose target begins with a single
  // one.
  make(server.URL() + "//").syncCodeWikiSnapshot(Context::Background(), wikiTask(kWikiConfig));

  std::vector<testsupport::RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const testsupport::RecordedRequest& req = reqs[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/api/capabilities/code-wiki/projects/wp%2F1/wiki-snapshot");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tvt_task");
  EXPECT_EQ(req.Header("X-Workspace-ID"), "ws-1");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The exact text fixes the order of the pages and of their keys. Titles come from the heading
  // ("Two") or else from the file name ("one"), and the content keeps its heading line.
  EXPECT_EQ(testsupport::Gunzip(req.body), R"({"pages":[{"path":"b/two.md","title":"Two","content":"# Two\n"},)"
                              R"({"path":"one.md","title":"one","content":"one"}]})");
}

TEST_F(CodeWikiSyncTest, ARejectedUploadIsLoggedWithTheStartOfTheAnswer) {
  testsupport::FakeServer server;
  // The answer is much longer than the 300 characters that are logged, so the cut can be seen.
  server.On("PUT", "*", testsupport::Reply::Text(413, std::string(1000, 'x')));
  const std::string wiki = JoinPath(home.Path(), "ws-1/task-1/workdir/wiki-repo/wiki");
  ASSERT_FALSE(MkdirAll(wiki, 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(wiki, "a.md"), "a", 0644));
  make(server.URL()).syncCodeWikiSnapshot(Context::Background(), wikiTask(kWikiConfig));
  const std::string lines = JoinStrings(log.Lines(), "\n");
  EXPECT_TRUE(Contains(lines, "code wiki sync: upload rejected")) << lines;
  EXPECT_TRUE(Contains(lines, "status=413")) << lines;
  EXPECT_TRUE(Contains(lines, "body=" + std::string(300, 'x'))) << lines;
  // Together with the check above this fixes the length exactly: 300 characters in a row are
  // present, 301 are not.
  EXPECT_FALSE(Contains(lines, std::string(301, 'x')));
}

// An empty wiki, a token of blanks alone and a configuration without the section each end the
// upload before any request. These are ordinary states of a task, so the log stays empty too.
TEST_F(CodeWikiSyncTest, NothingIsSentWithoutPagesTokenOrWiki) {
  testsupport::FakeServer server;
  server.On("PUT", "*", testsupport::Reply::JSON(200, Json::object()));
  ASSERT_FALSE(MkdirAll(JoinPath(home.Path(), "ws-1/task-1/workdir/wiki-repo/wiki"), 0755));
  CodeWikiSync sync = make(server.URL());
  sync.syncCodeWikiSnapshot(Context::Background(), wikiTask(kWikiConfig));  // an empty wiki
  daemon::Task noToken = wikiTask(kWikiConfig);
  noToken.AuthToken = " ";
  sync.syncCodeWikiSnapshot(Context::Background(), noToken);
  sync.syncCodeWikiSnapshot(Context::Background(), wikiTask(R"({"other":true})"));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(log.Lines().empty()) << JoinStrings(log.Lines(), "\n");
}

}  // namespace
}  // namespace tavix::codewiki
