// Checkouts of one repository that come together share one fetch: a fetch younger than
// the reuse window is reused, an older one is not, and a task whose ref the reused
// fetch lacks fetches anyway. git runs through a wrapper that writes down every call,
// and the cache's clock is the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/git_fixture.h"

namespace tavix::repocache {
namespace {

constexpr const char* kWS = "ws-1";

class FetchReuseTest : public ::testing::Test {
 protected:
  FetchReuseTest() {
    wrapper_ = world.Path("bin/git-logged");
    log_ = world.Path("git-calls.log");
    EXPECT_FALSE(MkdirAll(PathDir(wrapper_), 0755));
    EXPECT_FALSE(WriteFileAtomic(wrapper_, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\nexec git \"$@\"\n", 0755));
    CacheOptions opts;
    opts.env = world.Env();
    opts.gitProgram = wrapper_;
    opts.now = [this] {
      std::lock_guard lk(mu_);
      return now_;
    };
    opts.fetchReuse = kFetchReuse;
    cache = std::make_unique<Cache>(world.Path("workspaces/.repos"), Logger(), opts);
    remote = world.NewRemote("remote/tool");
    EXPECT_FALSE(cache->Sync(kWS, {{remote}}));  // the clone counts as a fetch at t=0
  }

  void Advance(int seconds) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::seconds(seconds);
  }

  // The git calls made since the last call of Calls.
  std::vector<std::string> Calls() {
    auto text = ReadFile(log_);
    std::vector<std::string> all = text ? Split(TrimSpace(*text), "\n") : std::vector<std::string>{};
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }
  static int Fetches(const std::vector<std::string>& calls) {
    int n = 0;
    for (const auto& c : calls) n += Contains(c, " fetch origin") ? 1 : 0;
    return n;
  }

  Result<WorktreeResult> Checkout(const std::string& name, const std::string& ref = "") {
    return cache->CreateWorktree({.WorkspaceID = kWS, .RepoURL = remote, .WorkDir = world.Path("envs/" + name),
                                  .Ref = ref, .AgentName = "Agent", .TaskID = name + "-task",  // ids differ in 8 characters
                                  .CoAuthoredByEnabled = true});
  }
  std::string Head(const std::string& dir) { return world.MustGit({"rev-parse", "HEAD"}, dir); }

  testing::GitWorld world;
  std::unique_ptr<Cache> cache;
  std::string remote;

 private:
  std::string wrapper_, log_;
  std::size_t seen_ = 0;
  std::mutex mu_;
  SysTime now_{std::chrono::seconds(1'700'000'000)};
};

TEST_F(FetchReuseTest, AFetchIsReusedWithinTheWindowOnly) {
  std::string initial = Head(remote);
  (void)Calls();
  struct Step {
    const char* name;
    int advance;        // seconds since the step before
    bool upstreamMoves;  // a new commit upstream just before the checkout
    int wantFetches;
    bool wantsNewest;   // the worktree starts at the newest upstream commit
  } steps[] = {
      {"a", 1, false, 0, true},    // 1 s after the clone
      {"b", 27, true, 0, false},   // 28 s: still the clone's view of upstream
      {"c", 3, false, 1, true},    // 31 s: the window is over
      {"d", 29, true, 0, false},   // 29 s after c's fetch
      {"e", -100, false, 1, true}, // a clock that went back trusts nothing
  };
  std::string newest = initial, seen = initial;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Advance(s.advance);
    if (s.upstreamMoves) newest = world.Commit(remote, std::string(s.name) + ".txt", "x\n", s.name);
    auto r = Checkout(s.name);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Fetches(Calls()), s.wantFetches);
    if (s.wantsNewest) seen = newest;
    EXPECT_EQ(Head(r->Path), seen);
  }
}

TEST_F(FetchReuseTest, ARefTheReusedFetchLacksIsFetched) {
  (void)Calls();
  std::string commit = world.Commit(remote, "n.txt", "n\n", "new commit");
  world.MustGit({"branch", "feature"}, remote);
  struct Case {
    std::string name, ref;
    int wantFetches;
  } cases[] = {
      {"by-commit", commit, 1},
      {"by-branch", "feature", 0},  // the fetch for the commit above brought it
      {"missing", "no-such-ref", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Advance(1);
    auto r = Checkout(c.name, c.ref);
    EXPECT_EQ(Fetches(Calls()), c.wantFetches);
    if (c.name == "missing") {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith("cannot resolve requested ref \"no-such-ref\""));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Head(r->Path), commit);
    }
  }
}

// Tasks arriving together after the window: the first to take the repository's lock
// fetches, the others reuse it; a worktree within the window costs two git calls.
TEST_F(FetchReuseTest, ABatchOfTasksFetchesOnceAndEachWorktreeIsCheap) {
  Advance(60);
  (void)Calls();
  constexpr int kTasks = 4;
  std::vector<std::string> errors(kTasks);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTasks; ++i) {
      threads.emplace_back([&, i] {
        auto r = Checkout("batch" + std::to_string(i));
        if (!r) errors[static_cast<std::size_t>(i)] = r.error().Message();
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Fetches(Calls()), 1);

  Advance(1);
  ASSERT_TRUE(Checkout("one-more"));
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u) << JoinStrings(calls, "\n");
  EXPECT_THAT(calls[0], ::testing::HasSubstr(" rev-parse "));
  EXPECT_THAT(calls[1], ::testing::HasSubstr(" worktree add "));
}

}  // namespace
}  // namespace tavix::repocache
