// Pruning of a real bare clone: a garbage-collection pass removes a stale task
// directory and, in the same pass, the agent branch of the worktree it held; the
// live task's branch and every branch outside agent/ stay, and commits that only the
// stale branch reached are kept under a backup ref.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/execenv/markers.h"
#include "daemon/gc/gc.h"
#include "daemon/gc/repo_prune.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon::gc {
namespace {

using namespace std::chrono_literals;

class RepoPruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gitEnv = {"HOME=" + home.Path(),
              "PATH=" + Getenv("PATH"),
              "GIT_CONFIG_GLOBAL=" + home.Join(".gitconfig"),
              "GIT_CONFIG_NOSYSTEM=1",
              "GIT_AUTHOR_NAME=T",
              "GIT_AUTHOR_EMAIL=t@example.test",
              "GIT_COMMITTER_NAME=T",
              "GIT_COMMITTER_EMAIL=t@example.test"};
    root = home.Join("workspaces");
    std::string origin = home.Join("origin");
    git({"init", "-q", "-b", "main", origin});
    ASSERT_FALSE(WriteFileAtomic(origin + "/README", "hello\n", 0644));
    git({"-C", origin, "add", "-A"});
    git({"-C", origin, "commit", "-q", "-m", "initial"});
    bare = JoinPath(root, ".repos", ws, "example.test+org+repo.git");
    git({"clone", "-q", "--bare", origin, bare});
  }

  std::string git(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.env = gitEnv;
    auto r = RunProcess(Context::Background(), spec);
    EXPECT_TRUE(r && r->Success()) << JoinStrings(spec.args, " ") << ": " << (r ? r->err : r.error().Message());
    return r ? TrimSpace(r->out) : std::string();
  }

  std::vector<std::string> refs(const std::string& prefix) {
    std::string out = git({"-C", bare, "for-each-ref", "--format=%(refname)", prefix});
    return out.empty() ? std::vector<std::string>{} : Split(out, "\n");
  }

  // A task directory with a worktree of the clone on its own agent branch.
  std::string addTask(const std::string& task, const std::string& branch) {
    std::string work = JoinPath(root, ws, task, "workdir", "repo");
    git({"-C", bare, "worktree", "add", "-q", "-b", branch, work, "main"});
    EXPECT_FALSE(execenv::WriteTaskRootMarker(JoinPath(root, ws, task), ws, task));  // the daemon made it
    return work;
  }

  testsupport::TempHome home;
  testsupport::CapturedLog log;
  std::vector<std::string> gitEnv;
  const std::string ws = "11111111-aaaa-bbbb-cccc-000000000001";
  std::string root, bare;
};

TEST_F(RepoPruneTest, AStaleWorktreesBranchGoesInThePassThatRemovedItsDirectory) {
  const std::string staleWork = addTask("stale-task", "agent/claude/aaaa1111");
  addTask("live-task", "agent/claude/bbbb2222");
  // The stale task committed work that no other ref has; another stale branch holds
  // nothing of its own; a user branch and main are outside agent/.
  ASSERT_FALSE(WriteFileAtomic(staleWork + "/work.txt", "unpushed\n", 0644));
  git({"-C", staleWork, "add", "-A"});
  git({"-C", staleWork, "commit", "-q", "-m", "agent work"});
  const std::string unpushed = git({"-C", staleWork, "rev-parse", "HEAD"});
  git({"-C", bare, "branch", "agent/claude/cccc3333", "main"});
  git({"-C", bare, "branch", "feature", "main"});

  // The live task's directory is held by its task; the stale one has no metadata and
  // is past the orphan age, so the pass removes it.
  const std::string liveDir = JoinPath(root, ws, "live-task");
  const std::string staleDir = JoinPath(root, ws, "stale-task");
  auto clock = std::make_shared<testsupport::FakeClock>(std::chrono::system_clock::now() + 1000h);
  int locks = 0;
  GarbageCollectorDeps deps;
  deps.settings.WorkspacesRoot = root;
  deps.clock = clock;
  deps.logger = log.logger;
  deps.gitEnv = gitEnv;
  // Only the live task's directory is held; every other reservation is granted.
  struct livePins final : gc::Pins {
    explicit livePins(std::string live) : live(std::move(live)) {}
    bool isActiveEnvRoot(const std::string& p) override { return p == live; }
    gc::Reservation reserveEnvRootForGC(const std::string&) override { return {nullptr, true}; }
    gc::Reservation reserveCodexStoreForDeletion(const std::string&) override { return {nullptr, true}; }
    std::string live;
  } pins(liveDir);
  deps.pins = &pins;
  deps.withRepoLock = [&](const std::string& path, const std::function<Error()>& fn) {
    EXPECT_EQ(path, bare);
    ++locks;
    return fn();
  };
  GarbageCollector collector(std::move(deps));
  gcStats stats = collector.runGC(Context::Background());

  EXPECT_FALSE(PathExists(staleDir));
  EXPECT_TRUE(PathExists(liveDir));
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(refs("refs/heads/"), (std::vector<std::string>{"refs/heads/agent/claude/bbbb2222", "refs/heads/feature",
                                                            "refs/heads/main"}));
  EXPECT_EQ(refs(std::string(kBackupRefPrefix)),
            (std::vector<std::string>{std::string(kBackupRefPrefix) + "agent/claude/aaaa1111"}));
  EXPECT_EQ(git({"-C", bare, "rev-parse", std::string(kBackupRefPrefix) + "agent/claude/aaaa1111"}), unpushed);
  EXPECT_EQ(stats.branchesDeleted, 2);
  EXPECT_EQ(stats.branchesBackedUp, 1);

  // A second pass finds nothing stale and runs no maintenance.
  RepoPruneDeps prune;
  prune.logger = log.logger;
  prune.gitEnv = gitEnv;
  RepoPruneResult again = pruneRepoWorktrees(root, prune);
  EXPECT_EQ(again.deleted, 0);
  int maintenance = 0;
  for (const std::string& line : log.Lines()) {
    maintenance += line.find("gc: deleted stale agent branches") != std::string::npos;
  }
  EXPECT_EQ(maintenance, 1);
}

TEST_F(RepoPruneTest, AFailedWorktreeScanDeletesNothing) {
  git({"-C", bare, "branch", "agent/claude/dddd4444", "main"});
  RepoPruneDeps prune;
  prune.logger = log.logger;
  prune.gitEnv = gitEnv;
  // A git that fails "worktree list" and runs everything else.
  std::string wrapper = home.Join("bin/git");
  ASSERT_FALSE(MkdirAll(PathDir(wrapper), 0755));
  ASSERT_FALSE(WriteFileAtomic(wrapper,
                               "#!/bin/sh\ncase \"$3 $4\" in \"worktree list\") echo broken >&2; exit 3;; esac\n"
                               "exec git \"$@\"\n",
                               0755));
  prune.gitProgram = wrapper;
  RepoPruneResult got = pruneRepoWorktrees(root, prune);
  EXPECT_EQ(got.deleted, 0);
  EXPECT_EQ(refs("refs/heads/agent/"), (std::vector<std::string>{"refs/heads/agent/claude/dddd4444"}));
}

}  // namespace
}  // namespace tavix::daemon::gc
