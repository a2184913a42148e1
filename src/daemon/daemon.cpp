#include "daemon/daemon.h"

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/control/control_server.h"
#include "daemon/repocache/cache.h"
#include "platform/notifier.h"

namespace tavix::daemon {

const Error ErrNoRuntimesToRegister = NewError("no agent runtimes could be registered");

std::string joinIDs(const std::vector<std::string>& ids) { return JoinStrings(ids, ","); }

// ---------------------------------------------------------------------------
// The repository cache behind the daemon's interface

namespace {

class cacheBackend final : public repoCacheBackend {
 public:
  cacheBackend(std::string root, Logger logger, repocache::CacheOptions options)
      : cache_(std::move(root), std::move(logger), std::move(options)) {}
  Error Sync(std::string_view workspaceID, const std::vector<repocache::RepoInfo>& repos) override {
    return cache_.Sync(workspaceID, repos);
  }
  std::string Lookup(std::string_view workspaceID, std::string_view url) const override {
    return cache_.Lookup(workspaceID, url);
  }
  Result<repocache::WorktreeResult> CreateWorktree(const repocache::WorktreeParams& params) override {
    return cache_.CreateWorktree(params);
  }
  Error WithRepoLock(const std::string& barePath, const std::function<Error()>& fn) override {
    return cache_.WithRepoLock(barePath, fn);
  }

 private:
  repocache::Cache cache_;
};

}  // namespace

std::shared_ptr<repoCacheBackend> NewRepoCacheBackend(std::string root, Logger logger,
                                                      repocache::CacheOptions options) {
  return std::make_shared<cacheBackend>(std::move(root), std::move(logger), std::move(options));
}

// The watched workspaces and the repository cache as the checkout route calls them.
// The cache is read at each call: tests set another one after New.
class daemonCheckoutWorkspaces final : public CheckoutWorkspaces {
 public:
  explicit daemonCheckoutWorkspaces(Daemon& d) : d_(d) {}
  std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                 const std::string& url) const override {
    return d_.taskRepoDefaultRef(workspaceID, taskID, url);
  }
  bool workspaceCoAuthoredByEnabled(const std::string& workspaceID) const override {
    return d_.workspaceCoAuthoredByEnabled(workspaceID);
  }
  Error ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url) override {
    return d_.ensureRepoReady(ctx, workspaceID, url);
  }
  bool hasRepoCache() const override { return d_.repoCache_ != nullptr; }
  Result<repocache::WorktreeResult> createWorktree(const repocache::WorktreeParams& params) override {
    return d_.repoCache_->CreateWorktree(params);
  }

 private:
  Daemon& d_;
};

// ---------------------------------------------------------------------------
// Construction

Daemon::Daemon(std::optional<Logger> logger, Config cfg, DaemonDeps deps)
    : cfg_(std::move(cfg)),
      env_(std::move(deps.env)),
      clock_(deps.clock ? std::move(deps.clock) : SystemClock()),
      logger_(logger ? std::move(*logger) : DefaultLogger()),
      probeAgentCLIs_(std::move(deps.probeAgentCLIs)),
      stateDir_(std::move(deps.stateDir)),
      changeToHome_(deps.changeToHome),
      versionLimits_(deps.versionLimits),
      timezone_(std::move(deps.timezone)),
      zcodeDesktopApp_(std::move(deps.zcodeDesktopApp)),
      zcodeBridgeAvailable_(std::move(deps.zcodeBridgeAvailable)),
      reresolveAgentCommand_(std::move(deps.reresolveAgentCommand)) {
  if (!zcodeDesktopApp_) zcodeDesktopApp_ = defaultZcodeDesktopApp;
  if (!zcodeBridgeAvailable_) zcodeBridgeAvailable_ = defaultZcodeBridgeAvailable;
  if (!reresolveAgentCommand_) {
    reresolveAgentCommand_ = [](const Env& env, std::string_view command) {
      return DefaultAgentDiscovery().reresolveAgentCommand(env, command);
    };
  }
  const std::string& root = cfg_.WorkspacesRoot;
  if (!root.empty()) {
    auto store = trace::NewJSONLStore(JoinPath(root, ".traces"));
    if (store) {
      traceStore_ = *store;
    } else {
      logger_.Warn("trace store disabled", {{"error", store.error()}});
    }
  }

  client_ = NewClient(cfg_.ServerBaseURL);
  client_->SetVersion(cfg_.CLIVersion);
  client_->SetClock(clock_);

  // Without a workspaces root there is nowhere to keep bare clones.
  if (!root.empty()) repoCache_ = NewRepoCacheBackend(JoinPath(root, ".repos"), logger_);

  runtimeSet_ = std::make_unique<SignalFanout>();
  localPathLocks_ = std::make_unique<execenv::LocalPathLocker>();
  std::shared_ptr<Clock> clock = clock_;
  reconcile_ = std::make_unique<SignalBroadcaster>([clock] { return clock->Now(); });
  initialFeatureFlagsReady_ = std::make_shared<SignalChannel>(1);

  LocalRoutesDeps routes;
  routes.env = env_;
  routes.profile = cfg_.Profile;
  routes.configPath = cfg_.ConfigPath;
  routes.clock = clock_;
  routes.logger = logger_;
  routes.traceStore = traceStore_;
  routes.workspaces = std::make_shared<daemonCheckoutWorkspaces>(*this);
  localRoutes_ = std::make_shared<LocalRoutes>(std::move(routes));

  agentsAvailable_.store(std::make_shared<const AgentMap>(cfg_.Agents));

  TaskRunnerDeps runner;
  runner.cfg = cfg_;
  runner.env = env_;
  runner.clock = clock_;
  runner.logger = logger_;
  runner.client = client_;
  runner.traceStore = traceStore_;
  runner.localRoutes = localRoutes_;
  runner.goAsync = [this](std::string name, std::function<void()> fn) { goAsync(std::move(name), std::move(fn)); };
  runner.agents = [this] { return agents(); };
  runner.agentVersion = [this](const std::string& provider) { return agentVersion(provider); };
  runner.resolveAgentEntry = [this](const Context& ctx, const std::string& provider, const AgentEntry& entry) {
    return resolveAgentEntry(ctx, provider, entry);
  };
  runner.profileLaunch = [this](const std::string& runtimeID) -> std::optional<runtimeProfileLaunch> {
    std::optional<profileLaunchSpec> spec = customProfileLaunchForRuntime(runtimeID);
    if (!spec) return std::nullopt;
    return runtimeProfileLaunch{spec->path, spec->version, spec->fixedArgs};
  };
  runner.registerTaskRepos = [this](const std::string& workspaceID, const std::string& taskID,
                                    const std::vector<RepoData>& repos) {
    registerTaskRepos(workspaceID, taskID, repos);
  };
  runner.clearTaskRepoRefs = [this](const std::string& workspaceID, const std::string& taskID) {
    clearTaskRepoRefs(workspaceID, taskID);
  };
  runner.markActiveEnvRoot = [this](const std::string& root) { markActiveEnvRoot(root); };
  runner.unmarkActiveEnvRoot = [this](const std::string& root) { unmarkActiveEnvRoot(root); };
  runner.markActiveCodexStore = [this](const std::string& store) { markActiveCodexStore(store); };
  runner.unmarkActiveCodexStore = [this](const std::string& store) { unmarkActiveCodexStore(store); };
  runner.startPrepareLeaseExtender = [this](const Context& ctx, const Logger& taskLog, const Task& task) {
    return startTaskPrepareLeaseExtender(ctx, taskLog, task);
  };
  runner.gateResumeToReusedWorkdir = [this](Task& task, execenv::TaskContextForEnv& taskCtx,
                                            const std::string& workDir, bool reused, const Logger& taskLog) {
    return gateResumeToReusedWorkdir(task, taskCtx, workDir, reused, taskLog);
  };
  runner.controlEnvForAgents = [this] { return controlEnvForAgents(); };
  runner.zcodeBridgeAvailable = zcodeBridgeAvailable_;
  taskRunner_ = std::make_unique<TaskRunner>(std::move(runner));
}

Daemon::~Daemon() = default;

namespace {

// The system's desktop notifier behind the daemon's notifier interface.
class systemNotifier final : public Notifier {
 public:
  explicit systemNotifier(Env env) : notifier_(std::move(env)) {}
  Error Notify(const Context& ctx, const std::string& title, const std::string& body) override {
    return notifier_.Notify(ctx, title, body);
  }

 private:
  platform::platformNotifier notifier_;
};

}  // namespace

std::unique_ptr<Daemon> New(std::optional<Logger> logger, Config cfg, DaemonDeps deps) {
  Env env = deps.env;
  auto d = std::make_unique<Daemon>(std::move(logger), std::move(cfg), std::move(deps));
  d->setNotifier(std::make_shared<systemNotifier>(std::move(env)));
  // Claimed tasks run through the task runner; a test may set a runner of its own.
  Daemon* self = d.get();
  d->setTaskRunner(std::make_shared<taskRunnerFunc>(
      [self](const Context& ctx, const TaskPtr& task, const std::string& provider, int slot, const Logger& log) {
        return self->runTask(ctx, task, provider, slot, log);
      }));
  return d;
}

void Daemon::setAgentVersion(const std::string& provider, const std::string& version) {
  std::unique_lock lk(versionsMu_);
  agentVersions_[provider] = version;
}

std::string Daemon::agentVersion(const std::string& provider) const {
  std::shared_lock lk(versionsMu_);
  auto it = agentVersions_.find(provider);
  return it == agentVersions_.end() ? std::string() : it->second;
}

std::vector<std::string> Daemon::allRuntimeIDs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, ws] : workspaces_) ids.insert(ids.end(), ws->runtimeIDs.begin(), ws->runtimeIDs.end());
  return ids;
}

std::string Daemon::workspaceIDForRuntime(const std::string& runtimeID) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, ws] : workspaces_) {
    if (std::find(ws->runtimeIDs.begin(), ws->runtimeIDs.end(), runtimeID) != ws->runtimeIDs.end()) return id;
  }
  return {};
}

std::optional<Runtime> Daemon::findRuntime(const std::string& runtimeID) const {
  std::lock_guard lk(mu_);
  auto it = runtimeIndex_.find(runtimeID);
  if (it == runtimeIndex_.end()) return std::nullopt;
  return it->second;
}

void Daemon::setTaskRunner(std::shared_ptr<taskRunner> runner) { runner_ = std::move(runner); }
void Daemon::setNotifier(std::shared_ptr<Notifier> notifier) { notifier_ = std::move(notifier); }

std::shared_ptr<const AgentMap> Daemon::agents() const { return agentsAvailable_.load(); }

int Daemon::ControlPort() const {
  std::lock_guard lk(controlMu_);
  return controlPort_;
}

std::string Daemon::ControlSecret() const {
  std::lock_guard lk(controlMu_);
  return controlSecret_;
}

std::map<std::string, std::string> Daemon::controlEnvForAgents() const {
  std::lock_guard lk(controlMu_);
  std::map<std::string, std::string> env;
  if (controlPort_ > 0) env["TAVIX_DAEMON_PORT"] = std::to_string(controlPort_);
  if (!controlSecret_.empty()) env[std::string(kDaemonControlSecretEnv)] = controlSecret_;
  return env;
}

void Daemon::goAsync(std::string name, std::function<void()> fn) { async_.Start(std::move(name), std::move(fn)); }

void Daemon::startLoop(std::string name, std::function<void(const Context&)> loop) {
  Context root = rootCtx_;
  loops_.Start(std::move(name), [root, loop = std::move(loop)] { loop(root); });
}

std::string Daemon::RestartBinary() const {
  std::lock_guard lk(restartMu_);
  return restartBinary_;
}

// Forwarders kept for callers outside the task runner.
Result<TaskResult> Daemon::runTask(const Context& ctx, const TaskPtr& task, const std::string& provider, int slot,
                                   const Logger& taskLog) {
  return taskRunner_->runTask(ctx, task, provider, slot, taskLog);
}
bool Daemon::waitStartupObservationReports(Duration timeout) {
  return taskRunner_->waitStartupObservationReports(timeout);
}

}  // namespace tavix::daemon
