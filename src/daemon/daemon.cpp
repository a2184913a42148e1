#include "daemon/daemon.h"

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/clock_wait.h"
#include "daemon/control/control_server.h"
#include "daemon/repocache/cache.h"
#include "platform/notifier.h"

namespace tavix::daemon {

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

  WorkspacesDeps workspaces;
  workspaces.cfg = cfg_;
  workspaces.client = client_;
  workspaces.clock = clock_;
  workspaces.logger = logger_;
  workspaces.timezone = timezone_;
  workspaces.repoCache = [this] { return repoCache_; };
  workspaces.goAsync = [this](std::string name, std::function<void()> fn) { goAsync(std::move(name), std::move(fn)); };
  workspaces.rootContext = [this] { return rootCtx_; };
  workspaces.agents = [this] { return agents(); };
  workspaces.detectBuiltinRuntimes = [this](const Context& ctx) { return detectBuiltinRuntimes(ctx); };
  workspaces.appendProfileRuntimes = [this](const Context& ctx, const std::string& workspaceID,
                                            std::vector<runtimeDescriptor>& runtimes,
                                            std::vector<runtimeDescriptor>& failedProfiles) {
    return appendProfileRuntimes(ctx, workspaceID, runtimes, failedProfiles);
  };
  workspaces.runtimePruned = [this](const std::string& runtimeID) {
    std::unique_lock lk(wsHBMu_);
    wsHBLastAck_.erase(runtimeID);
  };
  workspaces_ = std::make_unique<Workspaces>(std::move(workspaces));
  localPathLocks_ = std::make_unique<execenv::LocalPathLocker>();
  initialFeatureFlagsReady_ = std::make_shared<SignalChannel>(1);

  skillBundles_ = std::make_unique<TaskSkillBundles>(
      cfg_.WorkspacesRoot, [this](const Context& ctx, const std::string& runtimeID, const std::string& taskID,
                                  const SkillRefData& ref) {
        return client_->ResolveSkillBundle(ctx, runtimeID, taskID, ref);
      });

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
  backendFactory_ = [](const std::string& kind, agent::Config c) { return agent::New(kind, std::move(c)); };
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

void Daemon::setTaskRunner(std::shared_ptr<taskRunner> runner) { runner_ = std::move(runner); }
void Daemon::setBackendFactory(BackendFactory factory) { backendFactory_ = std::move(factory); }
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

Result<std::size_t> Daemon::loopWait(const Context& ctx, Duration d, std::initializer_list<SelectCase> cases) {
  return selectOnClock(*clock_, ctx, d, cases);
}

std::string Daemon::RestartBinary() const {
  std::lock_guard lk(restartMu_);
  return restartBinary_;
}

// Forwarders kept for callers outside workspaces.
std::vector<std::string> Daemon::allRuntimeIDs() const { return workspaces_->allRuntimeIDs(); }
std::optional<Runtime> Daemon::findRuntime(const std::string& runtimeID) const {
  return workspaces_->findRuntime(runtimeID);
}
std::string Daemon::workspaceIDForRuntime(const std::string& runtimeID) const {
  return workspaces_->workspaceIDForRuntime(runtimeID);
}
void Daemon::deregisterRuntimes() { workspaces_->deregisterRuntimes(); }
WakeupSignal& Daemon::workspaceChanges() { return workspaces_->workspaceChanges(); }
SignalBroadcaster& Daemon::reconcile() { return workspaces_->reconcile(); }
SignalFanout& Daemon::runtimeSet() { return workspaces_->runtimeSet(); }
void Daemon::workspaceSyncLoop(const Context& ctx) { workspaces_->workspaceSyncLoop(ctx); }
Error Daemon::syncWorkspacesFromAPI(const Context& ctx, bool reconcileProfiles) {
  return workspaces_->syncWorkspacesFromAPI(ctx, reconcileProfiles);
}
Error Daemon::refreshWorkspaceRuntimeProfiles(const Context& ctx, const std::string& workspaceID) {
  return workspaces_->refreshWorkspaceRuntimeProfiles(ctx, workspaceID);
}
void Daemon::handleRuntimeGone(const std::string& runtimeID) { workspaces_->handleRuntimeGone(runtimeID); }
std::vector<std::string> Daemon::providersMissingRuntimes() const { return workspaces_->providersMissingRuntimes(); }
void Daemon::convergeRuntimeRegistrations(const Context& ctx) { workspaces_->convergeRuntimeRegistrations(ctx); }
void Daemon::registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                               const std::vector<RepoData>& repos) {
  workspaces_->registerTaskRepos(workspaceID, taskID, repos);
}
void Daemon::clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID) {
  workspaces_->clearTaskRepoRefs(workspaceID, taskID);
}
std::string Daemon::taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                       const std::string& url) const {
  return workspaces_->taskRepoDefaultRef(workspaceID, taskID, url);
}
bool Daemon::workspaceRepoAllowed(const std::string& workspaceID, const std::string& url) const {
  return workspaces_->workspaceRepoAllowed(workspaceID, url);
}
bool Daemon::workspaceCoAuthoredByEnabled(const std::string& workspaceID) const {
  return workspaces_->workspaceCoAuthoredByEnabled(workspaceID);
}
Error Daemon::ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url) {
  return workspaces_->ensureRepoReady(ctx, workspaceID, url);
}

}  // namespace tavix::daemon
