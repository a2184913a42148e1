/*
 * Checks how Cache::CreateWorktree turns a synced repository into a checkout for one task. The
 * fixture syncs one remote into a cache with a fixed clock; the tests then call CreateWorktree
 * with Params and examine the result with git, run in the worktree, the remote or the cache's
 * clone. A repository must be synced first, or the call fails with "repo not found in cache".
 * Worktrees of one remote share one clone, so branches, exclude lines and the hook left by one
 * call are there for the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/git_fixture.h"

namespace tavix::repocache {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kWS = "ws-1";
// The first eight characters, 3f2a9c1e, are what the expected branch names carry.
constexpr const char* kTask = "3f2a9c1e-77aa-4b0e-9d3c-0a1b2c3d4e5f";
// A fixed clock makes the time suffix of a colliding branch predictable.
constexpr long kNow = 1'700'000'000;

// GoogleTest builds a new fixture object per test, so no clone, branch or hook carries over from
// one test to another.
class WorktreeTest : public ::testing::Test {
 protected:
  WorktreeTest() {
    CacheOptions opts;
    opts.env = world.Env();
    opts.now = [] { return SysTime(std::chrono::seconds(kNow)); };
    cache = std::make_unique<Cache>(world.Path("workspaces/.repos"), Logger(), opts);
    remote = world.NewRemote("remote/tool");
    // Sync yields an error value that is false on success. EXPECT is used because the ASSERT
    // macros return from the function, which a constructor does not allow.
    EXPECT_FALSE(cache->Sync(kWS, {{remote}}));
  }

  // An empty ref asks for the default branch. The agent name has capitals, spaces and brackets on
  // purpose, so that the branch name shows how it is reduced to "code-reviewer-bot".
  WorktreeParams Params(const std::string& workDir, const std::string& ref = "") {
    return {.WorkspaceID = kWS, .RepoURL = remote, .WorkDir = workDir, .Ref = ref,
            .AgentName = "Code Reviewer (Bot)", .TaskID = kTask, .CoAuthoredByEnabled = true};
  }

  std::string Head(const std::string& dir) { return world.MustGit({"rev-parse", "HEAD"}, dir); }
  std::string Status(const std::string& dir) { return world.MustGit({"status", "--porcelain"}, dir); }

  // Declared before cache, so it is destroyed after it and the cache never outlives the world its
  // paths come from.
  testing::GitWorld world;
  std::unique_ptr<Cache> cache;
  std::string remote;
};

TEST_F(WorktreeTest, CreatesAWorktreeOnAnAgentBranchFromOrigin) {
  std::string workDir = world.Path("env/workdir");
  auto r = cache->CreateWorktree(Params(workDir));
  ASSERT_TRUE(r) << r.error().Message();
  // The directory below workDir takes the last segment of the remote's path: remote/tool gives
  // workDir/tool.
  EXPECT_EQ(r->Path, workDir + "/tool");
  EXPECT_EQ(r->BranchName, "agent/code-reviewer-bot/3f2a9c1e");
  // symbolic-ref fails on a detached HEAD, so this also proves that the branch is really checked
  // out.
  EXPECT_EQ(world.MustGit({"symbolic-ref", "HEAD"}, r->Path), "refs/heads/agent/code-reviewer-bot/3f2a9c1e");
  EXPECT_EQ(Head(r->Path), Head(remote));

  OrderedJson j = *r;
  // Comparing the dumped text rather than parsed fields pins the key order too: path comes before
  // branch_name.
  EXPECT_EQ(j.dump(), R"({"path":")" + r->Path + R"(","branch_name":"agent/code-reviewer-bot/3f2a9c1e"})");
}

TEST_F(WorktreeTest, ExcludesHideTheAgentsFilesFromStatus) {
  auto r = cache->CreateWorktree(Params(world.Path("env/workdir")));
  ASSERT_TRUE(r) << r.error().Message();
  for (const char* f : {"CLAUDE.md", "AGENTS.md", "CODEBUDDY.md", ".agent_context/issue_context.md",
                        ".claude/skills/x/SKILL.md", ".opencode/a", ".deveco/b", ".codebuddy/c"}) {
    std::string p = JoinPath(r->Path, f);
    ASSERT_FALSE(MkdirAll(PathDir(p), 0755));
    ASSERT_FALSE(WriteFileAtomic(p, "x", 0644));
  }
  // The control: an ordinary untracked file must still show, or an exclude that hid everything
  // would pass as well.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(r->Path, "mine.txt"), "x", 0644));
  EXPECT_EQ(Status(r->Path), "?? mine.txt");

  // A second checkout adds no second line for a pattern already there.
  auto again = cache->CreateWorktree(Params(world.Path("env2/workdir")));
  ASSERT_TRUE(again) << again.error().Message();
  // Git resolves info/exclude to the repository's common directory, which linked worktrees share.
  // That is why the second checkout could add its patterns again. The answer may be absolute or
  // relative to the worktree, hence the check for a leading slash.
  std::string exclude = world.MustGit({"rev-parse", "--git-path", "info/exclude"}, r->Path);
  auto text = ReadFile(exclude.front() == '/' ? exclude : JoinPath(r->Path, exclude));
  ASSERT_TRUE(text);
  // Splitting gives one part more than there are matches, so 2 parts mean one match and a missing
  // line would give 1.
  EXPECT_EQ(Split(*text, "\n.claude\n").size(), 2u);
}

TEST_F(WorktreeTest, RequestedRefsResolveAgainstOriginFirst) {
  // The tagged commit is older than the tip, so the commit a worktree lands on tells which ref was
  // used.
  std::string tagged = world.Commit(remote, "t.txt", "t\n", "tagged");
  world.MustGit({"tag", "v1"}, remote);
  std::string tip = world.Commit(remote, "u.txt", "u\n", "tip");
  ASSERT_FALSE(cache->Sync(kWS, {{remote}}));
  // A stale local main in the clone must not win over the fetched origin/main.
  std::string bare = cache->Lookup(kWS, remote);
  // Were the local branch preferred, "main" would give the tagged commit instead of tip.
  world.MustGit({"-C", bare, "update-ref", "refs/heads/main", tagged});

  struct Case {
    // The last row has blanks around the name and must resolve like "main".
    std::string ref, wantHead;
  } cases[] = {{"main", tip}, {"v1", tagged}, {tagged, tagged}, {" main ", tip}};
  int n = 0;
  for (const auto& c : cases) {
    WorktreeParams p = Params(world.Path("ref" + std::to_string(n)), c.ref);
    // The worktrees share one clone, so separate task IDs keep their branches apart. With a fixed
    // clock, repeated collisions on one ID would also produce the same suffixed name.
    p.TaskID = "task-" + std::to_string(n++);
    auto r = cache->CreateWorktree(p);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().Message();
    EXPECT_EQ(Head(r->Path), c.wantHead) << c.ref;
  }

  // An unknown ref is an error and does not fall back to the default branch.
  auto missing = cache->CreateWorktree(Params(world.Path("refX"), "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cannot resolve requested ref \"nope\" in repo cache at " + bare);
}

// Refs and URLs that begin with a dash could be read by git as options, and ".." as a workspace or
// repository name would lead out of the cache directory. The last row is well formed but was never
// synced, so it fails at the lookup instead.
TEST_F(WorktreeTest, RefusesOptionLikeAndUnsafeInput) {
  struct Case {
    WorktreeParams p;
    std::string want;
  } cases[] = {
      {Params(world.Path("w"), "--output=/tmp/x"), "requested ref must not begin with \"-\""},
      {Params("relative/dir"), "work directory must be absolute"},
      {{.WorkspaceID = "..", .RepoURL = remote, .WorkDir = world.Path("w")}, "not a single path segment"},
      {{.WorkspaceID = kWS, .RepoURL = "-x", .WorkDir = world.Path("w")}, "repository URL must not begin"},
      {{.WorkspaceID = kWS, .RepoURL = "https://h/org/..", .WorkDir = world.Path("w")}, "repository name"},
      {{.WorkspaceID = kWS, .RepoURL = world.Path("remote/none"), .WorkDir = world.Path("w")},
       "repo not found in cache: "},
  };
  for (const auto& c : cases) {
    auto r = cache->CreateWorktree(c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
}

TEST_F(WorktreeTest, SecondCheckoutOfOneTaskGetsATimeSuffixedBranch) {
  auto first = cache->CreateWorktree(Params(world.Path("a")));
  ASSERT_TRUE(first) << first.error().Message();
  // The first checkout's branch already exists in the shared clone, and git refuses to create a
  // branch of the same name again.
  auto second = cache->CreateWorktree(Params(world.Path("b")));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->BranchName, "agent/code-reviewer-bot/3f2a9c1e-" + std::to_string(kNow));
}

TEST_F(WorktreeTest, AFollowUpRefreshesTheWorktreeOntoANewBranch) {
  std::string workDir = world.Path("env/workdir");
  auto first = cache->CreateWorktree(Params(workDir));
  ASSERT_TRUE(first) << first.error().Message();
  // Three kinds of leftover work follow: a commit, a changed README.md and a stray file. The
  // commit must survive on its branch, while the other two must be gone from the refreshed
  // worktree.
  std::string committed = world.Commit(first->Path, "work.txt", "w\n", "agent work");
  ASSERT_FALSE(WriteFileAtomic(JoinPath(first->Path, "README.md"), "changed\n", 0644));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(first->Path, "stray.txt"), "s\n", 0644));
  // No Sync follows this commit, so the second CreateWorktree has to fetch it itself to reach tip.
  std::string tip = world.Commit(remote, "new.txt", "n\n", "upstream moved");

  WorktreeParams p = Params(workDir);
  p.TaskID = "99999999-0000-0000-0000-000000000000";
  auto second = cache->CreateWorktree(p);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_EQ(second->BranchName, "agent/code-reviewer-bot/99999999");
  EXPECT_EQ(Head(second->Path), tip);
  EXPECT_EQ(Status(second->Path), "");
  // The earlier task's commit stays on its branch in the clone.
  std::string bare = cache->Lookup(kWS, remote);
  EXPECT_EQ(world.MustGit({"-C", bare, "rev-parse", "refs/heads/" + first->BranchName}), committed);

  // The same task once more collides with its own branch and gets the suffix.
  auto third = cache->CreateWorktree(p);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->BranchName, "agent/code-reviewer-bot/99999999-" + std::to_string(kNow));
}

TEST_F(WorktreeTest, DirectoriesThatAreNotOurWorktreesAreLeftAlone) {
  std::string workDir = world.Path("env/workdir");
  // A plain directory, a full clone, a worktree of the user's own repository, and a
  // worktree of this cache that someone moved off the agent branches.
  std::string plain = workDir + "/tool";
  // An ASSERT inside one of these lambdas returns only from the lambda, so the loop still goes on
  // to call CreateWorktree after a failed setup.
  auto setups = std::vector<std::function<void()>>{
      [&] {
        ASSERT_FALSE(MkdirAll(plain, 0755));
        ASSERT_FALSE(WriteFileAtomic(plain + "/keep.txt", "mine", 0644));
      },
      [&] { world.MustGit({"clone", "-q", "--", remote, plain}); },
      [&] {
        std::string own = world.NewRemote("user/own");
        // The branch has the agent/ prefix but belongs to another repository, so the prefix alone
        // must not make the directory ours.
        world.MustGit({"worktree", "add", "-q", "-b", "agent/x/y", "--", plain}, own);
        ASSERT_FALSE(WriteFileAtomic(plain + "/keep.txt", "mine", 0644));
      },
      [&] {
        auto made = cache->CreateWorktree(Params(workDir));
        ASSERT_TRUE(made) << made.error().Message();
        // Here the repository is the right one and only the branch is not an agent branch.
        world.MustGit({"checkout", "-q", "-b", "users-branch"}, plain);
        ASSERT_FALSE(WriteFileAtomic(plain + "/keep.txt", "mine", 0644));
      },
  };
  for (std::size_t i = 0; i < setups.size(); ++i) {
    std::error_code ec;
    // Clears the previous setup's directory. On the first pass there is nothing to remove, which
    // is not an error.
    std::filesystem::remove_all(world.Path("env"), ec);
    setups[i]();
    WorktreeParams p = Params(workDir);
    p.TaskID = "77777777";
    auto r = cache->CreateWorktree(p);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Message(), "create worktree: worktree path already exists and is not a valid git worktree: " +
                                       plain)
        << i;
    // Setup 1 is the full clone, which has no keep.txt to look for.
    if (i != 1) {
      auto kept = ReadFile(plain + "/keep.txt");
      EXPECT_TRUE(kept && *kept == "mine") << i;
    }
  }
}

TEST_F(WorktreeTest, DefaultBranchRules) {
  // Only develop, no origin HEAD: develop is the base.
  std::string dev = world.NewRemote("remote/dev", "develop");
  ASSERT_FALSE(cache->Sync(kWS, {{dev}}));
  std::string bare = cache->Lookup(kWS, dev);
  // The result is dropped because the ref may not exist; it only has to be absent afterwards.
  world.Git({"-C", bare, "symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  WorktreeParams p = Params(world.Path("d"));
  p.RepoURL = dev;
  auto r = cache->CreateWorktree(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Head(r->Path), Head(dev));

  // Several branches, none of them main or master, no origin HEAD, and a bare HEAD
  // naming a branch origin does not have: no default.
  std::string many = world.NewRemote("remote/many", "alpha");
  // A second branch, so that alpha is not the only candidate.
  world.MustGit({"branch", "beta"}, many);
  ASSERT_FALSE(cache->Sync(kWS, {{many}}));
  std::string manyBare = cache->Lookup(kWS, many);
  // The remote's HEAD goes away so that the fetch cannot learn a default again.
  world.MustGit({"symbolic-ref", "HEAD", "refs/heads/gone"}, many);
  world.Git({"-C", manyBare, "symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  // Git lets a symbolic ref name a branch that does not exist, which leaves HEAD without a usable
  // target.
  world.MustGit({"-C", manyBare, "symbolic-ref", "HEAD", "refs/heads/gone"});
  p.RepoURL = many;
  p.WorkDir = world.Path("m");
  auto none = cache->CreateWorktree(p);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), StartsWith("cannot resolve default branch for " + many));
}

class CoAuthorHookTest : public WorktreeTest {
 protected:
  // The hook sits in the clone, not in a worktree, so one file serves every worktree of this
  // remote and the latest CreateWorktree decides its state.
  std::string HookPath() { return JoinPath(cache->Lookup(kWS, remote), "hooks", "prepare-commit-msg"); }
};

TEST_F(CoAuthorHookTest, ARealCommitGetsTheTrailerExactlyOnce) {
  auto r = cache->CreateWorktree(Params(world.Path("env/workdir")));
  ASSERT_TRUE(r) << r.error().Message();
  world.Commit(r->Path, "f.txt", "f\n", "agent change");
  // The hook runs for this amend and the next one with the trailer already in the message, which
  // is where a second copy would appear.
  world.MustGit({"commit", "-q", "--amend", "-m", "agent change\n\n" + std::string(kCoAuthorTrailer)}, r->Path);
  world.MustGit({"commit", "-q", "--amend", "--no-edit"}, r->Path);
  std::string msg = world.MustGit({"log", "-1", "--format=%B"}, r->Path);
  EXPECT_EQ(Split(msg, std::string(kCoAuthorTrailer)).size(), 2u) << msg;
  EXPECT_THAT(msg, StartsWith("agent change\n\n"));
}

TEST_F(CoAuthorHookTest, FollowsTheWorkspaceSettingAndSparesTheUsersHook) {
  auto on = cache->CreateWorktree(Params(world.Path("a")));
  ASSERT_TRUE(on) << on.error().Message();
  ASSERT_TRUE(PathExists(HookPath()));

  WorktreeParams off = Params(world.Path("b"));
  off.CoAuthoredByEnabled = false;
  // Turning the setting off removes the hook that the first checkout installed.
  ASSERT_TRUE(cache->CreateWorktree(off));
  EXPECT_FALSE(PathExists(HookPath()));
  world.Commit(world.Path("b/tool"), "g.txt", "g\n", "no trailer");
  EXPECT_EQ(world.MustGit({"log", "-1", "--format=%B"}, world.Path("b/tool")), "no trailer");

  std::string users = "#!/bin/sh\n# my own hook\n";
  ASSERT_FALSE(WriteFileAtomic(HookPath(), users, 0755));
  off.WorkDir = world.Path("c");
  // The plain and the time-suffixed branch of the default task are taken by the checkouts in a and
  // b, so this one needs its own ID.
  off.TaskID = "another-task";
  ASSERT_TRUE(cache->CreateWorktree(off));
  auto kept = ReadFile(HookPath());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, users);

  WorktreeParams again = Params(world.Path("d"));
  again.TaskID = "third-task";
  ASSERT_TRUE(cache->CreateWorktree(again));
  auto replaced = ReadFile(HookPath());
  ASSERT_TRUE(replaced);
  // The user's hook is left alone only while the setting is off; a checkout with it on writes the
  // cache's script over the file.
  EXPECT_EQ(*replaced, coAuthoredByHookScript());
}

}  // namespace
}  // namespace tavix::repocache
