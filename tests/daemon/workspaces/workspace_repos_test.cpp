#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/control/control_routes.h"
#include "workspaces_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

constexpr std::string_view kRepos = "GET /api/daemon/workspaces/{workspace}/repos";
const std::string kURL = "https://git.example/acme/app.git";

// A cache that holds what Sync was given; Sync can be made to wait until Lookup has
// been called a number of times, and to fail. `mu` guards every field.
class FakeRepoCache : public repoCacheBackend {
 public:
  Error Sync(std::string_view, const std::vector<repocache::RepoInfo>& repos) override {
    std::unique_lock lk(mu);
    ++syncs;
    cv.wait_for(lk, 5s, [&] { return lookups >= syncAfterLookups; });
    lastSynced.clear();
    for (const auto& r : repos) lastSynced.push_back(r.URL);
    if (failWith) return failWith;
    for (const auto& r : repos) cached.insert(r.URL);
    return {};
  }
  std::string Lookup(std::string_view, std::string_view url) const override {
    std::lock_guard lk(mu);
    ++lookups;
    cv.notify_all();
    return cached.count(std::string(url)) ? "/cache/" + std::string(url) : "";
  }
  Result<repocache::WorktreeResult> CreateWorktree(const repocache::WorktreeParams&) override {
    return Fail(NewError("not used"));
  }
  Error WithRepoLock(const std::string&, const std::function<Error()>& fn) override { return fn(); }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int lookups = 0;
  int syncAfterLookups = 0;
  int syncs = 0;
  Error failWith;
  std::set<std::string> cached;
  std::vector<std::string> lastSynced;  // the URLs of the latest Sync
};

struct ReposFixture {
  ReposFixture() {
    h.repoCache = cache;
    h.access().Watch("ws-1", {});
  }
  void ServerLists(std::vector<std::string> urls, Json settings = nullptr) {
    Json repos = Json::array();
    for (const auto& u : urls) repos.push_back(Json{{"url", u}});
    Json body{{"workspace_id", "ws-1"}, {"repos", repos}, {"repos_version", "v2"}};
    if (!settings.is_null()) body["settings"] = settings;
    h.api.Script(kRepos, Reply::JSON(200, body));
  }
  Workspaces& ws() { return *h.workspaces; }
  WorkspacesHarness h;
  testsupport::FakeDaemonAPI& api = h.api;
  std::shared_ptr<FakeRepoCache> cache = std::make_shared<FakeRepoCache>();
};

TEST(WorkspaceRepos, TaskReposAreStoredTrimmedWithTheFirstRefPerURL) {
  ReposFixture f;
  f.ws().registerTaskRepos("ws-1", "task-1",
                              {{"  " + kURL + " ", "", " main "}, {kURL, "", "dev"}, {"   ", "", "x"}});
  f.ws().registerTaskRepos("ws-1", "", {{"https://git.example/other.git", "", "v1"}});
  EXPECT_EQ(f.ws().taskRepoDefaultRef("ws-1", "task-1", " " + kURL), "main");
  EXPECT_TRUE(f.ws().workspaceRepoAllowed("ws-1", kURL));
  EXPECT_FALSE(f.ws().workspaceRepoAllowed("ws-1", " " + kURL));  // allow test does not trim
  EXPECT_TRUE(f.ws().workspaceRepoAllowed("ws-1", "https://git.example/other.git"));
  EXPECT_EQ(f.ws().taskRepoDefaultRef("ws-1", "", "https://git.example/other.git"), "");

  f.ws().clearTaskRepoRefs("ws-1", " task-1 ");
  EXPECT_EQ(f.ws().taskRepoDefaultRef("ws-1", "task-1", kURL), "");
  EXPECT_TRUE(f.ws().workspaceRepoAllowed("ws-1", kURL));

  // Unwatched workspaces keep nothing.
  f.ws().registerTaskRepos("ws-x", "task-2", {{kURL, "", "main"}});
  EXPECT_FALSE(f.ws().workspaceRepoAllowed("ws-x", kURL));
}

// The brief shows URLs with their passwords masked, and the agent checks out what it
// was shown: the masked form leads back to the one allowed URL behind it, never to a
// URL of another workspace and never when two allowed URLs mask alike.
TEST(WorkspaceRepos, AMaskedURLLeadsBackToTheOneAllowedURLBehindIt) {
  ReposFixture f;
  const std::string real = "https://bot:s3cret@git.example/app.git";
  const std::string shown = "https://xxxxx@git.example/app.git";
  f.ws().registerTaskRepos("ws-1", "task-1", {{real, "", "main"}});
  EXPECT_EQ(f.ws().unmaskRepoURL("ws-1", shown), real);
  EXPECT_EQ(f.ws().unmaskRepoURL("ws-1", real), real);
  EXPECT_EQ(f.ws().unmaskRepoURL("ws-1", kURL), kURL);
  EXPECT_EQ(f.ws().unmaskRepoURL("ws-x", shown), shown);

  f.ws().registerTaskRepos("ws-1", "task-2", {{"https://bot:other@git.example/app.git", "", "main"}});
  EXPECT_EQ(f.ws().unmaskRepoURL("ws-1", shown), shown);
}

TEST(WorkspaceRepos, CoAuthorSettingFromTheWorkspaceSettings) {
  struct Case {
    const char* name;
    Json settings;  // null: the answer has none
    bool want;
  };
  const std::vector<Case> cases = {
      {"github off wins over co-author on", Json{{"github_enabled", false}, {"co_authored_by_enabled", true}}, false},
      {"co-author off", Json{{"co_authored_by_enabled", false}}, false},
      {"co-author on", Json{{"github_enabled", true}, {"co_authored_by_enabled", true}}, true},
      {"empty object", Json::object(), true},
      {"wrong type", Json{{"co_authored_by_enabled", "no"}}, true},
      {"no settings", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReposFixture f;
    f.ServerLists({kURL}, c.settings);
    ASSERT_TRUE(f.ws().refreshWorkspaceRepos(Context::Background(), "ws-1"));
    EXPECT_EQ(f.ws().workspaceCoAuthoredByEnabled("ws-1"), c.want);
  }
  ReposFixture f;
  EXPECT_TRUE(f.ws().workspaceCoAuthoredByEnabled("ws-unwatched"));
}

TEST(WorkspaceRepos, ReadinessErrors) {
  {
    ReposFixture f;
    f.h.repoCache = nullptr;
    EXPECT_EQ(f.ws().ensureRepoReady(Context::Background(), "ws-1", kURL).Message(), "repo cache not initialized");
  }
  {
    ReposFixture f;
    EXPECT_EQ(f.ws().ensureRepoReady(Context::Background(), "ws-9", kURL).Message(),
              "workspace is not watched by this daemon: ws-9");
  }
  {
    // Cached and allowed on entry, but the fresh list no longer has it.
    ReposFixture f;
    f.ServerLists({kURL});
    ASSERT_TRUE(f.ws().refreshWorkspaceRepos(Context::Background(), "ws-1"));
    f.cache->cached.insert(kURL);
    f.ServerLists({});
    EXPECT_TRUE(Is(f.ws().ensureRepoReady(Context::Background(), "ws-1", kURL), ErrRepoNotConfigured));
    EXPECT_EQ(f.api.Calls(kRepos).size(), 2u);
  }
  {
    // Configured, but the clone fails: the recorded error is named.
    ReposFixture f;
    f.ServerLists({kURL});
    f.cache->failWith = NewError("clone: permission denied");
    Error err = f.ws().ensureRepoReady(Context::Background(), "ws-1", " " + kURL + " ");
    EXPECT_EQ(err.Message(), "repo is configured but not synced: clone: permission denied");
    EXPECT_EQ(f.ws().workspaceLastRepoSyncErr("ws-1"), "clone: permission denied");
  }
  {
    ReposFixture f;
    f.api.Script(kRepos, Reply::Status(500, "down"));
    Error err = f.ws().ensureRepoReady(Context::Background(), "ws-1", kURL);
    EXPECT_EQ(err.Message().rfind("refresh workspace repos: ", 0), 0u) << err.Message();
  }
}

TEST(WorkspaceRepos, TaskRepoSurvivesARefreshThatLacksIt) {
  ReposFixture f;
  f.ws().registerTaskRepos("ws-1", "task-1", {{kURL, "", ""}});
  f.ServerLists({"https://git.example/acme/other.git"});
  ASSERT_TRUE(f.ws().refreshWorkspaceRepos(Context::Background(), "ws-1"));
  EXPECT_TRUE(f.ws().workspaceRepoAllowed("ws-1", kURL));
}

TEST(WorkspaceRepos, ReposOfANewWorkspaceAndOfTasksAreSyncedInTheBackground) {
  ReposFixture f;
  const std::string other = "https://git.example/acme/other.git";
  const std::string third = "https://git.example/acme/third.git";
  f.api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"ws-2","name":"Two"}])")));
  f.api.Script("POST /api/daemon/register",
               Reply::JSON(200, Json{{"runtimes", Json::parse(R"([{"id":"r1","name":"Claude","provider":"claude",
                 "status":"online"}])")}, {"repos", Json::array({Json{{"url", kURL}}})}, {"repos_version", "v1"}}));
  ASSERT_FALSE(f.ws().syncWorkspacesFromAPI(Context::Background(), false));
  ASSERT_TRUE(f.h.JoinShortTasks());
  EXPECT_EQ(f.cache->lastSynced, (std::vector<std::string>{kURL}));
  EXPECT_TRUE(f.ws().workspaceRepoAllowed("ws-2", kURL));

  // Of a task's repositories only those not both allowed and cached are synced.
  f.ws().registerTaskRepos("ws-2", "task-1", {{kURL, "", ""}, {other, "", ""}});
  ASSERT_TRUE(f.h.JoinShortTasks());
  EXPECT_EQ(f.cache->syncs, 2);
  EXPECT_EQ(f.cache->lastSynced, (std::vector<std::string>{other}));

  // A failed sync is recorded for the workspace until a later one succeeds.
  f.cache->failWith = NewError("clone: permission denied");
  f.ws().registerTaskRepos("ws-2", "task-2", {{third, "", ""}});
  ASSERT_TRUE(f.h.JoinShortTasks());
  EXPECT_EQ(f.ws().workspaceLastRepoSyncErr("ws-2"), "clone: permission denied");
  EXPECT_TRUE(f.h.LogHas("repo cache sync failed workspace_id=ws-2"));
  f.cache->failWith = {};
  f.ws().registerTaskRepos("ws-2", "task-2", {{third, "", ""}});
  ASSERT_TRUE(f.h.JoinShortTasks());
  EXPECT_EQ(f.ws().workspaceLastRepoSyncErr("ws-2"), "");
  EXPECT_EQ(f.cache->syncs, 4);
}

TEST(WorkspaceRepos, ConcurrentReadinessCallsRefreshAndSyncOnce) {
  ReposFixture f;
  f.ServerLists({kURL});
  ASSERT_TRUE(f.ws().refreshWorkspaceRepos(Context::Background(), "ws-1"));  // allowed, not cached
  // The first caller's sync waits until the second caller has looked at the cache
  // on entry (the first caller looks three times itself: on entry, again under the
  // lock, after the refresh), so the second one is then waiting for the first.
  f.cache->syncAfterLookups = 4;
  Error first, second;
  std::thread a([&] { first = f.ws().ensureRepoReady(Context::Background(), "ws-1", kURL); });
  std::thread b([&] { second = f.ws().ensureRepoReady(Context::Background(), "ws-1", kURL); });
  a.join();
  b.join();
  EXPECT_FALSE(first) << first.Message();
  EXPECT_FALSE(second) << second.Message();
  EXPECT_EQ(f.cache->syncs, 1);
  EXPECT_EQ(f.api.Calls(kRepos).size(), 2u);  // the seeding one and one refresh
}

}  // namespace
}  // namespace tavix::daemon
