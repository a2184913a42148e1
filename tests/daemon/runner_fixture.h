// A daemon that is never started, for driving the task runner directly: the fake
// daemon API, a manual clock, a temporary HOME with a workspaces root, an agent table
// of fake "claude" and "codex" programs, and a launch hook that records what the
// first half of the run handed over while the run's cleanups are still pending. The
// daemon's own environment carries credentials of its own, and its control port and
// secret are set as Run would have bound them, so the agent's environment can be
// checked against both. A probe on the run's cleanups logs the order in which the
// watched resources are given back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/child_env.h"
#include "base/fs.h"
#include "base/strings.h"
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
  std::string codexHome;
  std::string taskHome;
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
  // The agent's variables as the launch builds them (empty with the refusal in
  // agentEnvError), and the environment the agent process would see: the daemon's
  // own less what it must not inherit, with those variables laid over it.
  std::map<std::string, std::string> agentEnv;
  std::string agentEnvError;
  std::map<std::string, std::string> childEnv;
};

// The daemon's own credentials and the control server Run would have bound.
inline constexpr std::string_view kDaemonToken = "tvx_daemon_secret";
inline constexpr std::string_view kLegacyToken = "tvx_legacy_secret";
inline constexpr int kControlPort = 48123;
inline constexpr std::string_view kControlSecret = "control-secret-1";
inline constexpr std::string_view kTaskToken = "tvt_task-secret";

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
    home.env.Set("TAVIX_TOKEN", kDaemonToken);
    home.env.Set("PELLUMO_TOKEN", kLegacyToken);
    home.env.Set("pellumo_server_url", "https://legacy.invalid");
    DaemonDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    daemon = New(log.logger, cfg, deps);
    daemon->setRepoCache(std::make_shared<NoRepoCache>());
    DaemonTestAccess(*daemon).Watch("ws-1", {Runtime{"rt-1", "Claude", "claude", "online", ""}});
    DaemonTestAccess(*daemon).SetControl(kControlPort, std::string(kControlSecret));
    SetHooks({});
  }

  // The hooks of the test with the recording launch unless the test brings its own.
  void SetHooks(taskRunnerHooks hooks) {
    if (!hooks.launch) {
      hooks.launch = [this](const Context&, Task& task, preparedTask& p, cleanupStack&) -> Result<TaskResult> {
        Handoff h;
        h.workDir = p.env->WorkDir;
        h.root = p.env->RootDir;
        h.codexHome = p.env->CodexHome;
        h.taskHome = p.env->TaskHome;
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
        Result<std::map<std::string, std::string>> vars = daemon->launchAgentEnv(task, p, log.logger);
        if (vars) {
          h.agentEnv = *vars;
          for (const std::string& e : agent::mergeEnv(home.env.List(), h.agentEnv, daemon->agentEnvUnset())) {
            const std::size_t eq = e.find('=');
            h.childEnv[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
          }
        } else {
          h.agentEnvError = vars.error().Message();
        }
        handoff = h;
        TaskResult r;
        r.Status = "completed";
        r.WorkDir = h.workDir;
        r.EnvRoot = h.root;
        return r;
      };
    }
    if (!hooks.cleanupProbe) hooks.cleanupProbe = [this] { ProbeCleanups(); };
    daemon->setTaskRunnerHooks(std::move(hooks));
  }

  // Watches a resource of the next run by whether it is still held. Resources that
  // one cleanup gives back together are logged in the order they are watched.
  void WatchRelease(std::string name, std::function<bool()> held) {
    watches.push_back({std::move(name), std::move(held), false});
  }
  // What every run takes that can be seen from outside: the per-task records, the
  // repository refs, the predicted root and, with a prior work directory elsewhere,
  // its parent.
  void WatchRun(const Task& t) {
    watches.clear();
    released.clear();
    WatchRelease("provider", [this, id = t.ID] { return DaemonTestAccess(*daemon).RecordsOf(id).provider; });
    WatchRelease("channel context",
                 [this, id = t.ID] { return DaemonTestAccess(*daemon).RecordsOf(id).channelContext; });
    WatchRelease("channel repo decision",
                 [this, id = t.ID] { return DaemonTestAccess(*daemon).RecordsOf(id).channelRepoDecision; });
    WatchRelease("repo refs", [this, id = t.ID] {
      return !daemon->taskRepoDefaultRef("ws-1", id, "https://git.example/r.git").empty();
    });
    WatchRelease("predicted root", [this, root = PredictedRoot(t)] { return daemon->isActiveEnvRoot(root); });
    if (!t.PriorWorkDir.empty() && PathDir(CleanPath(t.PriorWorkDir)) != PredictedRoot(t)) {
      WatchRelease("prior root",
                   [this, root = PathDir(CleanPath(t.PriorWorkDir))] { return daemon->isActiveEnvRoot(root); });
    }
  }
  // The run's cleanup probe: before each cleanup and after the last.
  void ProbeCleanups() {
    for (Watched& w : watches) {
      const bool held = w.held();
      if (w.wasHeld && !held) released.push_back(w.name);
      w.wasHeld = held;
    }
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
    t->AuthToken = std::string(kTaskToken);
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

  // The environment the agent of `t` would start with, whatever the run reused: the
  // task's identity and token, the control port and secret the daemon bound, the
  // run's own temporary directory, the homes of the environment the run got (Codex
  // runs) and nothing of the daemon's own credentials.
  void ExpectAgentEnvironment(const Handoff& h, const Task& t) {
    ASSERT_EQ(h.agentEnvError, "");
    auto value = [&](const std::string& name) {
      auto it = h.childEnv.find(name);
      return it == h.childEnv.end() ? std::string("<unset>") : it->second;
    };
    const std::pair<std::string, std::string> expected[] = {
        {"TAVIX_TOKEN", std::string(kTaskToken)},
        {"TAVIX_SERVER_URL", api.URL()},
        {"TAVIX_DAEMON_PORT", std::to_string(kControlPort)},
        {std::string(kDaemonControlSecretEnv), std::string(kControlSecret)},
        {"TAVIX_WORKSPACE_ID", t.WorkspaceID},
        {"TAVIX_AGENT_NAME", t.Agent->Name},
        {"TAVIX_AGENT_ID", t.AgentID},
        {"TAVIX_TASK_ID", t.ID},
        {"TAVIX_TASK_RUN_ID", h.traceRunID},
        {"TAVIX_TASK_SLOT", "0"},
        {"TMPDIR", h.tempDir},
        {"TMP", h.tempDir},
        {"TEMP", h.tempDir},
    };
    for (const auto& [name, want] : expected) EXPECT_EQ(value(name), want) << name;
    EXPECT_FALSE(h.tempDir.empty());
    if (const std::string zdotdir = daemon->managedZdotdir(); !zdotdir.empty()) {
      EXPECT_EQ(value("ZDOTDIR"), zdotdir);
    }
    EXPECT_NE(value("PATH").find(home.Join(".local/bin")), std::string::npos) << value("PATH");
    EXPECT_EQ(value("CODEX_HOME"), h.codexHome.empty() ? "<unset>" : h.codexHome);
    if (!h.codexHome.empty()) {
      EXPECT_TRUE(HasPrefix(h.codexHome, h.root + "/")) << h.codexHome;
    }
    EXPECT_EQ(value("HOME"), h.taskHome.empty() ? home.Path() : h.taskHome) << "the task's home, else the daemon's";
    if (!h.taskHome.empty()) {
      EXPECT_TRUE(HasPrefix(h.taskHome, h.root + "/")) << h.taskHome;
    }
    for (const auto& [name, v] : h.childEnv) {
      EXPECT_FALSE(HasPrefix(ToUpper(name), "PELLUMO_")) << name;
      EXPECT_EQ(v.find(kDaemonToken), std::string::npos) << name;
      EXPECT_EQ(v.find(kLegacyToken), std::string::npos) << name;
      // Every platform name the agent sees is one the run set for it.
      if (HasPrefix(ToUpper(name), "TAVIX_")) {
        EXPECT_TRUE(h.agentEnv.count(name)) << name;
      }
    }
  }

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
  struct Watched {
    std::string name;
    std::function<bool()> held;
    bool wasHeld;
  };
  std::vector<Watched> watches;
  // Names of the watched resources in the order the run gave them back; cleanups of
  // the test's own hooks add their own names.
  std::vector<std::string> released;
};

}  // namespace tavix::daemon::runnertest
