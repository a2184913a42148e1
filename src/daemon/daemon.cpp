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
  envRootPins_ = std::make_shared<EnvRootPins>();
  ClaimsDeps claims;
  claims.cfg = cfg_;
  claims.env = env_;
  claims.clock = clock_;
  claims.client = client_;
  claims.logger = logger_;
  claims.wsRPC = &wsRPC_;
  claims.goAsync = [this](std::string name, std::function<void()> fn) { goAsync(std::move(name), std::move(fn)); };
  claims.allRuntimeIDs = [this] { return allRuntimeIDs(); };
  claims.findRuntime = [this](const std::string& runtimeID) { return findRuntime(runtimeID); };
  claims.subscribeRuntimeSet = [this] { return runtimeSet_->Subscribe(); };
  claims.reconnected = [this] { return reconcile_->notify(); };
  claims.waitStartupReports = [this](Duration bound) { return waitStartupObservationReports(bound); };
  claims.pins = envRootPins_;
  claims_ = std::make_unique<Claims>(std::move(claims));
  std::shared_ptr<Clock> clock = clock_;
  reconcile_ = std::make_unique<SignalBroadcaster>([clock] { return clock->Now(); });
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

void Daemon::setBackendFactory(BackendFactory factory) { backendFactory_ = std::move(factory); }
void Daemon::setRepoCache(std::shared_ptr<repoCacheBackend> cache) { repoCache_ = std::move(cache); }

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

// Forwarders kept for callers outside claims.
void Daemon::setTaskRunner(std::shared_ptr<taskRunner> runner) { claims_->setTaskRunner(std::move(runner)); }
void Daemon::setNotifier(std::shared_ptr<Notifier> notifier) { claims_->setNotifier(std::move(notifier)); }
Error Daemon::pollLoop(const Context& ctx, const std::shared_ptr<taskWakeupQueue>& wakeups) {
  return claims_->pollLoop(ctx, wakeups);
}
bool Daemon::tryEnterClaim() { return claims_->tryEnterClaim(); }
void Daemon::exitClaim() { claims_->exitClaim(); }
bool Daemon::trySetClaimBarrier() { return claims_->trySetClaimBarrier(); }
void Daemon::releaseClaimBarrier() { claims_->releaseClaimBarrier(); }
std::int64_t Daemon::activeTaskCount() const { return claims_->activeTasks(); }
CancelFunc Daemon::startTaskPrepareLeaseExtender(const Context& ctx, const Logger& taskLog, const Task& task) {
  return claims_->startTaskPrepareLeaseExtender(ctx, taskLog, task);
}

// Forwarders kept for callers outside the environment-root pins.
void Daemon::markActiveEnvRoot(const std::string& root) { envRootPins_->markActiveEnvRoot(root); }
void Daemon::unmarkActiveEnvRoot(const std::string& root) { envRootPins_->unmarkActiveEnvRoot(root); }
bool Daemon::isActiveEnvRoot(const std::string& root) { return envRootPins_->isActiveEnvRoot(root); }
std::pair<std::function<void()>, bool> Daemon::reserveEnvRootForGC(const std::string& root) {
  return envRootPins_->reserveEnvRootForGC(root);
}
void Daemon::markActiveCodexStore(const std::string& store) { envRootPins_->markActiveCodexStore(store); }
void Daemon::unmarkActiveCodexStore(const std::string& store) { envRootPins_->unmarkActiveCodexStore(store); }
std::pair<std::function<void()>, bool> Daemon::reserveCodexStoreForDeletion(const std::string& store) {
  return envRootPins_->reserveCodexStoreForDeletion(store);
}

}  // namespace tavix::daemon
