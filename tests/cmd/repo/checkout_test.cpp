// `tavix repo checkout` as an agent of a daemon task runs it: the built executable, in
// the task's work directory with the task's environment, against a daemon under test
// that clones from a bare git repository of the temporary home.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "daemon/daemon_fixture.h"
#include "daemon/local_routes_fixture.h"
#include "cmd/built_binary.h"

namespace tavix::daemon {
namespace {

using testing::ListWorkspaceRepos;
using testing::NewBareRemote;
using testing::WorldRepoCache;

using Ran = cmd::testing::RunResult;

// Each test gets a running daemon with one workspace, w1, that lists one repository, and with
// task-1 already known to it. The tests then start the real executable through checkout(), which
// reaches the daemon by the port and secret from taskEnv().
class RepoCheckoutBinaryTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    remote = NewBareRemote(world, "app");
    // A real repository that is left out of the workspace list, so refusing it cannot be put down
    // to a failed clone.
    unlisted = NewBareRemote(world, "unlisted");
    ScriptOneWorkspace();
    ListWorkspaceRepos(api, "w1", {remote});
    // The scripted API answers exist before the daemon is made, and the repository cache is set
    // before it starts running. The port is known only after the start, and the tests wait for the
    // loops before they record a task.
    Make(BaseConfig());
    daemon->setRepoCache(WorldRepoCache(home.Join("ws/.repos"), world));
    StartRun();
    port = WaitForPort();
    ASSERT_TRUE(WaitForLoops());

    workDir = home.Join("ws/w1/task-1/workdir");
    ASSERT_FALSE(MkdirAll(workDir, 0755));
    // Stands in for a task start: these records make task-1 count as running and tie it to its
    // work directory. The refusals for task-2 and for a foreign directory are measured against
    // them.
    daemon->localRoutes().recordTaskProvider("task-1", "claude");
    daemon->localRoutes().recordTaskWorkDir("task-1", "w1", workDir);
  }

  // The variables the daemon gives the task's agent.
  std::vector<std::string> taskEnv() const {
    // Reads the port and the secret of the live daemon, so it is usable only once SetUp has
    // finished.
    return {"HOME=" + home.Path(),
            "PATH=/usr/bin:/bin",
            "TAVIX_DAEMON_PORT=" + std::to_string(port),
            std::string(kDaemonControlSecretEnv) + "=" + daemon->ControlSecret(),
            "TAVIX_WORKSPACE_ID=w1",
            "TAVIX_TASK_ID=task-1",
            "TAVIX_AGENT_NAME=Coder"};
  }

  // An empty dir means the task's own work directory; only the foreign directory case passes
  // another.
  Ran checkout(const std::string& url, std::vector<std::string> env, std::string dir = "") {
    ProcessSpec spec;
    spec.args = {"repo", "checkout", url};
    spec.env = std::move(env);
    spec.dir = dir.empty() ? workDir : dir;
    spec.timeout = std::chrono::seconds(60);
    return cmd::testing::runBuiltTavix(std::move(spec));
  }

  repocache::testing::GitWorld world;
  std::string remote, unlisted, workDir;
  int port = 0;
};

TEST_F(RepoCheckoutBinaryTest, CreatesTheWorktreeOnTheAgentBranch) {
  Ran r = checkout(remote, taskEnv());
  ASSERT_EQ(r.code, 0) << r.err;
  // Standard output carries the path and nothing else, so an agent can use it directly, while the
  // readable message goes to standard error. The branch is built from the agent name in lower case
  // and the task ID without its hyphen: Coder and task-1 give agent/coder/task1.
  const std::string path = JoinPath(workDir, "app");
  EXPECT_EQ(r.out, path + "\n");
  EXPECT_EQ(r.err, "Checked out " + remote + " → " + path + " (branch: agent/coder/task1)\n");
  // Asks git itself, so the branch is confirmed in the worktree and not just in the printed
  // message.
  EXPECT_EQ(world.MustGit({"rev-parse", "--abbrev-ref", "HEAD"}, path), "agent/coder/task1");
  EXPECT_TRUE(PathExists(JoinPath(path, "README.md")));
}

TEST_F(RepoCheckoutBinaryTest, RefusalsReachTheAgentWithTheirMessages) {
  const std::string foreign = home.Join("elsewhere");
  ASSERT_FALSE(MkdirAll(foreign, 0755));
  // Copies the task environment without the named variable, then adds it back with the new value.
  // An empty value therefore removes the variable instead of setting it to nothing. Matching on
  // the name plus "=" keeps variables with a longer name of the same beginning.
  auto withEnv = [this](std::string name, std::string value) {
    std::vector<std::string> env;
    for (auto& e : taskEnv()) {
      if (e.rfind(name + "=", 0) != 0) env.push_back(e);
    }
    if (!value.empty()) env.push_back(name + "=" + value);
    return env;
  };
  const std::string secretVar(kDaemonControlSecretEnv);
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> env;
    std::string dir;
    bool channelTask;
    std::string message;
  };
  // Each row changes one thing from the checkout that succeeds above: the URL, one variable, the
  // directory or the daemon's record of the task. The Chinese message tells the agent to read the
  // channel context and confirm project, repository and ref first, and says that no checkout was
  // made.
  for (const Case& c : std::vector<Case>{
           {"repository not allowed", unlisted, taskEnv(), "", false,
            "checkout failed: repo is not configured for this workspace"},
           {"channel task without its context read", remote, taskEnv(), "", true,
            "checkout failed: 无法确认 Channel 任务的上下文。请先读取频道上下文并确认 Project / Repo / Ref；"
            "为避免误修改，当前未执行 checkout。"},
           {"missing secret", remote, withEnv(secretVar, ""), "", false,
            "checkout failed: unauthorized: missing or wrong daemon control secret"},
           {"wrong secret", remote, withEnv(secretVar, "0123"), "", false,
            "checkout failed: unauthorized: missing or wrong daemon control secret"},
           {"foreign work directory", remote, taskEnv(), foreign, false,
            "checkout failed: workdir \"" + foreign + "\" is not the work directory of task \"task-1\"; checkout "
            "refused"},
           {"task that is not running", remote, withEnv("TAVIX_TASK_ID", "task-2"), "", false,
            "checkout failed: task \"task-2\" is not running on this daemon; checkout refused"},
       }) {
    // This is the one row that changes the daemon's state: the task now belongs to a channel whose
    // context has not been read.
    if (c.channelTask) {
      daemon->localRoutes().recordTaskChannelContext("task-1", testing::MainTimelineContext("task-1", "w1", "c-1", "m-1"));
    }
    Ran r = checkout(c.url, c.env, c.dir);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Forgets the task and records it again as SetUp did, so the rows after this one start from a
    // plain task.
    if (c.channelTask) {
      daemon->localRoutes().forgetRunningTask("task-1");
      daemon->localRoutes().recordTaskProvider("task-1", "claude");
      daemon->localRoutes().recordTaskWorkDir("task-1", "w1", workDir);
    }
  }
  // A refusal must leave nothing behind, neither in the task's directory nor in the foreign one.
  EXPECT_FALSE(PathExists(JoinPath(workDir, "app")));
  EXPECT_FALSE(PathExists(JoinPath(foreign, "app")));
  EXPECT_FALSE(PathExists(JoinPath(workDir, "unlisted")));
}

}  // namespace
}  // namespace tavix::daemon
