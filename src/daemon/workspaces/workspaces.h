// The watched workspaces and their registered runtimes. `Workspaces` keeps the index
// of the workspaces this daemon watches (their runtime ids in registration order,
// the runtime records by id, each workspace's repositories and settings), keeps it
// equal to the server's list (the sync loop and its backoff), registers runtimes
// with the server and applies its answers, recovers from runtimes the server deleted,
// and answers the repository questions of task runs and of the checkout route (which
// URLs a workspace allows, the refs a task brought, whether a repository is ready in
// the cache).
//
// Threads. It starts none of its own. workspaceSyncLoop runs on the loop thread its
// owner starts and ends with that context. The short tasks (a new workspace's
// repository sync, a task's repository sync) start through the daemon's goAsync
// (Deps::services, daemon_services.h), on threads the daemon joins. Everything else
// runs on the caller's thread: handleRuntimeGone on a WebSocket frame's or heartbeat's
// thread, the repository calls on task workers and
// control-server threads, many at once.
//
// Locks (never two of them held together unless said so):
//  - reloading_: held for one whole workspace sync, across its server calls; mu_ is
//    taken inside it, never the other way round.
//  - mu_: workspaces_, runtimeIndex_, repoRefreshLocks_ and every workspaceState
//    field except repoRefreshMu.
//  - one readiness lock per workspace (repoRefreshLocks_): serialises ensureRepoReady
//    for the workspace; mu_ is taken inside it, never the other way round.
//  - runtimeGoneMu_: runtimeGoneInflight_, reregisterNextAttempt_,
//    reregisterLastCompletedAt_; never held together with mu_.
//  - the signals (runtimeSet_, reconcile_, workspaceChanges_) are safe for concurrent
//    use and are offered without waiting.
// The Deps functions are never called with mu_ or runtimeGoneMu_ held; a sync calls
// them inside reloading_, ensureRepoReady inside its readiness lock.
//
// It may call: the REST client, the repository cache, the clock, the agent catalogue
// through Deps::agents (workspace_agents.h: agent detection and profile runtimes), and
// the functions of its Deps (the root context, the owner's short tasks, the heartbeat
// bookkeeping of a pruned runtime). It is the runtime index of the claims, the
// heartbeats, the agent catalogue and the server jobs, and the task runner's
// repository refs: each sees it through an interface of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signals.h"
#include "base/sync.h"
#include "daemon/repocache/cache.h"
#include "daemon/serverlink/client.h"
#include "daemon/ports/claim_runtimes.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/ports/job_neighbours.h"
#include "daemon/ports/heartbeat_runtimes.h"
#include "daemon/ports/task_neighbours.h"
#include "daemon/ports/catalog_runtimes.h"
#include "daemon/serverlink/registration.h"
#include "daemon/serverlink/ws_dispatch.h"
#include "daemon/state/agent_discovery.h"
#include "daemon/state/config.h"
#include "daemon/ports/workspace_agents.h"

namespace tavix::daemon {

class WorkspacesTestAccess;

// The repository cache as the daemon uses it.
class repoCacheBackend {
 public:
  virtual ~repoCacheBackend() = default;
  virtual Error Sync(std::string_view workspaceID, const std::vector<repocache::RepoInfo>& repos) = 0;
  virtual std::string Lookup(std::string_view workspaceID, std::string_view url) const = 0;
  virtual Result<repocache::WorktreeResult> CreateWorktree(const repocache::WorktreeParams& params) = 0;
  virtual Error WithRepoLock(const std::string& barePath, const std::function<Error()>& fn) = 0;
};

// A registration descriptor: a built-in or profile runtime, or a failed profile.
using runtimeDescriptor = std::map<std::string, std::string>;

// One watched workspace. Every field but repoRefreshMu is guarded by Workspaces::mu_.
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

// "no agent runtimes could be registered"; compare with Is.
extern const Error ErrNoRuntimesToRegister;

// The workspace sync's wait after `failures` failed syncs in a row: the base doubled
// per failure, capped at 300 s for the 30 s base and at 1800 s otherwise.
Duration workspaceSyncBackoff(Duration base, int failures);

struct WorkspacesDeps {
  // The daemon's identity and settings as a registration sends them.
  Config cfg;
  std::shared_ptr<Client> client;
  std::shared_ptr<Clock> clock;
  Logger logger;
  // The registration's time-zone name; empty: detectLocalTimezone.
  std::function<std::string()> timezone;
  // The repository cache, read at each call (none without a workspaces root).
  std::function<std::shared_ptr<repoCacheBackend>()> repoCache;
  // The daemon's short tasks and the context of the whole run (daemon_services.h);
  // runtime-gone recovery is tied to that context, not to the frame that reported the
  // runtime gone. Outlives the workspaces.
  daemonServices* services = nullptr;
  // The agents available now, the built-in runtimes this machine can offer and the
  // runtimes of a workspace's profiles (workspace_agents.h); outlives the index.
  workspaceAgents* agents = nullptr;
  // Told about a runtime pruned from the index after the server deleted it.
  std::function<void(const std::string& runtimeID)> runtimePruned;
  // Called after each successful listing, once that pass registered its runtimes and
  // recovered their orphans (the goal executors' recovery); unset, nothing.
  std::function<void(const Context& ctx)> workspacesListed;
  // Asks the server to recover the orphaned tasks of registered runtimes in place of a
  // direct call: the task reports this daemon still keeps go out first, and while some
  // are left the recovery waits for them, so it does not fail a task whose outcome
  // only waits to be sent. `failure` is the warning of a call that failed. Unset, the
  // server is asked at once.
  std::function<void(const Context& ctx, const std::vector<std::string>& runtimeIDs, const std::string& failure)>
      recoverOrphans;
};

class Workspaces final : public taskRepoRefs,
                         public claimRuntimes,
                         public heartbeatRuntimes,
                         public catalogRuntimes,
                         public jobRuntimes,
                         public wsWorkspaces {
 public:
  explicit Workspaces(WorkspacesDeps deps);
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;

  // ---- The index ----
  std::vector<std::string> allRuntimeIDs() const override;
  std::optional<Runtime> findRuntime(const std::string& runtimeID) const override;
  // The workspace whose runtime list holds the runtime; "" when none does.
  std::string workspaceIDForRuntime(const std::string& runtimeID) const override;
  // The runtime profile the runtime stands for; "" for a built-in or unknown one.
  std::string runtimeProfileID(const std::string& runtimeID) const override {
    std::optional<Runtime> rt = findRuntime(runtimeID);
    return rt ? rt->ProfileID : std::string();
  }
  // Every watched workspace with its runtime ids, by workspace id.
  std::vector<std::pair<std::string, std::vector<std::string>>> runtimeIDsByWorkspace() const;

  // ---- Signals ----
  // Notified after every change of the runtime set.
  SignalFanout& runtimeSet() { return runtimeSet_; }
  std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> subscribeRuntimeSet() override {
    return runtimeSet_.Subscribe();
  }
  // Broadcast when the WebSocket link connects: the sync reconciles the profiles.
  SignalBroadcaster& reconcile() { return reconcile_; }
  // Closes at the next broadcast of reconcile(), which the server link sends on
  // every reconnect.
  std::shared_ptr<SignalChannel> reconnected() override { return reconcile_.notify(); }
  // The signal the WebSocket reader offers on "daemon:workspaces_changed".
  WakeupSignal& workspaceChanges() { return workspaceChanges_; }
  void workspacesChanged() override { workspaceChanges_.Notify(); }

  // ---- Workspace sync ----
  void workspaceSyncLoop(const Context& ctx);
  Error syncWorkspacesFromAPI(const Context& ctx, bool reconcileProfiles);
  Duration workspaceSyncBaseInterval() const;
  Error refreshWorkspaceRuntimeProfiles(const Context& ctx, const std::string& workspaceID);
  // The same under the root context of Deps (a server hint over the socket).
  Error refreshWorkspaceRuntimeProfiles(const std::string& workspaceID) override {
    const Context root = deps_.services ? deps_.services->rootContext() : Context::Background();
    return refreshWorkspaceRuntimeProfiles(root, workspaceID);
  }
  Error convergeWorkspaceRuntimesToZero(const Context& ctx, const std::string& workspaceID,
                                        const std::string& profileSetSig);
  // Deregisters every runtime within its own 5 s (the root context has ended by then).
  void deregisterRuntimes();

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

  // ---- Runtime-gone recovery and newly available agents ----
  void handleRuntimeGone(const std::string& runtimeID) override;
  Error reregisterWorkspaceAfterRuntimeGone(const Context& ctx, const std::string& workspaceID);
  // Has the server recover the orphaned tasks of the runtimes (through the deps' hook
  // when set); a failed call is logged with `failure`.
  void recoverOrphansOf(const Context& ctx, const std::vector<std::string>& runtimeIDs, const std::string& failure);
  bool workspaceNeedsRuntimeRecovery(const std::string& workspaceID) const;
  // Times on the clock's steady reading.
  bool tryClaimRegisterSlot(const std::string& workspaceID, SteadyTime eventTime, SteadyTime now);
  void recordRegisterCompletion(const std::string& workspaceID, SteadyTime completedAt, const Error& err);
  std::pair<std::string, bool> removeStaleRuntime(const std::string& runtimeID);
  std::vector<std::string> providersMissingRuntimes() const override;
  void convergeRuntimeRegistrations(const Context& ctx) override;

  // ---- Workspace repositories ----
  void registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                         const std::vector<RepoData>& repos) override;
  void clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID) override;
  std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                 const std::string& url) const;
  bool workspaceRepoAllowed(const std::string& workspaceID, const std::string& url) const;
  // The allowed URL an agent meant when it names a repository as the brief shows it
  // (its user-info masked); the URL itself when it is allowed, or when no single allowed
  // URL masks to it.
  std::string unmaskRepoURL(const std::string& workspaceID, const std::string& url) const;
  bool workspaceCoAuthoredByEnabled(const std::string& workspaceID) const;
  Error ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url);
  Result<WorkspaceReposResponse> refreshWorkspaceRepos(const Context& ctx, const std::string& workspaceID);
  void syncWorkspaceRepos(const std::string& workspaceID, const std::vector<RepoData>& repos);
  void setWorkspaceRepoSyncError(const std::string& workspaceID, const std::string& text);
  std::string workspaceLastRepoSyncErr(const std::string& workspaceID) const;

 private:
  friend class WorkspacesTestAccess;

  OrderedJson registerRequestBody(const std::string& workspaceID, std::vector<runtimeDescriptor> runtimes,
                                  std::vector<runtimeDescriptor> failedProfiles,
                                  bool failedProfilesNullWhenEmpty) const;
  std::shared_ptr<repoCacheBackend> repoCache() const;
  // The providers of the workspace's built-in runtimes; mu_ held.
  std::set<std::string> builtinProvidersLocked(const workspaceState& ws) const;

  WorkspacesDeps deps_;  // fixed at construction
  const std::shared_ptr<Client>& client_ = deps_.client;
  const std::shared_ptr<Clock>& clock_ = deps_.clock;
  const Logger& logger_ = deps_.logger;

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<workspaceState>> workspaces_;
  std::map<std::string, Runtime> runtimeIndex_;
  // One readiness lock per workspace, shared by the callers of ensureRepoReady, so a
  // workspace dropped by sync meanwhile never frees a lock that is held.
  std::map<std::string, std::shared_ptr<std::mutex>> repoRefreshLocks_;

  std::mutex reloading_;
  SignalFanout runtimeSet_;
  SignalBroadcaster reconcile_;
  WakeupSignal workspaceChanges_;

  std::mutex runtimeGoneMu_;
  std::set<std::string> runtimeGoneInflight_;
  std::map<std::string, SteadyTime> reregisterNextAttempt_;      // steady reading
  std::map<std::string, SteadyTime> reregisterLastCompletedAt_;  // steady reading

  WaitGroup bgSyncs_;  // the task repository syncs under way
};

}  // namespace tavix::daemon
