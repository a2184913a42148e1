// The daemon's life after construction: the ordered start, the claim loop behind the
// feature-flag gate, and the ordered stop with a time bound on every step.
#include <unistd.h>

#include <algorithm>

#include "agent/agent_process.h"
#include "agent/agent_strays.h"
#include "base/fs.h"
#include "base/launch_code.h"
#include "base/scope_exit.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "daemon/control/control_server.h"
#include "daemon/daemon.h"
#include "daemon/plugins/device_loop.h"
#include "daemon/execenv/markers.h"
#include "daemon/previews/preview_routes.h"
#include "daemon/serverlink/ws_notify.h"
#include "daemon/state/daemon_auth.h"

namespace tavix::daemon {

namespace {

// The stop bounds of the groups of threads Run owns; the claim loop's drain has its
// own bounds inside pollLoop, previews and deregistration theirs below.
constexpr Duration kLoopsStopBound = std::chrono::seconds(5);
constexpr Duration kControlServerStopBound = std::chrono::seconds(5);
constexpr Duration kPreviewsStopBound = std::chrono::seconds(10);
// The delivery of the kept task reports before a recovery of orphaned tasks (the first
// at the start, of what an earlier run left): a server that answers takes them at
// once; one that does not holds the registration up no longer than this.
constexpr Duration kKeptReportsDeliveryBound = std::chrono::seconds(15);

std::vector<std::string> agentNames(const AgentMap& agents) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : agents) names.push_back(name);
  return names;
}

}  // namespace

Error Daemon::resolveAuth() { return ResolveAuth(env_, cfg_, *client_, logger_); }

void Daemon::markInitialFeatureFlagsReady() {
  if (!initialFeatureFlagsReady_) return;
  std::call_once(initialFeatureFlagsOnce_, [this] { initialFeatureFlagsReady_->Close(); });
}

Error Daemon::waitForInitialFeatureFlags(const Context& ctx) {
  if (!initialFeatureFlagsReady_) return {};
  auto r = Select(ctx, {initialFeatureFlagsReady_->DiscardCase()});
  if (!r) return r.error();
  return {};
}

Error Daemon::runHeartbeatAndPollLoop(const Context& root, const std::shared_ptr<taskWakeupQueue>& wakeups) {
  // Its first acknowledgement carries the flag snapshot that opens the claim gate.
  startLoop("heartbeat", [this](const Context& c) { heartbeats_->heartbeatLoop(c); });
  return runPollLoopAfterInitialFeatureFlags(root, wakeups);
}

Error Daemon::runPollLoopAfterInitialFeatureFlags(const Context& root,
                                                  const std::shared_ptr<taskWakeupQueue>& wakeups) {
  if (workspaces_->allRuntimeIDs().empty()) {
    ready_.store(true);
    logger_.Debug("no runtimes registered; health ready while claim loop waits for first heartbeat ack");
  }
  if (Error err = waitForInitialFeatureFlags(root)) return err;
  ready_.store(true);
  logger_.Debug("background loops launched and initial feature flags applied; health now reporting ready");
  return claims_->pollLoop(root, wakeups);
}

void Daemon::stopPreviews() {
  // The ordered stop stops them, and so does every way out of Run after it: once.
  if (!previews_ || previewsStopped_) return;
  previewsStopped_ = true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPreviewsStopBound);
  if (Error err = previews_->StopAll(ctx)) {
    logger_.Warn("failed to stop previews on shutdown", {{"error", err}});
  } else {
    logger_.Info("stopped previews on shutdown");
  }
  cancel();
}

void Daemon::closeTraceStore() {
  if (!traceStore_) return;
  Error err = traceStore_->Close();
  if (err && !Is(err, trace::ErrStoreClosed)) logger_.Warn("failed to close trace store", {{"error", err}});
}

HealthState Daemon::healthState() const {
  HealthState st;
  st.ready = ready_.load();
  st.activeTasks = claims_->activeTasks();
  st.claimsPaused = claims_->claimsPausedReason();
  std::shared_ptr<const AgentMap> available = agentCatalog_->agents();
  st.agents = agentNames(available ? *available : cfg_.Agents);
  if (auto skipped = agentCatalog_->skippedAgentsSnapshot()) st.skippedAgents = std::move(*skipped);
  const auto watched = workspaces_->runtimeIDsByWorkspace();
  if (!watched.empty()) {
    st.workspaces.emplace();
    for (const auto& [id, runtimeIDs] : watched) {
      HealthWorkspace hw{id, std::nullopt};
      if (!runtimeIDs.empty()) hw.runtimes = runtimeIDs;
      st.workspaces->push_back(std::move(hw));
    }
  }
  return st;
}

std::string Daemon::controlStateDir() const {
  if (!stateDir_.empty()) return stateDir_;
  auto dir = cli::StateDirForInstance(env_, cfg_.Profile, cfg_.ConfigPath);
  return dir ? *dir : std::string();
}

void Daemon::recoverOrphansAfterKeptReports(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                            const std::string& failure) {
  bool delivered = !outbox_->keepsEndedTasks();
  if (!delivered) {
    auto [bounded, cancel] = WithTimeout(ctx, kKeptReportsDeliveryBound);
    delivered = outbox_->deliverPending(bounded);
    cancel();
  }
  if (!delivered) {
    // The server would fail the tasks whose outcomes wait here: their recovery waits
    // until the outbox's loop has delivered them.
    {
      std::lock_guard lk(deferredRecoveryMu_);
      deferredRecovery_.insert(runtimeIDs.begin(), runtimeIDs.end());
    }
    logger_.Warn("task outbox: kept task reports still wait for the server; the recovery of orphaned tasks waits for them",
                 {{"runtimes", static_cast<std::int64_t>(runtimeIDs.size())}});
    return;
  }
  for (const std::string& id : runtimeIDs) {
    if (Error err = client_->RecoverOrphans(ctx, id)) logger_.Warn(failure, {{"runtime_id", id}, {"error", err}});
  }
}

void Daemon::recoverDeferredOrphans(const Context& ctx) {
  std::set<std::string> ids;
  {
    std::lock_guard lk(deferredRecoveryMu_);
    ids.swap(deferredRecovery_);
  }
  for (const std::string& id : ids) {
    if (Error err = client_->RecoverOrphans(ctx, id)) {
      logger_.Warn("recover-orphans failed", {{"runtime_id", id}, {"error", err}});
      continue;
    }
    logger_.Info("asked the server to recover orphaned tasks once the kept task reports were delivered",
                 {{"runtime_id", id}});
  }
}

void Daemon::joinOwnedThreads() {
  const std::pair<OwnedThreads*, Duration> groups[] = {
      {&loops_, kLoopsStopBound}, {&async_, kLoopsStopBound}, {&controlThread_, kControlServerStopBound}};
  for (const auto& [threads, bound] : groups) {
    for (const std::string& name : threads->JoinWithin(bound)) {
      logger_.Warn("daemon thread did not stop within its bound; left to finish",
                   {{"thread", name}, {"bound", bound}});
    }
  }
}

void Daemon::startWSLink(const std::shared_ptr<taskWakeupQueue>& wakeups) {
  WSDaemonHooks hooks;
  // The WebSocket reader's acknowledgements are not tied to any one heartbeat: their
  // jobs run under the root context and live until the daemon stops, which must not
  // wait for them; so does a profile refresh the server hints at.
  hooks.workspaces = workspaces_.get();
  hooks.heartbeats = heartbeats_.get();
  // A change of the share configuration of any workspace refreshes them all.
  hooks.refreshShareConfig = [share = share_] { share->refreshShareConfig(); };
  hooks.spawn = [this](std::function<void()> fn) { goAsync("websocket frame handler", std::move(fn)); };
  wsDispatcher_ = std::make_unique<WSFrameDispatcher>(std::move(hooks), &wsRPC_, logger_);

  // The link's own subscription, dropped when its loop ends.
  auto [runtimeChanged, unsubscribe] = workspaces_->runtimeSet().Subscribe();
  WSLinkOptions opts;
  opts.serverBaseURL = cfg_.ServerBaseURL;
  opts.env = env_;
  std::shared_ptr<Client> client = client_;
  opts.headers = [client] { return taskWakeupHeaders(*client); };
  opts.runtimeIDs = [this] { return workspaces_->allRuntimeIDs(); };
  opts.runtimeSetChanged = runtimeChanged;
  opts.wakeups = wakeups.get();
  opts.heartbeatInterval = cfg_.HeartbeatInterval;
  opts.clock = clock_;
  opts.logger = logger_;
  opts.rpc = &wsRPC_;
  opts.dispatcher = wsDispatcher_.get();
  opts.batchClaimUnsupported = claims_->batchClaimUnsupportedFlag();
  opts.onConnected = [this] { workspaces_->reconcile().broadcast(); };
  opts.clearWSHeartbeatAcks = [this] { heartbeats_->clearWSHeartbeatAcks(); };
  opts.handleNotification = [delivery = NotificationDelivery{logger_, env_, {}}](
                                const Context& c, const Json& payload, const wsResultWriter& writer) {
    delivery.handle(c, payload, writer);
  };
  wsLink_ = std::make_unique<WSLink>(std::move(opts));

  WSLink* link = wsLink_.get();
  // The wake-up queue is kept alive by the loop itself: Run's own reference ends
  // when Run does, and a loop past its stop bound may still be writing to it.
  startLoop("websocket link", [link, wakeups, unsubscribe = unsubscribe](const Context& c) {
    link->Run(c);
    unsubscribe();
  });
}

// Listens on the control port, mounts the local routes and sets the instance's
// control secret; the shutdown route cancels the root context through `cancel`.
Error Daemon::bindControlServer(const CancelFunc& cancel) {
  ControlServerOptions opts;
  opts.port = cfg_.HealthPort;
  opts.daemonID = cfg_.DaemonID;
  opts.deviceName = cfg_.DeviceName;
  opts.serverURL = cfg_.ServerBaseURL;
  opts.cliVersion = cfg_.CLIVersion;
  opts.profile = cfg_.Profile;
  opts.configPath = cfg_.ConfigPath;
  opts.env = env_;
  opts.health = [this] { return healthState(); };
  opts.shutdown = [cancel] { cancel(); };
  opts.log = logger_;
  auto listened = ControlServer::Listen(std::move(opts));
  if (!listened) return listened.error();
  control_ = std::move(*listened);
  localRoutes_->mountLocalRoutes(*control_);
  mountPreviewRoutes(*control_, {previews_, clock_});

  // Made only once the port is ours, so a second daemon never replaces the secret of
  // the one that runs.
  auto secret = CreateControlSecret(controlStateDir());
  if (!secret) return Wrap(secret.error(), "create daemon control secret");
  control_->SetSecret(*secret);
  {
    std::lock_guard lk(controlMu_);
    controlPort_ = control_->Port();
    controlSecret_ = *secret;
  }
  return Error{};
}

// The port is ours, so no other daemon of this instance runs: the agents a daemon
// killed outright left behind end now, before anything is claimed, and every agent
// group started from here on is recorded for the next start to do the same.
void Daemon::endLeftoverAgents() {
  agentGroups_ = std::make_shared<AgentGroupRecord>(JoinPath(controlStateDir(), kAgentGroupsFile), logger_);
  agentGroups_->endLeftovers();
  // What the record could not hold (its write failed, a full disk say) carries the
  // instance's scope in its run mark: those agents end too, and every agent started
  // from here on carries it.
  const std::string scope = Sha256Hex(controlStateDir()).substr(0, 16);
  if (const int marked = agent::killProcessesMarkedWith(agent::agentRunMarkScopePrefix(scope)); marked > 0) {
    logger_.Warn("ended agent processes left by an earlier daemon by their run mark", {{"processes", marked}});
  }
  agent::SetAgentRunMarkScope(scope);
  // Previews: the ones an earlier daemon of this instance left running end too.
  if (previews_) previews_->endLeftovers();
  agent::SetAgentGroupObserver(std::make_shared<const agent::AgentGroupObserver>(
      [groups = agentGroups_](pid_t pgid, bool running) {
        if (running) {
          groups->started(pgid);
        } else {
          groups->ended(pgid);
        }
      }));
}

// The start line with the agents found, and the resolved settings.
void Daemon::logStart() {
  std::shared_ptr<const AgentMap> available = agentCatalog_->agents();
  const std::string names = joinIDs(agentNames(available ? *available : cfg_.Agents));
  if (cfg_.Profile.empty()) {
    logger_.Info("starting daemon", {{"version", cfg_.CLIVersion}, {"agents", names}, {"server", cfg_.ServerBaseURL}});
  } else {
    logger_.Info("starting daemon", {{"version", cfg_.CLIVersion},
                                     {"agents", names},
                                     {"server", cfg_.ServerBaseURL},
                                     {"profile", cfg_.Profile}});
  }
  logger_.Debug("daemon config resolved",
                {{"daemon_id", cfg_.DaemonID},
                 {"device_name", cfg_.DeviceName},
                 {"workspaces_root", cfg_.WorkspacesRoot},
                 {"health_port", static_cast<std::int64_t>(control_->Port())},
                 {"poll_interval", cfg_.PollInterval},
                 {"heartbeat_interval", cfg_.HeartbeatInterval},
                 {"agent_timeout", cfg_.AgentTimeout},
                 {"idle_watchdog", cfg_.AgentIdleWatchdog},
                 {"opencode_idle_watchdog", cfg_.OpenCodeIdleWatchdog},
                 {"max_concurrent_tasks", cfg_.MaxConcurrentTasks},
                 {"gc_enabled", cfg_.GCEnabled},
                 {"auto_update", cfg_.AutoUpdateEnabled},
                 {"launched_by", cfg_.LaunchedBy}});
}

// The background loops, each on the root context, and the WebSocket link between
// agent rediscovery and the auto-update.
void Daemon::startLoops(const std::shared_ptr<taskWakeupQueue>& wakeups) {
  startLoop("workspace sync", [this](const Context& c) { workspaces_->workspaceSyncLoop(c); });
  startLoop("plugin marketplace", [this](const Context& c) {
    PluginDeviceSettings plugins;
    plugins.env = env_;
    plugins.profile = cfg_.Profile;
    plugins.configPath = cfg_.ConfigPath;
    plugins.serverBaseURL = cfg_.ServerBaseURL;
    plugins.deviceName = cfg_.DeviceName;
    plugins.cliVersion = cfg_.CLIVersion;
    plugins.logger = logger_;
    pluginMarketplaceLoop(plugins, c);
  });
  startLoop("agent rediscovery", [this](const Context& c) { agentCatalog_->agentDiscoveryLoop(c); });
  startWSLink(wakeups);
  startLoop("auto update", [this](const Context& c) { selfUpdater_->autoUpdateLoop(c); });
  startLoop("token renewal", [this](const Context& c) { tokenRenewalLoop(c); });
  if (previews_) startLoop("preview gc", [previews = previews_](const Context& c) { previews->RunGC(c); });
  startLoop("garbage collection", [this](const Context& c) { gc_->gcLoop(c); });
  // Live input: outcomes whose acknowledgement did not get through are acknowledged
  // again, those of an earlier daemon too. Started once the server link is signed in
  // and the instance's port is ours, so no second daemon replays this journal.
  startLoop("task input receipts", [live = liveInput_](const Context& c) { live->replayTaskInputReceipts(c); });
}

Error Daemon::Run(const Context& ctx) {
  if (ran_.exchange(true)) return NewError("daemon already ran");

  if (changeToHome_) {
    if (std::string home = env_.Get("HOME"); !home.empty()) (void)::chdir(home.c_str());
  }

  // Plain variables, not a structured binding: lambdas below capture them.
  std::pair<Context, CancelFunc> rootAndCancel = WithCancel(ctx);
  const Context root = rootAndCancel.first;
  const CancelFunc cancel = rootAndCancel.second;
  rootCtx_ = root;
  cancelFunc_ = cancel;
  // Every way out cancels the root context and joins what Run started.
  ScopeExit exit([this, cancel] {
    cancel();
    joinOwnedThreads();
    outbox_->stop();
    stopPreviews();
    if (agentGroups_) agent::SetAgentGroupObserver(nullptr);
  });
  // Claims: the first threads a claimed task starts (its worker, cancel watch,
  // prepare-lease renewer and launch reports) wait ready rather than being made on
  // the claim's path; made first thing, they have set up their stacks and memory
  // (see OwnedThreads) long before the first claim can be answered.
  async_.Prestart(4);
  // And the code of that path is mapped now rather than a fault at a time on it.
  WarmLaunchCode();
  // Every agent's PATH takes the DingTalk program's place, which may need a login
  // shell to find: looked up now, beside the start, so the first task does not wait.
  if (documents_) documents_->primeDwsPath();

  if (Error err = bindControlServer(cancel)) return err;

  endLeftoverAgents();
  // Every agent run ends with a sweep for the processes it left; the first would read
  // every process's stat, so the sweeps' cache is filled now, beside the start.
  goAsync("process start times", [] { agent::primeProcessStartTimes(); });

  logStart();

  if (Error err = execenv::EnsureWorkspacesRootMarker(cfg_.WorkspacesRoot)) {
    logger_.Warn("workspaces root marker not written; CLI fail-closed guard limited to task workdirs",
                 {{"error", err}});
  }

  if (Error err = resolveAuth()) return err;

  const auto started = std::chrono::steady_clock::now();
  ControlServer* server = control_.get();
  controlThread_.Start("control server", [server, root, started] { server->Serve(root, started); });

  // Runtime sharing: the router on 127.0.0.1 for shared-billing tasks.
  bindShareRouter();

  if (Error err = preflightWithRetry(root)) return err;

  // Runtime sharing: the first refresh and the probe loop, then the supplier side,
  // whose endpoint is up (when this machine shares) before the other loops start.
  startShareRefresh();
  startShareSupplier(root);

  outbox_->start(root);

  auto wakeups = std::make_shared<taskWakeupQueue>(kTaskWakeupCapacity);
  startLoops(wakeups);

  Error result = runHeartbeatAndPollLoop(root, wakeups);
  logger_.Debug("daemon main loop returning", {{"error", result}});

  // The ordered stop. The claim loop has drained its tasks; now every other thread of
  // the daemon ends with the root context, so that what follows sees the final state.
  cancel();
  joinOwnedThreads();
  outbox_->stop();
  closeTraceStore();
  stopPreviews();
  workspaces_->deregisterRuntimes();
  return result;
}

}  // namespace tavix::daemon
