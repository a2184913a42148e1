// A daemon that is never started, for driving the task runner directly: the fake
// daemon API, a manual clock, a temporary HOME with a workspaces root, an agent table
// of fake "claude" and "codex" programs, and a launch hook that records what the
// first half of the run handed over while the run's cleanups are still pending.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "daemon/daemon.h"
#include "daemon_test_access.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon::runnertest {

using testsupport::Reply;

// What the launch half was given, and the state of the world at that moment.
struct Handoff {
  std::string workDir;
  std::string root;
  bool localDirectory = false;
  std::string brief;
  std::string briefFile;  // the instruction file's text then
  std::string prompt;
  std::string tempDir;
  bool tempDirExisted = false;
  std::string continuity;
  std::string priorSessionID;
  bool reuseSucceeded = false;
  bool workdirReused = false;
  std::string effectiveRunMode;
  std::string visibleLanguage;
  std::string executablePath;
  std::string model;
  std::string traceRunID;
};

// Repositories are never fetched in these tests.
class NoRepoCache : public repoCacheBackend {
 public:
  Error Sync(std::string_view, const std::vector<repocache::RepoInfo>&) override { return {}; }
  std::string Lookup(std::string_view, std::string_view) const override { return ""; }
  Result<repocache::WorktreeResult> CreateWorktree(const repocache::WorktreeParams&) override {
    return Fail(NewError("no worktrees in these tests"));
  }
  Error WithRepoLock(const std::string&, const std::function<Error()>& fn) override { return fn(); }
};

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    claudePath = testsupport::InstallFakeAgent(home.Join("bin"), "claude", "echo 2.1.0");
    codexPath = testsupport::InstallFakeAgent(home.Join("bin"), "codex", "echo codex-cli 0.40.0");
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "daemon-1";
    cfg.WorkspacesRoot = home.Join("ws");
    cfg.MaxConcurrentTasks = 1;
    cfg.Agents = {{"claude", AgentEntry{claudePath, "claude", "sonnet"}},
                  {"codex", AgentEntry{codexPath, "codex", ""}},
                  {"hermes", AgentEntry{claudePath, "", ""}}};
    DaemonDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    daemon = New(log.logger, cfg, deps);
    daemon->setRepoCache(std::make_shared<NoRepoCache>());
    DaemonTestAccess(*daemon).Watch("ws-1", {Runtime{"rt-1", "Claude", "claude", "online", ""}});
    SetHooks({});
  }

  // The hooks of the test with the recording launch unless the test brings its own.
  void SetHooks(taskRunnerHooks hooks) {
    if (!hooks.launch) {
      hooks.launch = [this](const Context&, Task& task, preparedTask& p, cleanupStack&) -> Result<TaskResult> {
        Handoff h;
        h.workDir = p.env->WorkDir;
        h.root = p.env->RootDir;
        h.localDirectory = p.env->LocalDirectory;
        h.brief = p.brief;
        auto text = ReadFile(JoinPath(p.env->WorkDir, "CLAUDE.md"));
        h.briefFile = text ? *text : "";
        h.prompt = p.prompt;
        h.tempDir = p.taskTempDir;
        h.tempDirExisted = PathExists(p.taskTempDir);
        h.continuity = p.taskCtx.SessionContinuityState;
        h.priorSessionID = task.PriorSessionID;
        h.reuseSucceeded = p.reuseSucceeded;
        h.workdirReused = p.workdirReused;
        h.effectiveRunMode = p.effectiveRunMode;
        h.visibleLanguage = p.visibleLanguage;
        h.executablePath = p.executablePath;
        h.model = p.model;
        h.traceRunID = p.traceRunID;
        handoff = h;
        TaskResult r;
        r.Status = "completed";
        r.WorkDir = h.workDir;
        r.EnvRoot = h.root;
        return r;
      };
    }
    daemon->setTaskRunnerHooks(std::move(hooks));
  }

  static TaskPtr MakeTask(const std::string& id) {
    auto t = std::make_shared<Task>();
    t->ID = id;
    t->RuntimeID = "rt-1";
    t->WorkspaceID = "ws-1";
    t->IssueID = "iss-1";
    t->AgentID = "ag-1";
    AgentData a;
    a.ID = "ag-1";
    a.Name = "Ada";
    a.Instructions = "Keep answers short.";
    t->Agent = a;
    t->Repos = {RepoData{"https://git.example/r.git", "", "main"}};
    t->ClaimedAt = SysTime{} + std::chrono::hours(1);
    return t;
  }

  Result<TaskResult> Run(const TaskPtr& task, const std::string& provider = "claude") {
    return daemon->runTask(Context::Background(), task, provider, 0, log.logger);
  }

  std::string PredictedRoot(const Task& t) const {
    return execenv::PredictRootDir(home.Join("ws"), t.WorkspaceID, t.ID);
  }

  // What the run must have given back on its way out, whatever the way was.
  void ExpectReleased(const Task& t) {
    EXPECT_FALSE(daemon->isActiveEnvRoot(PredictedRoot(t))) << "predicted root still pinned";
    EXPECT_EQ(daemon->taskRepoDefaultRef("ws-1", t.ID, "https://git.example/r.git"), "") << "repo refs kept";
    // The lease renewer is gone: time passing brings no renewal.
    const std::size_t leases = api.Calls("POST /api/daemon/runtimes/{runtime}/tasks/{task}/prepare-lease").size();
    clock->Advance(std::chrono::seconds(60));
    EXPECT_EQ(api.Calls("POST /api/daemon/runtimes/{runtime}/tasks/{task}/prepare-lease").size(), leases);
  }

  std::size_t Count(std::string_view route) const { return api.Calls(route).size(); }

  // Whether the lease renewer is parked on its next tick: a renewal's own 10 s bound
  // is a sleep on the clock too, so the renewer is the one sleeper once the latest
  // sleep is not that bound. Polled within a real-time bound.
  bool WaitForLeaseTick() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<Duration> sleeps = clock->Sleeps();
      if (clock->Sleepers() == 1 && !sleeps.empty() && sleeps.back() != std::chrono::seconds(10)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::string claudePath, codexPath;
  std::unique_ptr<Daemon> daemon;
  std::optional<Handoff> handoff;
};

}  // namespace tavix::daemon::runnertest
