#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/git_fixture.h"
#include "daemon/repocache/names.h"
#include "support/captured_log.h"

namespace tavix::repocache {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kWS = "ws-1";

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    CacheOptions opts;
    opts.env = world.Env();
    cache = std::make_unique<Cache>(world.Path("workspaces/.repos"), Logger(), opts);
  }

  std::string Bare(const std::string& url) { return cache->Lookup(kWS, url); }
  std::string Ref(const std::string& bare, const std::string& ref) {
    return world.MustGit({"-C", bare, "rev-parse", "--verify", "--quiet", ref});
  }

  testing::GitWorld world;
  std::unique_ptr<Cache> cache;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(SyncTest, ClonesThenFetchesAndFastForwardsLocalHeads) {
  std::string remote = world.NewRemote("remote/tool");
  ASSERT_EQ(Bare(remote), "");

  ASSERT_FALSE(cache->Sync(kWS, {{remote}}));
  std::string bare = Bare(remote);
  ASSERT_EQ(bare, world.Path("workspaces/.repos/ws-1/" + bareDirName(remote)));
  EXPECT_EQ(world.MustGit({"-C", bare, "config", "--get", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*");
  std::string first = world.MustGit({"rev-parse", "HEAD"}, remote);
  EXPECT_EQ(Ref(bare, "refs/remotes/origin/main"), first);
  EXPECT_EQ(Ref(bare, "refs/remotes/origin/HEAD"), first);

  std::string second = world.Commit(remote, "a.txt", "a\n", "second");
  ASSERT_FALSE(cache->Sync(kWS, {{remote}}));
  EXPECT_EQ(Ref(bare, "refs/remotes/origin/main"), second);
  // The clone's own snapshot of main follows origin forward.
  EXPECT_EQ(Ref(bare, "refs/heads/main"), second);
}

TEST_F(SyncTest, EmptyListAndEmptyURLs) {
  EXPECT_FALSE(cache->Sync(kWS, {}));
  EXPECT_TRUE(Exists(world.Path("workspaces/.repos/ws-1")));
  EXPECT_FALSE(cache->Sync(kWS, {{""}}));
}

TEST_F(SyncTest, AFailingRepositoryDoesNotStopTheOthers) {
  std::string missing = world.Path("remote/missing");
  std::string good = world.NewRemote("remote/good");
  Error err = cache->Sync(kWS, {{missing}, {"--upload-pack=touch /tmp/x"}, {good}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("git clone --bare: "));
  EXPECT_THAT(err.Message(), HasSubstr("exit status 128"));
  // The failed clone leaves nothing behind, so it does not count as cached.
  EXPECT_FALSE(Exists(world.Path("workspaces/.repos/ws-1/" + bareDirName(missing))));
  EXPECT_EQ(Bare(missing), "");
  EXPECT_NE(Bare(good), "");

  Error optionLike = cache->Sync(kWS, {{"--upload-pack=touch /tmp/x"}});
  EXPECT_EQ(optionLike.Message(), "repository URL must not begin with \"-\": \"--upload-pack=touch /tmp/x\"");
}

TEST_F(SyncTest, APasswordInTheURLIsMaskedInLogsAndErrors) {
  testsupport::CapturedLog log;
  CacheOptions opts;
  opts.env = world.Env();
  Cache logged(world.Path("workspaces/.repos"), log.logger, opts);
  // Nothing listens on port 1: the clone fails after git has seen the URL.
  Error err = logged.Sync(kWS, {{"http://tok-user:s3cretpw@127.0.0.1:1/app.git"}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("s3cretpw")));
  std::string lines;
  for (const auto& l : log.Lines()) lines += l + "\n";
  EXPECT_THAT(lines, HasSubstr("repo cache: cloning url=http://xxxxx@127.0.0.1:1/app.git"));
  EXPECT_THAT(lines, HasSubstr("repo cache: clone failed"));
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("s3cretpw")));
  // The user name goes too: repository tokens are often given as the user name alone.
  EXPECT_THAT(lines + err.Message(), ::testing::Not(HasSubstr("tok-user")));
}

TEST_F(SyncTest, WorkspaceIDMustBeOneSegment) {
  Error err = cache->Sync("../escape", {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("not a single path segment"));
  EXPECT_FALSE(Exists(world.Path("workspaces/escape")));
  EXPECT_EQ(cache->Lookup("..", "x"), "");
}

TEST_F(SyncTest, FetchMigratesAClonesWithoutRemoteTrackingRefs) {
  std::string remote = world.NewRemote("remote/old");
  world.MustGit({"checkout", "-q", "-b", "feature"}, remote);
  world.Commit(remote, "f.txt", "f\n", "feature");
  world.MustGit({"checkout", "-q", "main"}, remote);
  // A bare clone made the plain way maps nothing to refs/remotes/origin.
  std::string bare = world.Path("workspaces/.repos/ws-1/" + bareDirName(remote));
  world.MustGit({"clone", "-q", "--bare", "--", remote, bare});
  ASSERT_EQ(world.Git({"-C", bare, "config", "--get", "remote.origin.fetch"}).exitCode, 1);
  ASSERT_EQ(Bare(remote), bare);

  ASSERT_FALSE(cache->Fetch(bare));
  EXPECT_EQ(world.MustGit({"-C", bare, "config", "--get", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*");
  EXPECT_EQ(Ref(bare, "refs/remotes/origin/feature"), world.MustGit({"rev-parse", "feature"}, remote));
  EXPECT_EQ(Ref(bare, "refs/remotes/origin/HEAD"), world.MustGit({"rev-parse", "main"}, remote));
}

TEST_F(SyncTest, SnapshotLeavesCheckedOutAndDivergedBranchesAlone) {
  std::string remote = world.NewRemote("remote/snap");
  world.MustGit({"branch", "side"}, remote);
  ASSERT_FALSE(cache->Sync(kWS, {{remote}}));
  std::string bare = Bare(remote);
  std::string mainBefore = Ref(bare, "refs/heads/main");

  // main is checked out in a worktree; side diverges from origin.
  world.MustGit({"-C", bare, "worktree", "add", "-q", "--", world.Path("wt"), "main"});
  std::string localSide = world.Commit(world.Path("wt"), "x.txt", "x\n", "on main in wt");
  world.MustGit({"-C", bare, "update-ref", "refs/heads/side", localSide});
  world.MustGit({"-C", bare, "update-ref", "refs/heads/main", mainBefore});

  world.Commit(remote, "r.txt", "r\n", "remote main");
  world.MustGit({"checkout", "-q", "side"}, remote);
  world.Commit(remote, "s.txt", "s\n", "remote side");
  world.MustGit({"checkout", "-q", "main"}, remote);

  ASSERT_FALSE(cache->Fetch(bare));
  EXPECT_EQ(Ref(bare, "refs/heads/main"), mainBefore);
  EXPECT_EQ(Ref(bare, "refs/heads/side"), localSide);
  EXPECT_NE(Ref(bare, "refs/remotes/origin/main"), mainBefore);
}

TEST_F(SyncTest, RepoLockSerialisesCallbacksOfOneRepository) {
  std::string bare = world.Path("workspaces/.repos/ws-1/x.git");
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto body = [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::yield();
    --inside;
    return Error();
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 200; ++k) (void)cache->WithRepoLock(bare, body);
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
  Error mine = NewError("from callback");
  EXPECT_EQ(cache->WithRepoLock(bare, [&] { return mine; }), mine);
}

}  // namespace
}  // namespace tavix::repocache
