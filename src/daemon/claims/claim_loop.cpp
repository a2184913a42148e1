// The claim loop: takes tasks from the server within the slot limit and starts one
// worker per task; and the claim barrier with which an update stops claims while
// nothing runs.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/claims/claims.h"
#include "base/clock_wait.h"
#include "daemon/execenv/brief_flag.h"
#include "daemon/claims/task_outcome.h"
#include "daemon/runner/prepare_lease.h"
#include "daemon/runner/run_rules.h"
#include "base/thread_name.h"

namespace tavix::daemon {
namespace {

constexpr Duration kSlotWait = std::chrono::seconds(2);
constexpr Duration kBusyRecheck = std::chrono::seconds(5);
constexpr Duration kTaskDrainWait = std::chrono::seconds(30);
constexpr Duration kStartupReportsWait = std::chrono::seconds(1);

// What a worker holds on to: the pool, the wake-up signal and the group it gives
// back to when it ends, kept alive by the workers themselves so that a worker left
// running after the stop's bound never touches a freed pool.
struct claimPools {
  explicit claimPools(int n) : slots(static_cast<std::size_t>(n)), wake(1) {
    for (int i = 0; i < n; ++i) slots.TrySend(i);
  }
  slotPool slots;
  TaskWakeupQueue wake;
  WaitGroup taskWG;
};

void putBack(slotPool& slots, const std::vector<int>& batch, std::size_t from = 0) {
  for (std::size_t i = from; i < batch.size(); ++i) slots.TrySend(batch[i]);
}

// The message a task with an unusable id is failed back with.
constexpr std::string_view kUnusableTaskIDMessage =
    "this daemon cannot run the task: its id cannot name a directory or a report route";

}  // namespace

Claims::Claims(ClaimsDeps deps)
    : deps_(std::move(deps)),
      cfg_(deps_.cfg),
      clock_(*(deps_.clock ? deps_.clock : (deps_.clock = SystemClock()))),
      logger_(deps_.logger),
      localPathLocks_(std::make_unique<execenv::LocalPathLocker>()),
      spaceGate_(cfg_.WorkspacesRoot, clock_, logger_,
                 cfg_.PollInterval > Duration::zero() ? std::min(cfg_.PollInterval, kBusyRecheck) : kBusyRecheck) {
  if (!deps_.pins) deps_.pins = std::make_shared<EnvRootPins>();
  if (!deps_.leases) deps_.leases = std::make_shared<PrepareLeaseRenewer>(deps_.client, deps_.clock, deps_.services);
  if (!deps_.runtimes) deps_.runtimes = &noRuntimes_;
  if (!deps_.outbox) {
    deps_.outbox = std::make_shared<ReportOutbox>(OutboxSettings{{}, deps_.client, deps_.clock, logger_});
  }
}

int Claims::claimSlotCount() const {
  // Only the environment can bring a value below 1 here; a pool without a slot
  // would never claim, so it counts as 1.
  return static_cast<int>(std::max<std::int64_t>(1, cfg_.MaxConcurrentTasks));
}

Error Claims::pollLoop(const Context& ctx, const std::shared_ptr<TaskWakeupQueue>& wakeups) {
  auto pools = std::make_shared<claimPools>(claimSlotCount());
  claimPools_ = pools;
  std::shared_ptr<WakeupSignal> runtimeChanged;
  std::function<void()> unsubscribe = [] {};
  std::tie(runtimeChanged, unsubscribe) = deps_.runtimes->subscribeRuntimeSet();
  if (!runtimeChanged) runtimeChanged = std::make_shared<WakeupSignal>();
  const std::shared_ptr<TaskWakeupQueue> frames = wakeups ? wakeups : std::make_shared<TaskWakeupQueue>(1);

  auto [pollerCtx, cancelPoller] = WithCancel(ctx);
  std::thread poller([this, pollerCtx = pollerCtx, ctx, pools] { SetThreadName("claim poller");
    runBatchPoller(pollerCtx, ctx, pools->slots, pools->wake, pools->taskWG);
  });

  // A change of the runtime set and the link's own wakes reach the poller at once.
  // The server's task frames wake it at most once per kFrameClaimGap: a frame within
  // the gap after the last one that woke it is held (any number of them as one) and
  // wakes it when the gap has passed, so a server that floods frames gets a claim per
  // gap, and still one after its last frame.
  // On the clock's steady reading: a step of the wall clock must not hold frames back.
  std::optional<SteadyTime> lastFrameWake;
  bool frameHeld = false;
  while (true) {
    std::optional<taskWakeup> got;
    Result<std::size_t> r = kSelectTimedOut;
    if (!frameHeld) {
      r = Select(ctx, {frames->RecvCase(got), runtimeChanged->Case()});
    } else if (Duration left = kFrameClaimGap - std::chrono::duration_cast<Duration>(clock_.Steady() - *lastFrameWake);
               left > Duration::zero()) {
      r = selectOnClock(clock_, ctx, left, {frames->RecvCase(got), runtimeChanged->Case()});
    }
    if (!r) break;
    const bool frame = *r == 0 && got && got->fromFrame;
    if (*r != kSelectTimedOut && !frame) {
      pools->wake.TrySend(taskWakeup{});
      continue;
    }
    const SteadyTime now = clock_.Steady();
    if (frame && lastFrameWake && now - *lastFrameWake < kFrameClaimGap) {
      frameHeld = true;
      continue;
    }
    // A frame outside the gap, or the held one once its gap has passed.
    frameHeld = false;
    lastFrameWake = now;
    pools->wake.TrySend(taskWakeup{});
  }

  logger_.Info("poll loop stopping, waiting for in-flight tasks", {{"max_wait", "30s"}});
  cancelPoller();
  poller.join();
  unsubscribe();

  // The stop waits on the daemon's clock, from a context of its own: the root has
  // ended already.
  auto [drainCtx, stopDrain] = withClockTimeout(clock_, Context::Background(), kTaskDrainWait);
  const bool drained = pools->taskWG.Wait(drainCtx);
  stopDrain();
  if (!drained) {
    logger_.Warn("timed out waiting for in-flight tasks");
  } else if (deps_.waitStartupReports && !deps_.waitStartupReports(kStartupReportsWait)) {
    logger_.Warn("timed out waiting for startup observation reports");
  }
  return ctx.Err();
}

void Claims::runBatchPoller(const Context& pollerCtx, const Context& workersCtx, slotPool& slots,
                            TaskWakeupQueue& wakeups, WaitGroup& taskWG) {
  Clock& clock = clock_;
  const Duration poll = cfg_.PollInterval;
  const int maxBatch = claimSlotCount();
  auto sleepPoll = [&](Duration d) { (void)sleepOnClockOrWakeup(clock, pollerCtx, d, wakeups); };

  bool warnedNoRunner = false;
  while (!pollerCtx.Done()) {
    if (!runner_) {
      // A task claimed with nothing to run it would only be failed: leave it to the
      // server until a runner is wired in.
      if (!warnedNoRunner) logger_.Warn("no task runner configured; not claiming tasks");
      warnedNoRunner = true;
      sleepPoll(poll);
      continue;
    }
    recoverStrandedClaims(pollerCtx);
    const std::vector<std::string> runtimeIDs = deps_.runtimes->allRuntimeIDs();
    if (runtimeIDs.empty()) {
      sleepPoll(poll);
      continue;
    }

    writeUnrecordedGCRecords();
    // A full work root would fail every task claimed now.
    if (!spaceGate_.mayClaim()) {
      sleepPoll(poll);
      continue;
    }

    slotWait first = waitForTaskSlot(pollerCtx, slots, wakeups, kSlotWait);
    if (first.err) return;
    if (!first.acquired) {
      if (first.woke) continue;
      sleepPoll(poll <= Duration::zero() ? kBusyRecheck : std::min(poll, kBusyRecheck));
      continue;
    }
    std::vector<int> batch{first.slot};
    while (static_cast<int>(batch.size()) < maxBatch) {
      std::optional<int> more = slots.TryRecv();
      if (!more) break;
      batch.push_back(*more);
    }

    if (!tryEnterClaim()) {
      putBack(slots, batch);
      sleepPoll(poll);
      continue;
    }

    Result<std::vector<TaskPtr>> claimed =
        ClaimTasksWSFirst(pollerCtx, cfg_.DaemonID, runtimeIDs, static_cast<int>(batch.size()));
    if (!claimed) {
      exitClaim();
      putBack(slots, batch);
      if (ClaimAnswerLost(pollerCtx, claimed.error())) {
        // The server may have handed tasks out by this answer; they stay claimed by
        // this daemon until the server gives up on them, so say so loudly.
        logger_.Error("claim answer could not be read; tasks it handed out may be stranded on the server",
                      {{"error", claimed.error()},
                       {"runtime_ids", JoinStrings(runtimeIDs, ",")},
                       {"max_tasks", static_cast<int>(batch.size())}});
        strandedRuntimes_.insert(runtimeIDs.begin(), runtimeIDs.end());
        recoverStrandedClaims(pollerCtx);
      } else if (!pollerCtx.Done()) {
        logger_.Warn("batch claim failed", {{"error", claimed.error()}});
      }
      sleepPoll(poll);
      continue;
    }

    std::vector<TaskPtr> extras;
    std::size_t used = 0;
    bool anyEntry = false;
    // The workers of one answer begin once all of them are handed out: the workers
    // that began at once held this thread up while it handed out the rest (50 tasks
    // took 40-70 ms to hand out, 3-5 ms of it this thread's own work), and the last
    // task began that much later. Opened on every way out of the loop, and before a
    // refusal's report to the server, which must not hold up the tasks before it.
    auto handedOut = std::make_shared<WaitGroup>();
    handedOut->Add();
    ScopeExit openHandOut([&handedOut] { handedOut->Done(); });
    for (const TaskPtr& entry : *claimed) {
      if (entry == nullptr) {
        // One broken entry says nothing about the ones after it.
        logger_.Warn("claim answer held an empty task entry; skipping it");
        continue;
      }
      if (Error bad = CheckUsableTaskID(entry->ID)) {
        handedOut->Done();
        refuseUnusableTask(entry, bad);
        continue;
      }
      anyEntry = true;
      if (used == batch.size()) {
        extras.push_back(entry);
        continue;
      }
      // A second run of the same task would prepare the same work directory and
      // remove what the first one is doing there; the first run reports the outcome.
      if (!markRunning(entry->ID, entry->RuntimeID)) {
        logger_.Warn("task already running on this daemon; not starting it again", {{"task", shortID(entry->ID)}});
        continue;
      }
      startWorker(workersCtx, batch[used++], entry, slots, wakeups, taskWG, handedOut);
    }
    handedOut->Done();
    exitClaim();
    putBack(slots, batch, used);
    for (const TaskPtr& extra : extras) handBackUnstartedTask(extra);

    if (anyEntry) {
      if (used == batch.size()) continue;
      sleepPoll(poll);
      continue;
    }
    if (offerCuratorDraft(workersCtx, runtimeIDs)) continue;
    sleepPoll(poll);
  }
}

void Claims::startWorker(const Context& workersCtx, int slot, const TaskPtr& claimed,
                         slotPool& slots, TaskWakeupQueue& wakeups, WaitGroup& taskWG,
                         std::shared_ptr<WaitGroup> handedOut) {
  auto task = std::make_shared<Task>(*claimed);
  // The brief mode is pinned at the claim, so a change of the setting while the
  // task waits for its run does not switch it half-way.
  if (!task->RuntimeBriefSlim) task->RuntimeBriefSlim = execenv::CaptureRuntimeBriefSlim();
  task->ClaimedAt = clock_.Now();
  std::string target = task->IssueID;
  if (target.empty() && !task->ChatSessionID.empty()) target = "chat:" + shortID(task->ChatSessionID);
  logger_.Info("task received", {{"task", shortID(task->ID)}, {"target", target}});

  taskWG.Add();
  activeTasks_.fetch_add(1);
  std::shared_ptr<void> keep = claimPools_;
  deps_.services->goAsync("task " + shortID(task->ID), [this, workersCtx, slot, task, &slots,
                                                        &wakeups, &taskWG, keep,
                                                        handedOut = std::move(handedOut)] {
    // The slot goes back whatever handleTask does, exceptions included, so that a
    // broken task never shrinks the pool.
    ScopeExit done([this, taskID = task->ID, slot, &slots, &wakeups, &taskWG] {
      unmarkRunning(taskID);
      slots.TrySend(slot);
      wakeups.TrySend(taskWakeup{});
      activeTasks_.fetch_sub(1);
      taskWG.Done();
    });
    // A stop does not wait for the hand-out: the task then ends as a stopped one does.
    (void)handedOut->Wait(workersCtx);
    try {
      handleTask(workersCtx, slot, task);
    } catch (const std::exception& e) {
      logger_.Error("task worker ended abnormally", {{"task", shortID(task->ID)}, {"error", e.what()}});
    }
  });
}

bool Claims::markRunning(const std::string& taskID, const std::string& runtimeID) {
  std::lock_guard lk(runningMu_);
  return runningTaskIDs_.emplace(taskID, runtimeID).second;
}

bool Claims::runsTaskOf(const std::string& runtimeID) {
  std::lock_guard lk(runningMu_);
  return std::any_of(runningTaskIDs_.begin(), runningTaskIDs_.end(),
                     [&](const auto& running) { return running.second == runtimeID; });
}

void Claims::recoverStrandedClaims(const Context& ctx) {
  for (auto it = strandedRuntimes_.begin(); it != strandedRuntimes_.end() && !ctx.Done();) {
    // A task whose outcome waits in the outbox would be taken for an orphan too.
    if (runsTaskOf(*it) || (deps_.outbox && deps_.outbox->keepsEndedTasks())) {
      ++it;
      continue;
    }
    if (Error err = deps_.client->RecoverOrphans(ctx, *it)) {
      if (!ctx.Done()) logger_.Warn("recover-orphans failed", {{"runtime_id", *it}, {"error", err}});
      ++it;
      continue;
    }
    logger_.Info("asked the server to recover the tasks a lost claim answer may have stranded",
                 {{"runtime_id", *it}});
    it = strandedRuntimes_.erase(it);
  }
}

void Claims::unmarkRunning(const std::string& taskID) {
  std::lock_guard lk(runningMu_);
  runningTaskIDs_.erase(taskID);
}

void Claims::handBackUnstartedTask(const TaskPtr& task) {
  // The server gave this daemon more tasks than it asked for. Left alone they would
  // stay claimed by a daemon that never runs them; failed back with a reason of
  // their own, the server can hand them out again.
  const Logger taskLog = logger_.With("task", shortID(task->ID));
  taskLog.Warn("claimed task beyond the free slots; handing it back to the server",
               {{"failure_reason", kNoFreeSlotReason}});
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStopReportTimeout);
  if (Error err = deps_.client->FailTask(ctx, task->ID, kNoFreeSlotMessage, "", "", kNoFreeSlotReason)) {
    taskLog.Warn("hand back of unstarted task failed", {{"error", err}});
  }
  cancel();
}

void Claims::refuseUnusableTask(const TaskPtr& task, const Error& why) {
  // Never started: its directory and its reports would go by that id. Failed back
  // where the id still fits one route, so the server does not wait on it.
  logger_.Error("claimed task has an unusable id; not starting it",
                {{"error", why},
                 {"task_id", task->ID},
                 {"runtime_id", task->RuntimeID},
                 {"workspace_id", task->WorkspaceID},
                 {"issue_id", task->IssueID},
                 {"agent_id", task->AgentID}});
  if (task->ID.empty()) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStopReportTimeout);
  if (Error err = deps_.client->FailUnusableTask(ctx, task->ID, kUnusableTaskIDMessage)) {
    logger_.Error("failing back the task with an unusable id failed", {{"task_id", task->ID}, {"error", err}});
  }
  cancel();
}

bool Claims::offerCuratorDraft(const Context& ctx, const std::vector<std::string>& runtimeIDs) {
  // A draft that is claimed must be handled: without a handler none is asked for.
  if (!curatorDraftHandler_) return false;
  for (const std::string& runtimeID : runtimeIDs) {
    Result<std::optional<CuratorDraftTask>> draft = deps_.client->ClaimCuratorDraft(ctx, runtimeID);
    if (!draft || !*draft) continue;
    curatorDraftHandler_(ctx, runtimeID, **draft);
    return true;
  }
  return false;
}

Claims::slotWait Claims::waitForTaskSlot(const Context& ctx, slotPool& slots, TaskWakeupQueue& wakeups,
                                         Duration maxWait) {
  slotWait out;
  if (std::optional<int> slot = slots.TryRecv()) {
    out.slot = *slot;
    out.acquired = true;
    return out;
  }
  if ((out.err = ctx.Err())) return out;
  if (maxWait <= Duration::zero()) return out;
  std::optional<int> slot;
  Result<std::size_t> r = selectOnClock(clock_, ctx, maxWait, {slots.RecvCase(slot), wakeups.DiscardCase()});
  if (!r) {
    out.err = r.error();
  } else if (*r == 0 && slot) {
    out.slot = *slot;
    out.acquired = true;
  } else if (*r == 1) {
    out.woke = true;
  }
  return out;
}

bool Claims::tryEnterClaim() {
  std::lock_guard lock(claimMu_);
  if (pauseClaims_) return false;
  ++claimsInFlight_;
  return true;
}

void Claims::exitClaim() {
  std::lock_guard lock(claimMu_);
  --claimsInFlight_;
}

bool Claims::trySetClaimBarrier() {
  std::lock_guard lock(claimMu_);
  if (claimsInFlight_ > 0 || activeTasks_.load() > 0) return false;
  pauseClaims_ = true;
  return true;
}

void Claims::releaseClaimBarrier() {
  std::lock_guard lock(claimMu_);
  pauseClaims_ = false;
}

void Claims::setTaskRunner(std::shared_ptr<taskRunner> runner) { runner_ = std::move(runner); }

void Claims::setNotifier(std::shared_ptr<Notifier> notifier) { notifier_ = std::move(notifier); }

void Claims::setWSClaim(wsClaimFunc fn) { wsClaim_ = std::move(fn); }

void Claims::setCuratorDraftHandler(curatorDraftFunc fn) { curatorDraftHandler_ = std::move(fn); }

void Claims::setGoalSettlement(std::shared_ptr<const goalSettlement> goals) { goalSettlement_ = std::move(goals); }

void Claims::setCodeWikiUploader(std::function<void(const Context&, const Task&)> upload) {
  codeWikiUpload_ = std::move(upload);
}

Result<std::vector<TaskPtr>> Claims::ClaimTasksWSFirst(const Context& ctx, const std::string& daemonID,
                                                       const std::vector<std::string>& runtimeIDs, int maxTasks) {
  // The daemon's own socket by default; an installed socket half takes its place.
  WSClaimDeps deps{deps_.wsRPC, deps_.client.get(), &batchClaimUnsupported_, logger_};
  if (wsClaim_ && !batchClaimUnsupported_.load()) {
    deps.rpc = nullptr;
    wsClaimOutcome ws = wsClaim_(ctx, daemonID, runtimeIDs, maxTasks);
    switch (ws.kind) {
      case wsClaimOutcome::Kind::Claimed:
        return std::move(ws.tasks);
      case wsClaimOutcome::Kind::Uncertain:
        // The server may have claimed tasks for us; claiming again by another
        // route could claim them twice. The loop takes it for a lost answer.
        logger_.Debug("ws claim outcome uncertain after disconnect; skipping fallback this cycle");
        return Fail(errWSRPCUncertain);
      case wsClaimOutcome::Kind::Unavailable:
        if (ws.err) logger_.Debug("ws claim failed; falling back to http", {{"error", ws.err}});
        break;
    }
  }
  return ::tavix::daemon::ClaimTasksWSFirst(ctx, deps, daemonID, runtimeIDs, maxTasks);
}

}  // namespace tavix::daemon
