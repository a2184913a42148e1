// The daemon object: the one object of a daemon process. It holds the resolved
// settings, the REST client, the local caches and stores, the index of watched
// workspaces and registered runtimes, the agent bookkeeping, the coordination of the
// claim loop and of shutdown, and the seams through which a task is run and an agent
// backend is created. `daemon start` builds it once with New and hands it to Run.
//
// Threads. Run runs on the caller's thread and owns every thread of the daemon:
//  - the control server thread (serves the local HTTP API until the root context
//    ends);
//  - one thread per background loop (workspace sync, agent rediscovery, the
//    WebSocket link, token renewal, the heartbeat loop, and the later loops that
//    plug in through startLoop), each started on
//    the root context, which is their only stop signal, and joined by Run's stop;
//    the heartbeat loop owns one thread per runtime and joins them when it ends;
//  - short tasks started through goAsync (runtime-gone handling, a new workspace's
//    repository sync, the WebSocket frames' slow handlers, the server jobs of
//    heartbeat acknowledgements), joined by Run's stop as
//    well; the link's per-connection threads are the link's own and end with its
//    loop;
//  - the claim loop runs on Run's own thread (pollLoop) and owns its task workers.
//  - the auto-update loop (startLoop) and the server-requested updates (tasks of
//    the heartbeat jobs) take turns through updating_; the automatic road also
//    holds the claim barrier (claimMu_) while it updates.
//  - the task runner (taskRunner_, runner/task_runner.h) runs each task on its
//    worker and owns the threads of one attempt, all joined before it returns.
// Run's stop waits for each group within its bound and logs by name every thread
// that overran; such a thread stays owned by the Daemon and is joined by its
// destructor, so no thread is ever detached.
// Signals between loops go through bounded queues offered without waiting: the
// claim loop's wake-up queue (256), the runtime-set watcher's one-slot signals, the
// one-slot workspace-change signal and the reconcile broadcaster's closed queues.
//
// Locks (never two of them held together unless said so):
//  - mu_: workspaces_, runtimeIndex_, profileLaunchSpecs_ and every workspaceState
//    field except repoRefreshMu.
//  - reloading_: held for one whole workspace sync, across its server calls; mu_ is
//    taken inside it, never the other way round.
//  - versionsMu_ (shared): agentVersions_. skippedAgentsMu_ (shared): skippedAgents_.
//    resolvedPathsMu_ (shared): resolvedPaths_. wsHBMu_ (shared): wsHBLastAck_.
//  - runtimeGoneMu_: runtimeGoneInflight_, reregisterNextAttempt_,
//    reregisterLastCompletedAt_; never held together with mu_.
//  - claimMu_: pauseClaims_, claimsInFlight_.
//  - serverJobsMu_: serverJobsInFlight_ (the server jobs running now, by kind,
//    runtime and request id).
//  - activeEnvRootsMu_: activeEnvRoots_, deletingEnvRoots_ (activeEnvRootsCond_).
//  - activeCodexStoresMu_: activeCodexStores_, deletingCodexStores_
//    (activeCodexStoresCond_); never held together with activeEnvRootsMu_.
//  - the task runner's prepare-lease renewer and its start-up reports run on goAsync
//    threads; the runner counts its reports itself. taskRunner_ is built by New.
//  - restartMu_: restartBinary_.
//  - controlMu_: controlPort_, controlSecret_ (set by Run once the port is bound).
//  - localRoutes_ is built by New and owns its per-task records (their locks are
//    its own); the task runner writes them, the control server's threads read them.
//  - agentsAvailable_ is an atomic pointer to a map that is never changed once
//    published; batchClaimUnsupported_, updating_, activeTasks_ and ready_ are atomics.
//  - updateOps_ and runUpdateFn_ are seams, fixed before Run.
//  - rootCtx_ and cancelFunc_ are set by Run before any thread it starts exists and
//    are only read afterwards; cfg_, env_, clock_, logger_ and the seams are fixed
//    before Run.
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
#include "daemon/clock.h"
#include "daemon/control/control_routes.h"
#include "daemon/control/control_server.h"
#include "daemon/control/task_maps.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/execenv/local_dir_lock.h"
#include "daemon/execenv/markers.h"
#include "daemon/execenv/task_context.h"
#include "daemon/repocache/cache.h"
#include "daemon/runner/agent_env.h"
#include "daemon/runner/exec_drain.h"
#include "daemon/runner/skill_bundle_cache.h"
#include "daemon/runner/startup_observer_hooks.h"
#include "daemon/runner/task_skill_bundles.h"
#include "daemon/server_jobs.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/registration.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"
#include "daemon/serverlink/ws_dispatch.h"
#include "daemon/serverlink/ws_link.h"
#include "daemon/serverlink/ws_rpc.h"
#include "daemon/state/agent_discovery.h"
#include "daemon/state/config.h"
#include "daemon/runner/task_runner.h"
#include "daemon/trace/store.h"
#include "selfupdate/brew.h"
#include "selfupdate/deps.h"
#include "selfupdate/manifest.h"

namespace tavix::daemon {

class DaemonTestAccess;

// ---------------------------------------------------------------------------
// Small coordination types

// The claim loop's wake-ups, filled by the WebSocket link (taskWakeup is its type).
using taskWakeupQueue = TaskWakeupQueue;
inline constexpr std::size_t kTaskWakeupCapacity = kTaskWakeupQueueSize;

// The free task slots of the claim loop, by number.
using slotPool = Queue<int>;

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Notify(const Context& ctx, const std::string& title, const std::string& body) = 0;
};

// The repository cache as the daemon uses it.
class repoCacheBackend {
 public:
  virtual ~repoCacheBackend() = default;
  virtual Error Sync(std::string_view workspaceID, const std::vector<repocache::RepoInfo>& repos) = 0;
  virtual std::string Lookup(std::string_view workspaceID, std::string_view url) const = 0;
  virtual Result<repocache::WorktreeResult> CreateWorktree(const repocache::WorktreeParams& params) = 0;
  virtual Error WithRepoLock(const std::string& barePath, const std::function<Error()>& fn) = 0;
};

// The daemon's repository cache at `root` behind that interface.
std::shared_ptr<repoCacheBackend> NewRepoCacheBackend(std::string root, Logger logger,
                                                      repocache::CacheOptions options = {});

// Runs one claimed task; the worker runs tasks only through it.
class taskRunner {
 public:
  virtual ~taskRunner() = default;
  virtual Result<TaskResult> run(const Context& ctx, const TaskPtr& task, const std::string& provider, int slot,
                                 const Logger& taskLog) = 0;
};

class taskRunnerFunc final : public taskRunner {
 public:
  using Fn = std::function<Result<TaskResult>(const Context&, const TaskPtr&, const std::string&, int,
                                              const Logger&)>;
  explicit taskRunnerFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<TaskResult> run(const Context& ctx, const TaskPtr& task, const std::string& provider, int slot,
                         const Logger& taskLog) override {
    return fn_(ctx, task, provider, slot, taskLog);
  }

 private:
  Fn fn_;
};

// A registration descriptor: a built-in or profile runtime, or a failed profile.
using runtimeDescriptor = std::map<std::string, std::string>;

// How a runtime profile offered as a runtime is launched on this machine.
struct profileLaunchSpec {
  std::string path;
  std::string version;
  std::vector<std::string> fixedArgs;
};

// An executable adopted after the pinned one vanished.
struct healedAgent {
  std::string path;
  std::string version;
};

// One watched workspace. Every field but repoRefreshMu is guarded by Daemon::mu_.
struct workspaceState {
  std::string workspaceID;
  std::vector<std::string> runtimeIDs;  // in registration order
  std::string reposVersion;
  std::set<std::string> allowedRepoURLs;
  RawJSON settings;  // empty when none was received
  std::string profileSetSig;
  std::set<std::string> taskRepoURLs;
  std::map<std::string, std::map<std::string, std::string>> taskRepoRefs;  // task id to URL to ref
  std::string lastRepoSyncErr;
  std::mutex repoRefreshMu;  // serialises ensureRepoReady for the workspace
};

// Ids or names as one log attribute: "a,b,c".
std::string joinIDs(const std::vector<std::string>& ids);

// "no agent runtimes could be registered"; compare with Is.
extern const Error ErrNoRuntimesToRegister;

// The machine's ZCode desktop application ("" when absent) and whether its bridge
// program can be found.
std::string defaultZcodeDesktopApp(const Env& env);
bool defaultZcodeBridgeAvailable(const Env& env);

// A uniformly random duration within a fifth of `d` either way; `d` itself when that
// fifth is under a nanosecond.
Duration jitterDuration(Duration d);
// The workspace sync's wait after `failures` failed syncs in a row: the base doubled
// per failure, capped at 300 s for the 30 s base and at 1800 s otherwise.
Duration workspaceSyncBackoff(Duration base, int failures);

// What the daemon reads from outside besides its Config. Tests fill their own.
struct DaemonDeps {
  Env env = Env::FromProcess();
  std::shared_ptr<Clock> clock;  // empty: the system clock
  // The agent probe of the rediscovery loop; empty: the process-wide discovery.
  std::function<AgentMap(const Env&)> probeAgentCLIs;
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
  std::function<std::string(const Env&)> zcodeDesktopApp = defaultZcodeDesktopApp;
  std::function<bool(const Env&)> zcodeBridgeAvailable = defaultZcodeBridgeAvailable;
  // Where a vanished agent program is looked for again; empty: the process-wide
  // discovery.
  std::function<std::optional<std::string>(const Env&, std::string_view command)> reresolveAgentCommand;
};

class Daemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Built by New; starts nothing.
  Daemon(std::optional<Logger> logger, Config cfg, DaemonDeps deps);

  // ---- Daemon object and construction ----
  void setAgentVersion(const std::string& provider, const std::string& version);
  std::string agentVersion(const std::string& provider) const;
  std::vector<std::string> allRuntimeIDs() const;
  std::optional<Runtime> findRuntime(const std::string& runtimeID) const;

  // Seams, set before Run.
  void setTaskRunner(std::shared_ptr<taskRunner> runner);
  void setNotifier(std::shared_ptr<Notifier> notifier);

  const Config& config() const { return cfg_; }
  const std::shared_ptr<Client>& client() const { return client_; }
  const Logger& logger() const { return logger_; }

  // The local control port and its secret once Run bound the port ("" and 0
  // before): the task runner hands both to the agents' environment as
  // TAVIX_DAEMON_PORT and TAVIX_DAEMON_CONTROL_SECRET.
  int ControlPort() const;
  std::string ControlSecret() const;
  std::map<std::string, std::string> controlEnvForAgents() const;

  // Starts `fn` on a thread owned by the daemon and joined by Run's stop.
  void goAsync(std::string name, std::function<void()> fn);

  // ---- Daemon run: ordered start and stop ----
  Error Run(const Context& ctx);
  std::string RestartBinary() const;
  void markInitialFeatureFlagsReady();
  Error waitForInitialFeatureFlags(const Context& ctx);
  Error runHeartbeatAndPollLoop(const Context& root, const std::shared_ptr<taskWakeupQueue>& wakeups);
  Error runPollLoopAfterInitialFeatureFlags(const Context& root, const std::shared_ptr<taskWakeupQueue>& wakeups);
  Error resolveAuth();
  void deregisterRuntimes();

  // ---- Heartbeat loop and acknowledgements ----
  // One HTTP heartbeat loop per registered runtime until the context ends, following
  // the runtime-set watcher.
  void heartbeatLoop(const Context& ctx);
  void runRuntimeHeartbeat(const Context& ctx, const std::string& runtimeID);
  // One HTTP tick; true only for a transient failure while the context was live.
  bool runHeartbeatTick(const Context& ctx, const std::string& runtimeID);
  // Twice the heartbeat interval (15 s when unset).
  Duration wsHeartbeatFreshness() const;
  bool wsHeartbeatRecentlyAcked(const std::string& runtimeID) const;
  // Applies one acknowledgement, from either transport: the server's flag snapshot
  // (which opens the claim gate), the update source, the version notice and the
  // server jobs, each started as a short task.
  void handleHeartbeatActions(const Context& ctx, const std::string& runtimeID,
                              const DaemonHeartbeatAckPayload* ack);
  // Stores the server's update-manifest URL in the profile's CLI configuration.
  Error updateCLIConfig(const std::string& manifestURL);
  // Brings a workspace's code wiki up to date; every acknowledgement starts it, detached,
  // for the runtime's workspace. Unset, nothing is synced. Set before Run.
  using codeWikiSyncFunc = std::function<void(const Context& ctx, const std::string& workspaceID)>;
  void setCodeWikiSync(codeWikiSyncFunc fn);
  // The workspace whose runtime list holds the runtime; "" when none does.
  std::string workspaceIDForRuntime(const std::string& runtimeID) const;
  // The services behind the server jobs; set before Run.
  void setServerJobServices(serverJobServices services);
  // One server job each; they report their own result and return nothing.
  void handleModelList(const Context& ctx, const std::string& requestID, const Runtime& rt);
  void handleExternalAgentDiscovery(const Context& ctx, const std::string& requestID, const Runtime& rt);
  void handleLocalSkillList(const Context& ctx, const std::string& requestID, const Runtime& rt);
  void handleLocalSkillImport(const Context& ctx, const std::string& requestID, const std::string& skillKey,
                              const Runtime& rt);
  void handleDependencyInstall(const Context& ctx, const std::string& requestID, const std::string& dependency,
                               const Runtime& rt);
  // Document requests: this build has no document connectors and answers so.
  void handleDocsRequest(const Context& ctx, std::string_view kind, const std::string& requestID,
                         const DaemonHeartbeatPendingDocs& docs, const Runtime& rt);
  // Up to four attempts of `report` on the daemon's clock (waits of 0, 0.5, 2 and
  // 4 s); a 4xx answer ends it at once. Every outcome is logged.
  void reportRuntimeResultWithRetry(const Context& ctx, std::string_view kind, const std::string& runtimeID,
                                    const std::string& requestID, const std::function<Error(const Context&)>& report);
  // Starts `job` as a short task unless the same job (kind, runtime, request id) is
  // still running; false when it was not started.
  bool startServerJob(const Context& ctx, const std::string& kind, const std::string& runtimeID,
                      const std::string& requestID, std::function<void(const Context&)> job);
  // Starts the jobs of one acknowledgement.
  void startServerJobs(const Context& ctx, const std::string& runtimeID, const DaemonHeartbeatAckPayload& ack);
  void closeTraceStore();

  // ---- Claim loop ----
  struct slotWait {
    int slot = -1;
    bool acquired = false;
    bool woke = false;
    Error err;
  };
  Error pollLoop(const Context& ctx, const std::shared_ptr<taskWakeupQueue>& wakeups);
  void runBatchPoller(const Context& pollerCtx, const Context& workersCtx, slotPool& slots,
                      taskWakeupQueue& wakeups, WaitGroup& taskWG);
  slotWait waitForTaskSlot(const Context& ctx, slotPool& slots, taskWakeupQueue& wakeups, Duration maxWait);
  bool tryEnterClaim();
  void exitClaim();
  bool trySetClaimBarrier();
  void releaseClaimBarrier();

  // ---- Task runner (runner/task_runner.h) ----
  // The task runner; built by New.
  TaskRunner& taskRunnerComponent() { return *taskRunner_; }
  // Forwarders to the task runner, for callers elsewhere.
  Result<TaskResult> runTask(const Context& ctx, const TaskPtr& task, const std::string& provider, int slot,
                             const Logger& taskLog);
  bool waitStartupObservationReports(Duration timeout);
  // Environment roots: whether a task holds the root, and garbage collection's
  // reservation of a free root (the release function ends it and wakes waiting marks).
  bool isActiveEnvRoot(const std::string& root);
  std::pair<std::function<void()>, bool> reserveEnvRootForGC(const std::string& root);
  // The same pins and reservations for Codex session stores.
  void markActiveCodexStore(const std::string& store);
  void unmarkActiveCodexStore(const std::string& store);
  std::pair<std::function<void()>, bool> reserveCodexStoreForDeletion(const std::string& store);

 private:
  std::mutex activeCodexStoresMu_;
  std::condition_variable activeCodexStoresCond_;
  std::map<std::string, int> activeCodexStores_;
  std::map<std::string, bool> deletingCodexStores_;

 public:

  // ---- Self-update and restart ----
  // The server-requested update that a heartbeat acknowledgement hands out.
  void handleUpdate(const Context& ctx, const std::string& runtimeID, const DaemonHeartbeatPendingUpdate& update);
  // The outside world of an update: where the latest release is described, which
  // versions count, how a Homebrew install is recognised and which executable is
  // running. `deps` is what the brew upgrade and the manifest download use.
  struct selfUpdateOps {
    selfupdate::UpdateDeps deps;
    std::function<Result<selfupdate::UpdateManifest>(const std::string& profile, const std::string& configPath)>
        fetchLatestManifest;
    std::function<bool(std::string_view version)> isReleaseVersion;
    std::function<bool(std::string_view latest, std::string_view current)> isNewerVersion;
    std::function<bool()> isBrewInstall;
    std::function<std::string()> getBrewPrefix;
    std::function<std::string(std::string_view path)> matchKnownBrewPrefix;
    std::function<Result<std::string>()> resolveSelfExecutable;
  };
  // The self-update over `deps`: its manifest fetch, version tests and brew lookups.
  static selfUpdateOps defaultSelfUpdateOps(selfupdate::UpdateDeps deps);
  using updateStepFunc = std::function<selfupdate::UpdateOutput(const std::string& targetVersion)>;
  // Seams, set before Run: the update step (runUpdate unless replaced) and the
  // operations above (the self-update over the daemon's environment unless replaced).
  void setUpdateStep(updateStepFunc fn);
  void setSelfUpdateOps(selfUpdateOps ops);
  // The default update step: brew upgrade for a Homebrew install, else the manifest
  // download of the target version for the daemon's profile within 120 s.
  selfupdate::UpdateOutput runUpdate(const std::string& targetVersion);
  // Posts one update result, tried up to four times after 0, 0.5, 2 and 4 s; a
  // status from 400 to 499 ends it at once.
  void reportUpdateResultWithRetry(const Context& ctx, const std::string& runtimeID, const std::string& updateID,
                                   const std::function<Error()>& report);
  // Records the executable to start once the daemon stopped and cancels the root
  // context; false (and nothing cancelled) when the executable cannot be resolved.
  bool triggerRestart();
  // Checks the manifest every interval (120 s after start first) while auto-update
  // applies; returns at once when it does not.
  void autoUpdateLoop(const Context& ctx);
  void tryAutoUpdate(const Context& ctx);

  // ---- Task worker ----
  struct localDirectoryLock {
    execenv::ReleaseFunc release;  // empty when no lock was taken
    bool handled = false;          // the task was dealt with; the worker stops
  };
  void handleTask(const Context& root, int slot, const TaskPtr& task);
  localDirectoryLock acquireLocalDirectoryLockIfNeeded(const Context& ctx, const Logger& taskLog,
                                                       const TaskPtr& task);
  // The returned channel closes when the server cancelled the task.
  std::shared_ptr<SignalChannel> watchTaskCancellation(const Context& ctx, const std::string& taskID,
                                                       Duration pollInterval, const Logger& taskLog);

  // ---- Task outcome reporting and notification ----
  struct TaskNotificationPayload {
    bool Success = false;
    std::string AgentName;
    std::string IssueID;
    std::string IssueIdentifier;
    std::string IssueTitle;
    std::string Message;
  };
  void reportTaskResult(const Context& ctx, const std::string& taskID, const Logger& taskLog,
                        const TaskResult& result);
  std::pair<execenv::GCMeta, bool> gcMetaForTask(const Task& task) const;
  void notifyTaskResult(const Context& ctx, const Logger& taskLog, bool success, const std::string& message,
                        const Task& task);
  TaskNotificationPayload enrichTaskNotificationPayload(const Context& ctx, const Logger& taskLog,
                                                        TaskNotificationPayload payload);
  bool gateResumeToReusedWorkdir(Task& task, execenv::TaskContextForEnv& taskCtx, const std::string& workDir,
                                 bool reused, const Logger& taskLog);

  // ---- Runtime registration ----
  struct registration {
    RegisterResponse response;
    std::string profileSetSig;
    Error err;
  };
  struct appliedRegistration {
    std::vector<std::string> newIDs;
    std::vector<std::string> droppedIDs;
    bool ok = false;
  };
  registration registerRuntimesForWorkspace(const Context& ctx, const std::string& workspaceID);
  registration registerRuntimesForWorkspaceBatch(const Context& ctx, const std::string& workspaceID,
                                                 const std::vector<runtimeDescriptor>& builtins);
  Result<RegisterResponse> registerBuiltinRuntimesForWorkspace(const Context& ctx, const std::string& workspaceID,
                                                               const std::vector<runtimeDescriptor>& builtins);
  appliedRegistration applyRegisterResponseInPlace(const std::string& workspaceID, const RegisterResponse& resp,
                                                   const std::string& profileSetSig);
  appliedRegistration mergeBuiltinRegisterResponse(const std::string& workspaceID, const RegisterResponse& resp);

  // ---- Built-in runtime detection and profile runtimes ----
  struct probeResult {
    std::string version;
    std::string skipReason;
    bool ok = false;
  };
  std::vector<runtimeDescriptor> detectBuiltinRuntimes(const Context& ctx);
  probeResult probeBuiltinRuntime(const Context& ctx, const std::string& provider, const AgentEntry& entry);
  std::string appendProfileRuntimes(const Context& ctx, const std::string& workspaceID,
                                    std::vector<runtimeDescriptor>& runtimes,
                                    std::vector<runtimeDescriptor>& failedProfiles);
  void recordProfileLaunch(const std::string& profileID, const std::string& path, const std::string& version,
                           const std::vector<std::string>& fixedArgs);
  std::optional<profileLaunchSpec> customProfileLaunchForRuntime(const std::string& runtimeID) const;
  void setSkippedAgents(std::map<std::string, std::string> skipped);
  std::optional<std::map<std::string, std::string>> skippedAgentsSnapshot() const;
  // The display name with the device-name suffix.
  std::string runtimeDisplayName(const std::string& baseName) const;
  std::pair<AgentEntry, std::string> resolveAgentEntry(const Context& ctx, const std::string& provider,
                                                       const AgentEntry& entry);
  std::optional<healedAgent> healAgentPath(const Context& ctx, const std::string& provider,
                                           const std::string& command);
  std::shared_ptr<const AgentMap> agents() const;

  // ---- Runtime-gone recovery and agent availability ----
  void handleRuntimeGone(const std::string& runtimeID);
  Error reregisterWorkspaceAfterRuntimeGone(const Context& ctx, const std::string& workspaceID);
  bool workspaceNeedsRuntimeRecovery(const std::string& workspaceID) const;
  bool tryClaimRegisterSlot(const std::string& workspaceID, SysTime eventTime, SysTime now);
  void recordRegisterCompletion(const std::string& workspaceID, SysTime completedAt, const Error& err);
  std::pair<std::string, bool> removeStaleRuntime(const std::string& runtimeID);
  void agentDiscoveryLoop(const Context& ctx);
  std::vector<std::string> refreshAgentAvailability();
  std::vector<std::string> providersMissingRuntimes() const;
  void convergeRuntimeRegistrations(const Context& ctx);

  // ---- Workspace sync, preflight and token renewal ----
  Error preflightWithRetry(const Context& ctx);
  Error preflightAuth(const Context& ctx);
  void workspaceSyncLoop(const Context& ctx);
  void tokenRenewalLoop(const Context& ctx);
  Error syncWorkspacesFromAPI(const Context& ctx, bool reconcileProfiles);
  Duration workspaceSyncBaseInterval() const;
  Error refreshWorkspaceRuntimeProfiles(const Context& ctx, const std::string& workspaceID);
  Error convergeWorkspaceRuntimesToZero(const Context& ctx, const std::string& workspaceID,
                                        const std::string& profileSetSig);
  void tryRenewToken(const Context& ctx);
  // The signal the WebSocket reader offers on "daemon:workspaces_changed".
  WakeupSignal& workspaceChanges() { return workspaceChanges_; }
  SignalBroadcaster& reconcile() { return *reconcile_; }
  SignalFanout& runtimeSet() { return *runtimeSet_; }

  // ---- Workspace repositories ----
  void registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                         const std::vector<RepoData>& repos);
  void clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID);
  std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                 const std::string& url) const;
  bool workspaceRepoAllowed(const std::string& workspaceID, const std::string& url) const;
  bool workspaceCoAuthoredByEnabled(const std::string& workspaceID) const;
  Error ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url);
  Result<WorkspaceReposResponse> refreshWorkspaceRepos(const Context& ctx, const std::string& workspaceID);
  void syncWorkspaceRepos(const std::string& workspaceID, const std::vector<RepoData>& repos);
  void setWorkspaceRepoSyncError(const std::string& workspaceID, const std::string& text);
  std::string workspaceLastRepoSyncErr(const std::string& workspaceID) const;

  // Claim loop, task worker, outcome reporting, workspace repositories
  //
  // The claim's socket half, in place of the daemon's own socket (set before Run);
  // unset, a claim goes over the daemon's WebSocket while it offers "rpc-v1", else
  // through the REST routes. Claimed: the server answered with these
  // tasks. Uncertain: the request left and no answer came, so nothing else may be
  // tried this cycle. Unavailable: nothing was sent (no connection, no "rpc-v1", an
  // error answer); `err` says why and the REST claim follows.
  struct wsClaimOutcome {
    enum class Kind { Claimed, Uncertain, Unavailable };
    Kind kind = Kind::Unavailable;
    std::vector<TaskPtr> tasks;
    Error err;
  };
  using wsClaimFunc = std::function<wsClaimOutcome(const Context& ctx, const std::string& daemonID,
                                                   const std::vector<std::string>& runtimeIDs, int maxTasks)>;
  void setWSClaim(wsClaimFunc fn);
  Result<std::vector<TaskPtr>> ClaimTasksWSFirst(const Context& ctx, const std::string& daemonID,
                                                 const std::vector<std::string>& runtimeIDs, int maxTasks);
  // Runs a knowledge-curator draft on the poller's thread; unset, no draft is claimed
  // (a claimed draft nobody runs would be stranded).
  using curatorDraftFunc =
      std::function<void(const Context& ctx, const std::string& runtimeID, const CuratorDraftTask& draft)>;
  void setCuratorDraftHandler(curatorDraftFunc fn);
  // The goal settlement's neighbours (goal roots, executor records, checkpoints);
  // each step whose function is unset is passed over.
  struct goalSettlementHooks {
    std::function<Result<std::string>(const Task& task)> predictGoalRoot;
    std::function<bool(const Context& ctx, const std::string& goalRoot, const Task& task)> reconcile;
    std::function<Error(const Context& ctx, const Task& task, const protocol::IssueGoalCheckpoint& checkpoint)>
        sendCheckpoint;
  };
  void setGoalSettlementHooks(goalSettlementHooks hooks);
  // Uploads a task's code-wiki pages after a success, detached from the task; unset,
  // nothing is uploaded.
  void setCodeWikiUploader(std::function<void(const Context& ctx, const Task& task)> upload);
  void setRepoCache(std::shared_ptr<repoCacheBackend> cache);
  // Pins of environment roots against garbage collection: mark waits while a
  // deletion of the root is under way, unmark drops one pin. Empty text does nothing.
  void markActiveEnvRoot(const std::string& root);
  void unmarkActiveEnvRoot(const std::string& root);
  // Renews the task's prepare lease every 15 s until the returned function (which
  // may be called any number of times and waits for the renewer's end) stops it.
  CancelFunc startTaskPrepareLeaseExtender(const Context& ctx, const Logger& taskLog, const Task& task);

 private:
  int claimSlotCount() const;
  void startWorker(const Context& workersCtx, int slot, const TaskPtr& claimed, slotPool& slots,
                   taskWakeupQueue& wakeups, WaitGroup& taskWG);
  // Fails back a task the server handed out beyond the free slots.
  void handBackUnstartedTask(const TaskPtr& task);
  // True when a runtime had a draft and it was run.
  bool offerCuratorDraft(const Context& ctx, const std::vector<std::string>& runtimeIDs);
  // Cancels through `cancel` once `signal` closes; ends with ctx.
  void cancelWhenSignalled(const Context& ctx, const std::shared_ptr<SignalChannel>& signal, CancelFunc cancel,
                           const std::string& name);
  Error failTaskPlain(const Context& ctx, const std::string& taskID, const std::string& message,
                      std::string_view reason);
  void settleGoal(const Task& task, const Result<TaskResult>& ran, const Logger& taskLog);

  // Fixed before Run, like the other seams.
  wsClaimFunc wsClaim_;
  curatorDraftFunc curatorDraftHandler_;
  goalSettlementHooks goalSettlement_;
  std::function<void(const Context&, const Task&)> codeWikiUpload_;
  // The slot pool, wake-up signal and worker group of the running pollLoop; set by
  // pollLoop before its poller starts. Every worker keeps its own reference.
  std::shared_ptr<void> claimPools_;
  // One readiness lock per workspace, shared by the callers of ensureRepoReady, so a
  // workspace dropped by sync meanwhile never frees a lock that is held. Guarded by
  // mu_.
  std::map<std::string, std::shared_ptr<std::mutex>> repoRefreshLocks_;

  // ---- Local routes: per-task records, task traces and repository checkout ----
 public:
  // The trace and checkout routes with the records of the running tasks; built by New,
  // mounted on the control server by Run.
  LocalRoutes& localRoutes() { return *localRoutes_; }

 private:
  friend class daemonCheckoutWorkspaces;
  std::shared_ptr<LocalRoutes> localRoutes_;

 private:
  friend class DaemonTestAccess;

  // Starts a background loop on the root context, on a thread joined by Run's stop.
  void startLoop(std::string name, std::function<void(const Context&)> loop);
  // What /health reports, read afresh for every request.
  HealthState healthState() const;
  std::string controlStateDir() const;
  // Waits for every thread group within its bound, logging the late ones by name.
  void joinOwnedThreads();
  // Builds the WebSocket link on the daemon's parts and starts its loop; Run's step
  // between agent rediscovery and token renewal.
  void startWSLink(const std::shared_ptr<taskWakeupQueue>& wakeups);
  void recordWSHeartbeatAck(const std::string& runtimeID);
  void clearWSHeartbeatAcks();
  // The timed wait of the background loops, measured on the daemon's clock: the index
  // of the case that fired, kSelectTimedOut after `d`, or the context's error.
  Result<std::size_t> loopWait(const Context& ctx, Duration d, std::initializer_list<SelectCase> cases);
  OrderedJson registerRequestBody(const std::string& workspaceID, std::vector<runtimeDescriptor> runtimes,
                                  std::vector<runtimeDescriptor> failedProfiles,
                                  bool failedProfilesNullWhenEmpty) const;
  // The agent program's version, queried in the credential-free probe environment.
  Result<std::string> detectVersion(const Context& ctx, const std::string& path) const;
  // The providers of the workspace's built-in runtimes; mu_ held.
  std::set<std::string> builtinProvidersLocked(const workspaceState& ws) const;
  // One tick of the rediscovery loop at `tick`; the backoff for the next ones.
  Duration agentDiscoveryStep(const Context& ctx, SysTime tick, Duration backoff, SysTime& nextAttempt);

  // Fields, in the order of the daemon object's table; the subsystems that are not
  // built into this program (document connectors, previews, runtime sharing, Codex
  // session stores, the checkout route's per-task channel records) add theirs when
  // they land.
  Config cfg_;
  Env env_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Notifier> notifier_;  // none: no desktop notifications
  std::shared_ptr<repoCacheBackend> repoCache_;  // none without a workspaces root
  std::shared_ptr<trace::TraceStore> traceStore_;  // none when opening it failed
  Logger logger_;

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<workspaceState>> workspaces_;
  std::map<std::string, Runtime> runtimeIndex_;
  std::map<std::string, profileLaunchSpec> profileLaunchSpecs_;

  std::mutex reloading_;
  std::unique_ptr<SignalFanout> runtimeSet_;

  mutable std::shared_mutex versionsMu_;
  std::map<std::string, std::string> agentVersions_;
  std::atomic<std::shared_ptr<const AgentMap>> agentsAvailable_;
  mutable std::shared_mutex skippedAgentsMu_;
  std::map<std::string, std::string> skippedAgents_;
  mutable std::shared_mutex resolvedPathsMu_;
  std::map<std::string, healedAgent> resolvedPaths_;
  SingleFlight<std::optional<healedAgent>> healGroup_;

  mutable std::shared_mutex wsHBMu_;
  std::map<std::string, SysTime> wsHBLastAck_;

  // ---- Heartbeat server jobs ----
  serverJobServices serverJobs_;  // fixed before Run
  codeWikiSyncFunc codeWikiSync_;  // fixed before Run
  std::mutex serverJobsMu_;
  std::set<std::string> serverJobsInFlight_;

  std::unique_ptr<SignalBroadcaster> reconcile_;
  WakeupSignal workspaceChanges_;
  std::atomic<bool> batchClaimUnsupported_{false};

  std::mutex runtimeGoneMu_;
  std::set<std::string> runtimeGoneInflight_;
  std::map<std::string, SysTime> reregisterNextAttempt_;
  std::map<std::string, SysTime> reregisterLastCompletedAt_;

  CancelFunc cancelFunc_;
  Context rootCtx_;
  mutable std::mutex restartMu_;
  std::string restartBinary_;
  std::atomic<bool> updating_{false};
  std::atomic<std::int64_t> activeTasks_{0};
  std::atomic<bool> ready_{false};
  std::shared_ptr<SignalChannel> initialFeatureFlagsReady_;
  std::once_flag initialFeatureFlagsOnce_;

  std::mutex claimMu_;
  bool pauseClaims_ = false;
  std::int64_t claimsInFlight_ = 0;

  std::mutex activeEnvRootsMu_;
  std::condition_variable activeEnvRootsCond_;
  std::map<std::string, int> activeEnvRoots_;
  std::map<std::string, bool> deletingEnvRoots_;

  std::unique_ptr<execenv::LocalPathLocker> localPathLocks_;
  WaitGroup bgSyncs_;
  std::unique_ptr<TaskRunner> taskRunner_;
  std::shared_ptr<taskRunner> runner_;  // none until the task runner is wired in
  Duration cancelPollInterval_ = std::chrono::seconds(5);
  updateStepFunc runUpdateFn_ = [this](const std::string& targetVersion) { return runUpdate(targetVersion); };

  // What Run owns.
  std::function<AgentMap(const Env&)> probeAgentCLIs_;
  std::string stateDir_;
  bool changeToHome_ = true;
  agent::VersionProbeLimits versionLimits_;
  std::function<std::string()> timezone_;
  std::function<std::string(const Env&)> zcodeDesktopApp_;
  std::function<bool(const Env&)> zcodeBridgeAvailable_;
  std::function<std::optional<std::string>(const Env&, std::string_view)> reresolveAgentCommand_;
  std::atomic<bool> ran_{false};
  mutable std::mutex controlMu_;
  int controlPort_ = 0;
  std::string controlSecret_;
  std::unique_ptr<ControlServer> control_;
  // ---- Self-update and restart: fields ----
  // Fixed before Run, like the other seams; the update state itself is updating_,
  // restartBinary_ and the claim barrier.
  selfUpdateOps updateOps_ = defaultSelfUpdateOps(selfupdate::UpdateDepsFor(env_));

  // The WebSocket link's parts. Run builds the dispatcher and the link before the
  // link's loop starts; they outlive every thread of the daemon (declared before
  // the thread groups, so destroyed after them). wsRPC_ is safe for concurrent use.
  wsRPCClient wsRPC_;
  std::unique_ptr<WSFrameDispatcher> wsDispatcher_;
  std::unique_ptr<WSLink> wsLink_;
  OwnedThreads controlThread_;
  OwnedThreads loops_;
  OwnedThreads async_;
};

// A daemon for `cfg`; a missing logger means the process-wide default logger.
std::unique_ptr<Daemon> New(std::optional<Logger> logger, Config cfg, DaemonDeps deps = {});

// The variable that carries the control secret to the agents the daemon runs.
inline constexpr std::string_view kDaemonControlSecretEnv = "TAVIX_DAEMON_CONTROL_SECRET";

}  // namespace tavix::daemon
