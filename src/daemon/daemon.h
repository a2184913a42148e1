// The daemon object: the one object of a daemon process, and the composition root.
// It holds the resolved settings, the REST client, the local caches and stores, and
// the components (the watched workspaces and their runtime index, the agent
// catalogue, the claims, the task runner, the heartbeats, the server jobs, ...). Its
// constructor only builds them and connects each to its neighbours, mostly through
// interfaces its neighbour declares and the owner of the data implements; it keeps no
// forwarding members, so callers reach a component through its accessor. What the
// daemon itself lends its components (its short tasks, root context, claim gate and
// control address) it implements as daemonServices (daemon_services.h), handed to
// each component once as a pointer to the daemon. `daemon
// start` builds it once with New and hands it to Run.
//
// Threads. Run runs on the caller's thread, which also runs the claim loop
// (pollLoop). The Daemon owns three thread groups, each joined by Run's stop:
//  - controlThread_: the control server thread (serves the local HTTP API until the
//    root context ends);
//  - loops_: one thread per background loop (workspace sync, agent rediscovery, the
//    WebSocket link, token renewal, the heartbeat loop, and the later loops that
//    plug in through startLoop), each started on the root context, which is their
//    only stop signal;
//  - async_: the short tasks started through goAsync (the claimed tasks' workers
//    among them); up to four of its threads wait, named "idle thread", for the next
//    short task (four are started before the claim loop).
// Run's stop waits for each group within its bound and logs by name every thread
// that overran; such a thread stays owned by the Daemon and is joined by its
// destructor, so no thread with work is ever detached. The claim loop's wake-up
// queue, which Run makes, is offered without waiting (256). The threads of the
// components (claims_, taskRunner_, outbox_, share_, heartbeats_, serverJobs_,
// selfUpdater_, gc_, the link, ...) are their own: see each one's header.
//
// Locks (never two of them held together):
//  - controlMu_: controlPort_, controlSecret_ (set by Run once the port is bound).
//  - shareSupplierMu_: shareSupplier_ (set once by startShareSupplier).
//  - deferredRecoveryMu_: deferredRecovery_.
//  - ready_ is an atomic.
//  - rootCtx_ and cancelFunc_ are set by Run before any thread it starts exists and
//    are only read afterwards (rootContext, from any thread); cfg_, env_, clock_, logger_ and the seams are fixed
//    before Run.
// Every component keeps its state and locks behind its own interface (see its header).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent/version.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/owned_threads.h"
#include "base/queue.h"
#include "base/signals.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "daemon/claims/claims.h"
#include "daemon/control/control_routes.h"
#include "daemon/control/control_server.h"
#include "daemon/control/task_maps.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/connectors/connectors.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/execenv/local_dir_lock.h"
#include "daemon/execenv/markers.h"
#include "daemon/execenv/task_context.h"
#include "daemon/gc/gc.h"
#include "daemon/heartbeats/heartbeats.h"
#include "daemon/jobs/self_update.h"
#include "daemon/jobs/server_jobs.h"
#include "daemon/liveinput/liveinput.h"
#include "daemon/models/catalog.h"
#include "daemon/outbox/report_outbox.h"
#include "daemon/repocache/cache.h"
#include "daemon/previews/preview_manager.h"
#include "daemon/runner/agent_env.h"
#include "daemon/runner/env_root_pins.h"
#include "daemon/runner/prepare_lease.h"
#include "daemon/runner/exec_drain.h"
#include "daemon/runner/skill_bundle_cache.h"
#include "daemon/runner/startup_observer_hooks.h"
#include "daemon/runner/task_skill_bundles.h"
#include "daemon/runtimes/agent_catalog.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/registration.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"
#include "daemon/serverlink/ws_dispatch.h"
#include "daemon/serverlink/ws_link.h"
#include "daemon/serverlink/ws_rpc.h"
#include "daemon/share/share_runtime.h"
#include "daemon/state/agent_discovery.h"
#include "daemon/state/agent_groups.h"
#include "daemon/state/config.h"
#include "daemon/runner/task_runner.h"
#include "daemon/trace/store.h"
#include "daemon/workspaces/workspaces.h"

namespace tavix::daemon {

class DaemonTestAccess;
class GoalExecutors;
class ShareSupplier;

// ---------------------------------------------------------------------------
// Small coordination types

// The claim loop's wake-ups, filled by the WebSocket link (taskWakeup is its type).
using taskWakeupQueue = TaskWakeupQueue;
inline constexpr std::size_t kTaskWakeupCapacity = kTaskWakeupQueueSize;


// The daemon's repository cache at `root` behind that interface.
std::shared_ptr<repoCacheBackend> NewRepoCacheBackend(std::string root, Logger logger,
                                                      repocache::CacheOptions options = {});


// Ids or names as one log attribute: "a,b,c".
std::string joinIDs(const std::vector<std::string>& ids);


// A uniformly random duration within a fifth of `d` either way; `d` itself when that
// fifth is under a nanosecond.
Duration jitterDuration(Duration d);

// What the daemon reads from outside besides its Config. Tests fill their own.
struct DaemonDeps {
  Env env = Env::FromProcess();
  std::shared_ptr<Clock> clock;  // empty: the system clock
  // How the agent programs are looked for (the rediscovery's probe, a vanished
  // program, the ZCode desktop application and bridge); empty: machineAgentPrograms.
  std::shared_ptr<const agentProgramLookup> programs;
  // The instance's state directory for the control secret; empty: derived from the
  // profile and configuration path.
  std::string stateDir;
  // Run changes the working directory to HOME, as a daemon should; tests that run
  // several daemons in one process keep theirs.
  bool changeToHome = true;
  // How long a version query may take.
  agent::VersionProbeLimits versionLimits;
  // The registration's time-zone name; empty: detectLocalTimezone.
  std::function<std::string()> timezone;
};

class Daemon final : public daemonServices {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Built by New; starts nothing.
  Daemon(std::optional<Logger> logger, Config cfg, DaemonDeps deps);

  // ---- Daemon object and construction ----
  // The daemon keeps no forwarders: callers reach each component through its
  // accessor below and call it directly.
  const Config& config() const { return cfg_; }
  const std::shared_ptr<Client>& client() const { return client_; }
  const Logger& logger() const { return logger_; }

  // The local control port and its secret once Run bound the port ("" and 0
  // before): the task runner hands both to the agents' environment as
  // TAVIX_DAEMON_PORT and TAVIX_DAEMON_CONTROL_SECRET.
  int ControlPort() const;
  std::string ControlSecret() const;
  std::map<std::string, std::string> controlEnvForAgents() const override;

  // What the daemon lends its components (daemon_services.h), handed to each once as
  // a pointer to this object. goAsync starts `fn` on a thread owned by the daemon and
  // joined by Run's stop; rootContext is the context Run made (the default context
  // before Run); featureFlagsApplied opens the claim gate
  // (markInitialFeatureFlagsReady).
  void goAsync(std::string name, std::function<void()> fn) override;
  Context rootContext() const override { return rootCtx_; }
  void featureFlagsApplied() override { markInitialFeatureFlagsReady(); }

  // ---- Daemon run: ordered start and stop ----
  Error Run(const Context& ctx);
  std::string RestartBinary() const;
  void markInitialFeatureFlagsReady();
  Error waitForInitialFeatureFlags(const Context& ctx);
  Error runHeartbeatAndPollLoop(const Context& root, const std::shared_ptr<taskWakeupQueue>& wakeups);
  Error runPollLoopAfterInitialFeatureFlags(const Context& root, const std::shared_ptr<taskWakeupQueue>& wakeups);
  Error resolveAuth();
  void closeTraceStore();
  // Stops every preview within 10 s; Run's ordered stop, and its exit on every path.
  void stopPreviews();

  // ---- Components, built by New ----
  // The watched workspaces, their runtimes and repositories (workspaces/workspaces.h).
  Workspaces& workspaces() { return *workspaces_; }
  // The agent programs, versions and runtime profiles (runtimes/agent_catalog.h).
  AgentCatalog& agentCatalog() { return *agentCatalog_; }
  // The heartbeats (heartbeats/heartbeats.h).
  Heartbeats& heartbeatsComponent() { return *heartbeats_; }
  // The claim loop, its slots, the task workers and their reports. Its seams (the
  // task runner, the notifier, socket claims, curator drafts, goal settlement,
  // code-wiki upload) are set on it before Run.
  Claims& claims() { return *claims_; }
  // The task runner (runner/task_runner.h).
  TaskRunner& taskRunnerComponent() { return *taskRunner_; }
  // The updates and the restart (jobs/self_update.h). Its seams (setUpdateStep,
  // setSelfUpdateOps) are set before Run.
  SelfUpdater& selfUpdaterComponent() { return *selfUpdater_; }
  void setRepoCache(std::shared_ptr<repoCacheBackend> cache);

  // ---- Runtime sharing, consumer side (share/share_runtime.h) ----
  // The share state: the router, the workspaces' share directories and the usage
  // totals; built by New, its router bound by Run.
  ShareRuntime& share() { return *share_; }
  // The full share refresh: router tokens, the supplier side, every workspace's
  // directory.
  void refreshShareConfig();
  // The periodic refresh and probe of the shared runtimes, until the context ends.
  void shareProbeLoop(const Context& ctx);

  // ---- Runtime sharing, supplier side (share_supplier.cpp) ----
  // Run's start of the supplier: its first refresh (when this machine shares), then
  // its 30-second loop on the root context.
  void startShareSupplier(const Context& root);
  // A supplier refresh on a worker, after the endpoint's token verdicts are dropped;
  // nothing before startShareSupplier. Every share configuration refresh calls it.
  void refreshShareSupplier();
  // The ids of the watched workspaces, sorted.
  std::vector<std::string> shareWorkspaceIDs() const;

  // ---- Preflight and token renewal ----
  Error preflightWithRetry(const Context& ctx);
  Error preflightAuth(const Context& ctx);
  void tokenRenewalLoop(const Context& ctx);
  void tryRenewToken(const Context& ctx);

  // ---- Local routes: per-task records, task traces and repository checkout ----
 public:
  // The trace and checkout routes with the records of the running tasks; built by New,
  // mounted on the control server by Run.
  LocalRoutes& localRoutes() { return *localRoutes_; }

 private:
  friend class daemonCheckoutWorkspaces;
  std::shared_ptr<LocalRoutes> localRoutes_;
  // Previews: the development servers started through the local API; built by New
  // (none without a workspaces root), its routes mounted and its collection run by Run.
  std::shared_ptr<PreviewManager> previews_;

 private:
  friend class DaemonTestAccess;

  // The steps of construction, in the order the constructor takes them: the REST
  // client, trace store and repository cache; the agent catalogue; the workspaces,
  // connected both ways with the catalogue; the claims with the pins and prepare
  // leases; the local routes and previews; the
  // self-update; the server jobs; the heartbeats; the model catalogue; the task
  // runner with live input; the goals; the capability runs and the code wiki; the
  // document connectors; the share state; the local skills; garbage collection.
  void buildStores();
  void buildAgentCatalog(DaemonDeps& deps);
  void buildWorkspaces();
  void buildClaims();
  void buildLocalRoutes();
  void buildSelfUpdater();
  void buildServerJobs();
  void buildHeartbeats();
  void buildModelCatalog(const DaemonDeps& deps);
  void buildTaskRunner();
  void buildGoals();
  void buildCapabilities();
  void buildDocumentConnectors();
  void buildLocalSkills();
  void buildGarbageCollector();
  // What the Deps records of most components take from the daemon alike: its
  // environment, clock, REST client, logger and services (daemon.cpp's build steps).
  template <class Deps>
  void lendBasics(Deps& deps);
  // Builds the share state and hands it to the task runner (shared billing), the
  // server jobs (the acknowledgements' refresh requests); part of construction.
  void buildShareRuntime();
  // Run's share steps: the router's bind before the preflight, and the first refresh
  // with the probe loop after it.
  void bindShareRouter();
  void startShareRefresh();
  // Starts a background loop on the root context, on a thread joined by Run's stop.
  void startLoop(std::string name, std::function<void(const Context&)> loop);
  // What /health reports, read afresh for every request.
  HealthState healthState() const;
  std::string controlStateDir() const;
  // The workspaces' recovery of orphaned tasks: the task reports the outbox keeps
  // (those of an earlier run at the start) go first, within a bound; while some are
  // left, the runtimes' recovery is deferred to recoverDeferredOrphans, which the
  // outbox's loop calls once it has delivered them.
  void recoverOrphansAfterKeptReports(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                      const std::string& failure);
  void recoverDeferredOrphans(const Context& ctx);
  // Waits for every thread group within its bound, logging the late ones by name.
  void joinOwnedThreads();
  // Run's steps: the control server with its routes and secret, the end of the agents
  // an earlier daemon left behind (and the record of the new ones), the start log,
  // and the background loops.
  Error bindControlServer(const CancelFunc& cancel);
  void endLeftoverAgents();
  void logStart();
  void startLoops(const std::shared_ptr<taskWakeupQueue>& wakeups);
  // Builds the WebSocket link on the daemon's parts and starts its loop; Run's step
  // between agent rediscovery and token renewal.
  void startWSLink(const std::shared_ptr<taskWakeupQueue>& wakeups);
  // The timed wait of the background loops, measured on the daemon's clock: the index
  // of the case that fired, kSelectTimedOut after `d`, or the context's error.
  Result<std::size_t> loopWait(const Context& ctx, Duration d, std::initializer_list<SelectCase> cases);

  // Fields, in the order of the daemon object's table; the subsystems that are not
  // built into this program (the supplier side of runtime sharing, the checkout
  // route's per-task channel records) add theirs when they land.
  Config cfg_;
  Env env_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<repoCacheBackend> repoCache_;  // none without a workspaces root
  std::shared_ptr<trace::TraceStore> traceStore_;  // none when opening it failed
  Logger logger_;

  // The watched workspaces, their runtimes and repositories; built by the constructor.
  std::unique_ptr<Workspaces> workspaces_;
  std::unique_ptr<AgentCatalog> agentCatalog_;

  // The heartbeats, the server jobs and the self-update. Declared before the thread
  // groups, so that the short tasks that use them are joined before they go.
  std::unique_ptr<Heartbeats> heartbeats_;
  std::unique_ptr<ServerJobs> serverJobs_;
  std::unique_ptr<SelfUpdater> selfUpdater_;
  // The document connectors behind the document jobs; built by the constructor.
  std::shared_ptr<connectors::DocumentConnectors> documents_;
  // Models: the catalogue behind the model-list and external-agent jobs and the
  // runner's thinking-level check; built by the constructor.
  std::shared_ptr<models::ModelCatalog> modelCatalog_;
  // Runtime sharing's consumer side; built by the constructor, declared before the
  // thread groups, so that the probes and refreshes on them are joined before it goes.
  std::shared_ptr<ShareRuntime> share_;


  CancelFunc cancelFunc_;
  Context rootCtx_;
  std::atomic<bool> ready_{false};
  std::shared_ptr<SignalChannel> initialFeatureFlagsReady_;
  std::once_flag initialFeatureFlagsOnce_;

  // The supplier side of runtime sharing; set once by startShareSupplier, under its
  // lock (refreshShareSupplier reads it from other threads).
  mutable std::mutex shareSupplierMu_;
  std::shared_ptr<ShareSupplier> shareSupplier_;

  std::shared_ptr<EnvRootPins> envRootPins_;
  // The prepare-lease renewals of the claims and the runner.
  std::shared_ptr<PrepareLeaseRenewer> leases_;
  std::unique_ptr<TaskRunner> taskRunner_;
  // Declared before the thread groups: its workers run on async_, which is joined
  // first.
  // The tasks' reports the server has not taken yet (outbox/); its loop runs from Run's
  // start-up replay to its end.
  std::shared_ptr<ReportOutbox> outbox_;
  // Runtimes whose recovery of orphaned tasks waits for the kept task reports; the
  // workspaces' sync adds, the outbox's loop takes (deferredRecoveryMu_ guards it).
  std::mutex deferredRecoveryMu_;
  std::set<std::string> deferredRecovery_;
  std::unique_ptr<Claims> claims_;
  std::shared_ptr<const GoalExecutors> goals_;  // goals: records, recovery, bridges
  // Garbage collection (gc/gc.h): built by New, its loop started by Run on a loop
  // thread of its own.
  std::unique_ptr<gc::GarbageCollector> gc_;
  // Live input (liveinput/liveinput.h): built by New, handed to the runner's live-input
  // hook; Run starts its receipt replay on a loop thread of its own.
  std::shared_ptr<LiveInput> liveInput_;

  // What Run owns.
  std::string stateDir_;
  bool changeToHome_ = true;
  std::function<std::string()> timezone_;
  std::shared_ptr<const agentProgramLookup> programs_;
  std::atomic<bool> ran_{false};
  bool previewsStopped_ = false;  // Run's thread alone: the ordered stop and Run's way out both stop them
  mutable std::mutex controlMu_;
  int controlPort_ = 0;
  std::string controlSecret_;
  std::unique_ptr<ControlServer> control_;
  // The record of the agents' process groups in the state directory; set by Run once
  // the port is bound, and only read afterwards.
  std::shared_ptr<AgentGroupRecord> agentGroups_;
  // The WebSocket link's parts. Run builds the dispatcher and the link before the
  // link's loop starts; they outlive every thread of the daemon (declared before
  // the thread groups, so destroyed after them). wsRPC_ is safe for concurrent use.
  wsRPCClient wsRPC_;
  std::unique_ptr<WSFrameDispatcher> wsDispatcher_;
  std::unique_ptr<WSLink> wsLink_;
  OwnedThreads controlThread_;
  OwnedThreads loops_;
  // Short tasks (goAsync). A few threads wait for the next one when theirs ended: a
  // claimed task starts three (its worker, cancel watch and prepare-lease renewer).
  OwnedThreads async_{4};
};

// A daemon for `cfg`; a missing logger means the process-wide default logger.
std::unique_ptr<Daemon> New(std::optional<Logger> logger, Config cfg, DaemonDeps deps = {});

// The variable that carries the control secret to the agents the daemon runs.
inline constexpr std::string_view kDaemonControlSecretEnv = "TAVIX_DAEMON_CONTROL_SECRET";

}  // namespace tavix::daemon
