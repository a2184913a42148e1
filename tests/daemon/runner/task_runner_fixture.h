// A task runner on recording neighbours, for driving a run directly: the fake daemon
// API, a manual clock, a temporary HOME with a workspaces root, an agent table of fake
// "claude" and "codex" programs, and a launch hook that records what the first half
// of the run handed over while the run's cleanups are still pending. The daemon's own
// environment carries credentials of its own, and the control port and secret are
// the ones a bound control server hands out, so the agent's environment can be
// checked against both. The neighbours (workspace repositories, pins of environment
// roots and Codex stores, the prepare lease, runtime profiles) keep what the run asked
// of them in plain records. A probe on the run's cleanups logs the order in which the
// watched resources are given back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/child_env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "daemon/control/local_routes_test_access.h"
#include "daemon/runner/run_rules.h"
#include "daemon/runner/runner_hooks_fake.h"
#include "daemon/runner/task_runner.h"
#include "support/fake_agents.h"
#include "task_runner_parts.h"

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

// The daemon's own credentials and the task's token.
inline constexpr std::string_view kDaemonToken = "tvx_daemon_secret";
inline constexpr std::string_view kLegacyToken = "tvx_legacy_secret";
inline constexpr std::string_view kTaskToken = "tvt_task-secret";

// A claimed issue task of workspace ws-1 on runtime rt-1 with its task token and one
// repository.
inline TaskPtr MakeRunnerTask(const std::string& id) {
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

// The pins a run holds against garbage collection, counted by path.
class FakePins final : public envRootPinning {
 public:
  void markActiveEnvRoot(const std::string& root) override { mark(envRoots, root); }
  void unmarkActiveEnvRoot(const std::string& root) override { unmark(envRoots, root); }
  void markActiveCodexStore(const std::string& store) override { mark(codexStores, store); }
  void unmarkActiveCodexStore(const std::string& store) override { unmark(codexStores, store); }
  void mark(std::map<std::string, int>& pins, const std::string& path) {
    if (path.empty()) return;
    std::lock_guard lk(mu_);
    ++pins[path];
  }
  void unmark(std::map<std::string, int>& pins, const std::string& path) {
    if (path.empty()) return;
    std::lock_guard lk(mu_);
    if (--pins[path] <= 0) pins.erase(path);
  }
  bool isActiveEnvRoot(const std::string& root) {
    std::lock_guard lk(mu_);
    return envRoots.count(root) > 0;
  }
  // The store is free for deletion when no run holds it; the release is a no-op.
  std::pair<std::function<void()>, bool> reserveCodexStoreForDeletion(const std::string& store) {
    std::lock_guard lk(mu_);
    return {[] {}, codexStores.count(store) == 0};
  }

  std::map<std::string, int> envRoots, codexStores;  // guarded by mu_

 private:
  std::mutex mu_;
};

// The task repositories the run registered, with the default ref of each URL.
class FakeTaskRepos final : public taskRepoRefs {
 public:
  void registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                         const std::vector<RepoData>& repos) override {
    std::lock_guard lk(mu_);
    for (const RepoData& r : repos) refs_[workspaceID + "/" + taskID][r.URL] = r.Ref;
  }
  void clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID) override {
    std::lock_guard lk(mu_);
    refs_.erase(workspaceID + "/" + taskID);
  }
  std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID, const std::string& url) {
    std::lock_guard lk(mu_);
    auto task = refs_.find(workspaceID + "/" + taskID);
    if (task == refs_.end()) return "";
    auto it = task->second.find(url);
    return it == task->second.end() ? "" : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> refs_;
};

// The prepare leases the run started: by task id, whether each is still renewed.
class FakeLeases final : public prepareLease {
 public:
  CancelFunc startTaskPrepareLeaseExtender(const Context&, const Logger&, const Task& task) override {
    return start(task);
  }
  CancelFunc start(const Task& task) {
    std::lock_guard lk(mu_);
    running_[task.RuntimeID + "/" + task.ID] = true;
    return [this, key = task.RuntimeID + "/" + task.ID] {
      std::lock_guard lk(mu_);
      running_[key] = false;
    };
  }
  // Whether a lease of the task was started and is still running.
  bool started(const std::string& runtimeID, const std::string& taskID) {
    std::lock_guard lk(mu_);
    return running_.count(runtimeID + "/" + taskID) > 0;
  }
  bool running(const std::string& runtimeID, const std::string& taskID) {
    std::lock_guard lk(mu_);
    auto it = running_.find(runtimeID + "/" + taskID);
    return it != running_.end() && it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, bool> running_;
};

// The agent table of the test: the configured agents as found, no versions, every
// entry launched as it is, and the runtime profiles the test records.
class FakeAgentTable final : public runnerAgentTable {
 public:
  std::shared_ptr<const AgentMap> agents() const override { return table; }
  std::string agentVersion(const std::string&) const override { return ""; }
  std::pair<AgentEntry, std::string> resolveAgentEntry(const Context&, const std::string&,
                                                       const AgentEntry& entry) override {
    return {entry, ""};
  }
  std::optional<runtimeProfileLaunch> customProfileLaunchForRuntime(const std::string& runtimeID) const override {
    auto it = profiles->find(runtimeID);
    if (it == profiles->end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<const AgentMap> table;
  const std::map<std::string, runtimeProfileLaunch>* profiles = nullptr;
};

class TaskRunnerFixture : public ::testing::Test, protected TaskRunnerParts {
 protected:
  // The runner's thinking-level check; empty: every level passes.
  std::function<std::pair<bool, Error>(const Context&, const std::string&, const std::string&, const std::string&,
                                       const std::string&)>
      validateThinkingLevel;
  // The runner's live-input starter; empty: the starter gives a stop that does nothing.
  TaskInputStarter startTaskInput;

  void SetUp() override {
    claudePath = testsupport::InstallFakeAgent(home.Join("bin"), "claude", "echo 2.1.0");
    codexPath = testsupport::InstallFakeAgent(home.Join("bin"), "codex", "echo codex-cli 0.40.0");
    Config cfg = BaseConfig();
    cfg.CLIVersion.clear();
    cfg.MaxConcurrentTasks = 1;
    cfg.Agents = {{"claude", AgentEntry{claudePath, "claude", "sonnet"}},
                  {"codex", AgentEntry{codexPath, "codex", ""}},
                  {"hermes", AgentEntry{claudePath, "", ""}}};
    home.env.Set("TAVIX_TOKEN", kDaemonToken);
    home.env.Set("PELLUMO_TOKEN", kLegacyToken);
    home.env.Set("pellumo_server_url", "https://legacy.invalid");

    TaskRunnerDeps deps = Deps(cfg);
    LocalRoutesDeps routeDeps;
    routeDeps.env = home.env;
    routeDeps.clock = clock;
    routeDeps.logger = log.logger;
    routes = std::make_shared<LocalRoutes>(std::move(routeDeps));
    deps.localRoutes = routes;
    agentTable_.table = std::make_shared<const AgentMap>(cfg.Agents);
    agentTable_.profiles = &profiles;
    deps.agentTable = &agentTable_;
    deps.repos = &repos_;
    deps.pins = &pins;
    deps.lease = &leases;
    deps.zcodeBridgeAvailable = [](const Env&) { return false; };
    deps.validateThinkingLevel = [this](const Context& ctx, const std::string& provider, const std::string& path,
                                        const std::string& model, const std::string& level) {
      return validateThinkingLevel ? validateThinkingLevel(ctx, provider, path, model, level)
                                   : std::pair<bool, Error>{true, {}};
    };
    deps.startTaskInput = [this](const Context& ctx, const std::string& taskID, const std::string& threadID,
                                 const std::string& turnID, agent::LiveInputHandler handler) {
      return startTaskInput ? startTaskInput(ctx, taskID, threadID, turnID, std::move(handler))
                            : std::function<void()>([] {});
    };
    runner = std::make_unique<TaskRunner>(std::move(deps));
    SetHooks({});
  }

  // The hooks of the test with the recording launch unless the test brings its own.
  void SetHooks(fakeRunnerHooks hooks) {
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
        Result<std::map<std::string, std::string>> vars = runner->launchAgentEnv(task, p, log.logger);
        if (vars) {
          h.agentEnv = *vars;
          for (const std::string& e : agent::mergeEnv(home.env.List(), h.agentEnv, runner->agentEnvUnset())) {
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
    runner->setTaskRunnerHooks(hooks.hooks());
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
    WatchRelease("provider", [this, id = t.ID] { return LocalRoutesTestAccess(*routes).RecordsOf(id).provider; });
    WatchRelease("channel context",
                 [this, id = t.ID] { return LocalRoutesTestAccess(*routes).RecordsOf(id).channelContext; });
    WatchRelease("channel repo decision",
                 [this, id = t.ID] { return LocalRoutesTestAccess(*routes).RecordsOf(id).channelRepoDecision; });
    WatchRelease("repo refs", [this, id = t.ID] {
      return !repos_.taskRepoDefaultRef("ws-1", id, "https://git.example/r.git").empty();
    });
    WatchRelease("predicted root", [this, root = PredictedRoot(t)] { return pins.isActiveEnvRoot(root); });
    if (!t.PriorWorkDir.empty() && PathDir(CleanPath(t.PriorWorkDir)) != PredictedRoot(t)) {
      WatchRelease("prior root",
                   [this, root = PathDir(CleanPath(t.PriorWorkDir))] { return pins.isActiveEnvRoot(root); });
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

  static TaskPtr MakeTask(const std::string& id) { return MakeRunnerTask(id); }

  Result<TaskResult> Run(const TaskPtr& task, const std::string& provider = "claude") {
    return runner->runTask(Context::Background(), task, provider, 0, log.logger);
  }

  std::string PredictedRoot(const Task& t) const {
    return execenv::PredictRootDir(home.Join("ws"), t.WorkspaceID, t.ID);
  }

  // What the run must have given back on its way out, whatever the way was.
  void ExpectReleased(const Task& t) {
    EXPECT_FALSE(pins.isActiveEnvRoot(PredictedRoot(t))) << "predicted root still pinned";
    EXPECT_EQ(repos_.taskRepoDefaultRef("ws-1", t.ID, "https://git.example/r.git"), "") << "repo refs kept";
    // The lease renewer is gone.
    EXPECT_FALSE(leases.running(t.RuntimeID, t.ID)) << "prepare lease still renewed";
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
        {"TAVIX_DAEMON_PORT", std::to_string(kBoundControlPort)},
        {"TAVIX_DAEMON_CONTROL_SECRET", std::string(kBoundControlSecret)},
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
    if (const std::string zdotdir = runner->managedZdotdir(); !zdotdir.empty()) {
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

  std::string claudePath, codexPath;
  std::shared_ptr<LocalRoutes> routes;
  FakePins pins;
  FakeTaskRepos repos_;
  FakeLeases leases;
  std::map<std::string, runtimeProfileLaunch> profiles;  // by runtime id
  FakeAgentTable agentTable_;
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
