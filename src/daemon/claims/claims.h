// The claim loop and the task workers: how many tasks run at once (the task slots),
// when the daemon asks the server for work and by which route, one worker per
// claimed task (the local-directory lock, the pins that keep garbage collection away,
// the watch for a server-side end, the run through the taskRunner seam) and the
// reports of its outcome (usage, completion or failure, the desktop notification,
// the goal settlement; each kept in the report outbox until the server took it). It
// also holds the claim barrier an update sets so that nothing is claimed while it
// replaces the executable (claimBarrier of ports/claim_barrier.h, which the
// self-update holds).
//
// Threads. pollLoop runs on its caller's thread (the daemon's Run) and owns the
// poller thread, which it starts and joins; each claimed task runs on a worker
// started through the daemon's goAsync (Deps::services, daemon_services.h; owned and
// joined by the daemon), and so do
// a worker's helpers (the server-side cancel watch, which also cancels the run, the
// prepare-lease renewer, the code-wiki upload). pollLoop waits for its workers within a bound on
// the way out; a worker past that bound keeps the slot pool alive itself.
//
// Locks:
//  - claimMu_: pauseClaims_, claimsInFlight_.
//  - runningMu_: runningTaskIDs_; never held together with claimMu_.
//  - strandedRuntimes_ is the poller's alone.
//  - localPathLocks_ has its own per-path locks.
//  - the prepare-lease renewals keep their own locks (runner/prepare_lease.h).
//  - activeTasks_ and batchClaimUnsupported_ are atomics.
//  - spaceGate_ (the pause for a full work root) has its own lock (space_gate.h).
//  - unrecordedMu_: unrecorded_ (workers add, the poller retries).
//  - claimPools_ is written by pollLoop before its poller starts and read by the
//    poller alone.
//  - the seams (runner_, notifier_, wsClaim_, curatorDraftHandler_, goalSettlement_,
//    codeWikiUpload_) and cancelPollInterval_ are fixed before pollLoop runs.
//
// It calls the server through the REST client and the socket calls of Deps, the
// runtime index (claim_runtimes.h), the environment-root pins, the prepare-lease renewals and the
// start-up reports' wait of Deps; nothing else of the daemon. The outcome of a run
// is reported here alone (claims/task_outcome.h): the runner hands back a TaskResult.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/ports/daemon_services.h"
#include "base/queue.h"
#include "base/signals.h"
#include "base/sync.h"
#include "daemon/ports/claim_runtimes.h"
#include "daemon/ports/goal_settlement.h"
#include "daemon/claims/space_gate.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/ports/claim_barrier.h"
#include "daemon/outbox/report_outbox.h"
#include "daemon/execenv/local_dir_lock.h"
#include "daemon/runner/env_root_pins.h"
#include "daemon/ports/task_neighbours.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"
#include "daemon/serverlink/ws_dispatch.h"
#include "daemon/serverlink/ws_rpc.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

// The least time between two claims woken by the server's task frames; well under
// any poll interval, so a wake-up still claims promptly.
inline constexpr Duration kFrameClaimGap = std::chrono::seconds(1);

// The free task slots of the claim loop, by number.
using slotPool = Queue<int>;

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Notify(const Context& ctx, const std::string& title, const std::string& body) = 0;
};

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

// What the claims need of their neighbours. Everything is fixed at construction.
struct ClaimsDeps {
  Config cfg;  // the slots, poll interval, daemon id, workspaces root, notification settings
  Env env;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Client> client;
  Logger logger;
  // The daemon's socket calls; none: claims go through the REST routes. Outlives the
  // claims.
  wsRPCClient* wsRPC = nullptr;
  // The daemon's short tasks, on threads it owns and joins (daemon_services.h);
  // outlives the claims.
  daemonServices* services = nullptr;
  // The runtime index (claim_runtimes.h); outlives the claims. None: no runtimes,
  // and nothing to follow.
  claimRuntimes* runtimes = nullptr;
  // Waits up to the bound for the start-up reports still being posted; unset, none
  // are waited for.
  std::function<bool(Duration bound)> waitStartupReports;
  std::shared_ptr<EnvRootPins> pins;  // none: a private set
  // The prepare-lease renewals (the runner's too); none: a renewer of its own on the
  // client, clock and services above.
  std::shared_ptr<prepareLease> leases;
  // The task reports the server has not taken yet (outbox/): every report of a task's
  // end is kept there before its first attempt. None: one of the claims' own, kept in
  // memory only.
  std::shared_ptr<ReportOutbox> outbox;
};

class Claims final : public claimBarrier {
 public:
  explicit Claims(ClaimsDeps deps);
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // ---- Seams, set before pollLoop ----
  void setTaskRunner(std::shared_ptr<taskRunner> runner);
  void setNotifier(std::shared_ptr<Notifier> notifier);
  // The claim's socket half, in place of the daemon's own socket; unset, a claim goes
  // over the daemon's WebSocket while it offers "rpc-v1", else through the REST
  // routes. Claimed: the server answered with these tasks. Uncertain: the request left
  // and no answer came, so nothing else may be tried this cycle. Unavailable: nothing
  // was sent (no connection, no "rpc-v1", an error answer); `err` says why and the
  // REST claim follows.
  struct wsClaimOutcome {
    enum class Kind { Claimed, Uncertain, Unavailable };
    Kind kind = Kind::Unavailable;
    std::vector<TaskPtr> tasks;
    Error err;
  };
  using wsClaimFunc = std::function<wsClaimOutcome(const Context& ctx, const std::string& daemonID,
                                                   const std::vector<std::string>& runtimeIDs, int maxTasks)>;
  void setWSClaim(wsClaimFunc fn);
  // Runs a knowledge-curator draft on the poller's thread; unset, no draft is claimed
  // (a claimed draft nobody runs would be stranded).
  using curatorDraftFunc =
      std::function<void(const Context& ctx, const std::string& runtimeID, const CuratorDraftTask& draft)>;
  void setCuratorDraftHandler(curatorDraftFunc fn);
  // The goal settlement (goal roots, executor records, checkpoints; goal_settlement.h);
  // unset, a goal task's end is reported as a goal failure unless its checkpoint is
  // left to the recovery.
  void setGoalSettlement(std::shared_ptr<const goalSettlement> goals);
  // Uploads a task's code-wiki pages after a success, detached from the task; unset,
  // nothing is uploaded.
  void setCodeWikiUploader(std::function<void(const Context& ctx, const Task& task)> upload);

  // ---- Claim loop ----
  // Claims and runs tasks until ctx ends, woken early by `wakeups` (the link's task
  // frames) and by changes of the runtime set; then waits for its workers within a
  // bound. Returns ctx's error.
  Error pollLoop(const Context& ctx, const std::shared_ptr<TaskWakeupQueue>& wakeups);
  Result<std::vector<TaskPtr>> ClaimTasksWSFirst(const Context& ctx, const std::string& daemonID,
                                                 const std::vector<std::string>& runtimeIDs, int maxTasks);
  // The claim barrier: a claim is entered only while no barrier is set, and the
  // barrier is set only while no claim is half-way and no task runs.
  bool tryEnterClaim();
  void exitClaim();
  bool trySetClaimBarrier() override;
  void releaseClaimBarrier() override;
  // The tasks running now.
  std::int64_t activeTasks() const override { return activeTasks_.load(); }
  // Why no task is claimed now (the work root is out of space); empty while claiming.
  std::string claimsPausedReason() const { return spaceGate_.pausedReason(); }
  // Set by a 404 of the batch route, cleared by every new WebSocket connection (the
  // link writes it).
  std::atomic<bool>* batchClaimUnsupportedFlag() { return &batchClaimUnsupported_; }

  // ---- Task worker ----
  // Renews the task's prepare lease every 15 s until the returned function stops it,
  // through Deps::leases (prepareLease of ports/task_neighbours.h).
  CancelFunc startTaskPrepareLeaseExtender(const Context& ctx, const Logger& taskLog, const Task& task);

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
  // Writes the GC record of the task's environment root (when the task has one to
  // write); the run's end writes it again with its own time.
  void recordEnvironment(const Task& task, const std::string& envRoot, bool localDirectory,
                         const Logger& taskLog);

 private:
  struct slotWait {
    int slot = -1;
    bool acquired = false;
    bool woke = false;
    Error err;
  };
  struct localDirectoryLock {
    execenv::ReleaseFunc release;  // empty when no lock was taken
    bool handled = false;          // the task was dealt with; the worker stops
  };

  int claimSlotCount() const;
  void runBatchPoller(const Context& pollerCtx, const Context& workersCtx, slotPool& slots,
                      TaskWakeupQueue& wakeups, WaitGroup& taskWG);
  slotWait waitForTaskSlot(const Context& ctx, slotPool& slots, TaskWakeupQueue& wakeups, Duration maxWait);
  // Starts the worker of one claimed task; it begins once `handedOut` is done (the
  // rest of its claim answer handed out).
  void startWorker(const Context& workersCtx, int slot, const TaskPtr& claimed, slotPool& slots,
                   TaskWakeupQueue& wakeups, WaitGroup& taskWG,
                   std::shared_ptr<WaitGroup> handedOut);
  // Fails back a task the server handed out beyond the free slots.
  void handBackUnstartedTask(const TaskPtr& task);
  // Logs a claimed task whose id cannot be used and fails it back where it can be.
  void refuseUnusableTask(const TaskPtr& task, const Error& why);
  // Records the task (of that runtime) as running here; false when a worker of this
  // daemon runs it already (the server handed it out again), so it must not be
  // started twice.
  bool markRunning(const std::string& taskID, const std::string& runtimeID);
  void unmarkRunning(const std::string& taskID);
  // Whether a worker of this daemon runs a task of the runtime now.
  bool runsTaskOf(const std::string& runtimeID);
  // A claim answer that was lost may have handed out tasks that nothing here runs:
  // the server gives them up through the runtimes' orphan recovery, asked for each
  // runtime of the claim as soon as nothing of that runtime runs here (a task that
  // runs would be taken for an orphan too). A runtime whose recovery failed is asked
  // again at the next cycle. Runs on the poller.
  void recoverStrandedClaims(const Context& ctx);
  // True when a runtime had a draft and it was run.
  bool offerCuratorDraft(const Context& ctx, const std::vector<std::string>& runtimeIDs);

  void handleTask(const Context& root, int slot, const TaskPtr& task);
  localDirectoryLock acquireLocalDirectoryLockIfNeeded(const Context& ctx, const Logger& taskLog,
                                                       const TaskPtr& task);
  // The returned channel closes when the server cancelled the task; `cancel` (when
  // set) is called on the watch's own thread right after, so that nothing but the
  // watch waits for the server's end.
  std::shared_ptr<SignalChannel> watchTaskCancellation(const Context& ctx, const std::string& taskID,
                                                       Duration pollInterval, const Logger& taskLog,
                                                       CancelFunc cancel = {});
  Error failTaskPlain(const Context& ctx, const std::string& taskID, const std::string& message,
                      std::string_view reason);
  void settleGoal(const Task& task, const Result<TaskResult>& ran, const Logger& taskLog);
  // Everything after the run: the usage, the goal settlement or the outcome report
  // (or the acknowledgement of a server-side end, which `serverCancel` tells of by
  // then), the GC record and the desktop notification, under the report context of
  // `root` (task_reporting.cpp).
  void reportRunOutcome(const Context& root, const Task& task, const Result<TaskResult>& ran,
                        const std::shared_ptr<SignalChannel>& serverCancel, bool localDirectory, bool codeAtlas,
                        const Logger& taskLog);

  std::pair<execenv::GCMeta, bool> gcMetaForTask(const Task& task) const;
  void notifyTaskResult(const Context& ctx, const Logger& taskLog, bool success, const std::string& message,
                        const Task& task);
  TaskNotificationPayload enrichTaskNotificationPayload(const Context& ctx, const Logger& taskLog,
                                                        TaskNotificationPayload payload);

  // The runtime index of claims built without one: no runtimes, nothing to follow.
  class emptyRuntimes final : public claimRuntimes {
   public:
    std::vector<std::string> allRuntimeIDs() const override { return {}; }
    std::optional<Runtime> findRuntime(const std::string&) const override { return std::nullopt; }
    std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> subscribeRuntimeSet() override {
      return {nullptr, [] {}};
    }
    std::shared_ptr<SignalChannel> reconnected() override { return nullptr; }
  };
  emptyRuntimes noRuntimes_;

  ClaimsDeps deps_;
  const Config& cfg_;
  Clock& clock_;
  const Logger& logger_;

  std::shared_ptr<taskRunner> runner_;  // none until the task runner is wired in
  std::shared_ptr<Notifier> notifier_;  // none: no desktop notifications
  wsClaimFunc wsClaim_;
  curatorDraftFunc curatorDraftHandler_;
  std::shared_ptr<const goalSettlement> goalSettlement_;
  std::function<void(const Context&, const Task&)> codeWikiUpload_;
  Duration cancelPollInterval_ = std::chrono::seconds(5);

  std::mutex claimMu_;
  bool pauseClaims_ = false;
  std::int64_t claimsInFlight_ = 0;
  std::atomic<std::int64_t> activeTasks_{0};
  std::atomic<bool> batchClaimUnsupported_{false};
  // The ids of the tasks whose workers run now, with their runtimes.
  std::mutex runningMu_;
  std::map<std::string, std::string> runningTaskIDs_;
  // The runtimes of lost claim answers whose orphan recovery is still to be asked.
  std::set<std::string> strandedRuntimes_;
  // The slot pool, wake-up signal and worker group of the running pollLoop; set by
  // pollLoop before its poller starts. Every worker keeps its own reference.
  std::shared_ptr<void> claimPools_;
  std::unique_ptr<execenv::LocalPathLocker> localPathLocks_;
  claimSpaceGate spaceGate_;
  // GC records that could not be written (a full disk, say), with their directories:
  // written again by the poller until they are, so no task directory waits as an
  // orphan for want of its record.
  struct unrecordedRoot {
    std::string envRoot;
    execenv::GCMeta meta;
  };
  std::mutex unrecordedMu_;
  std::vector<unrecordedRoot> unrecorded_;
  void writeUnrecordedGCRecords();
};

}  // namespace tavix::daemon
