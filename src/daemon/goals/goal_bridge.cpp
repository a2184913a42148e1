/*
 * Carries goal state between a running backend and the server on two threads. Snapshots enter
 * through checkpoint, wait in pending_ or latest_, and leave through the worker, which sends them
 * with sendGoalCheckpoint. The watcher polls the server's goal, and either thread may offer
 * "paused" on controls_. An error that cannot be retried goes through failCheckpoint into fatal_,
 * which makes later checkpoint calls fail. At the end, stopCheckpoints should come before
 * prepareCheckpoint, whose result is delivered separately, for instance by
 * sendFinalGoalCheckpoint.
 */
#include "daemon/goals/goal_bridge.h"

#include <utility>

#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {

const Error errGoalCheckpointAcknowledgement = NewError("goal checkpoint acknowledgement mismatch");

namespace {

constexpr Duration kControlPollInterval = std::chrono::seconds(2);
constexpr Duration kControlPollTimeout = std::chrono::seconds(2);
constexpr Duration kControlPlaneOutage = std::chrono::seconds(30);
constexpr Duration kCheckpointTimeout = std::chrono::seconds(5);
constexpr Duration kFinalRetryWait = std::chrono::seconds(1);

// The client wraps an answer it could not decode (a syntax error or a value of the
// wrong type) as "<method> <path>: decode answer: <cause>".
bool isAnswerDecodeError(const Error& err) {
  // The match rests on the client's wording, so a change of that text would hand decode failures
  // to isTransientError instead. A requestError is excluded first because its own message might
  // contain the same words.
  return As<requestError>(err) == nullptr && err.Message().find(": decode answer") != std::string::npos;
}

}  // namespace

bool isTransientGoalCheckpointError(const Error& err) {
  if (!err || Is(err, errGoalCheckpointAcknowledgement) || isAnswerDecodeError(err)) return false;
  return isTransientError(err);
}

Duration goalCheckpointBackoff(int failures) {
  switch (failures) {
    case 1:
      return std::chrono::seconds(1);
    case 2:
      return std::chrono::seconds(2);
    case 3:
      return std::chrono::seconds(4);
    // Counts start at 1; zero or a negative number also lands here and gets the longest wait.
    default:
      return std::chrono::seconds(10);
  }
}

Result<IssueGoalExecution> sendGoalCheckpoint(const Client& client, const Context& ctx, const Task& task,
                                              const protocol::IssueGoalCheckpoint& checkpoint) {
  auto got = client.CheckpointTaskGoal(ctx, task.ID, checkpoint);
  if (!got) return got;
  const std::string goalID = task.Goal ? task.Goal->ID : std::string();
  // The reply must echo the exact number: if 9 was sent and the reply says 8, the checkpoint is
  // not taken as stored.
  if (got->ID != goalID || got->Generation != checkpoint.Generation ||
      got->CheckpointSequence != checkpoint.Sequence) {
    return Fail(errGoalCheckpointAcknowledgement);
  }
  return got;
}

Error sendFinalGoalCheckpoint(const Client& client, Clock& clock, const Context& ctx, const Task& task,
                              const protocol::IssueGoalCheckpoint& checkpoint) {
  for (int attempt = 1;; ++attempt) {
    if (Error err = ctx.Err()) return err;
    auto [sendCtx, cancel] = WithTimeout(ctx, kCheckpointTimeout);
    auto got = sendGoalCheckpoint(client, sendCtx, task, checkpoint);
    cancel();
    if (got) return {};
    // The limits allow 5 s for the first attempt, 1 s of waiting and 5 s for the second, about 11
    // s in all. The second error is returned as it is, transient or not.
    if (attempt == 2 || !isTransientGoalCheckpointError(got.error())) return got.error();
    if (Error err = clock.Sleep(ctx, kFinalRetryWait)) return err;
  }
}

goalExecutionBridge::goalExecutionBridge(Deps deps, std::string workDir, std::string codexHome, const Task& task,
                                         std::int64_t sequence)
    : deps_(std::move(deps)),
      task_(task),
      workDir_(std::move(workDir)),
      codexHome_(std::move(codexHome)),
      sequence_(sequence) {}

Result<std::unique_ptr<goalExecutionBridge>> goalExecutionBridge::create(Deps deps, const Context& ctx,
                                                                         std::string workDir, std::string codexHome,
                                                                         const Task& task) {
  if (!task.Goal) return Fail(NewError("goal execution changed before launch"));
  if (!deps.clock) deps.clock = SystemClock();
  auto fetched = deps.client->GetTaskGoal(ctx, task.ID);
  if (!fetched) return Fail(fetched.error());
  const IssueGoalExecution& claimed = *task.Goal;
  if (fetched->ID != claimed.ID || fetched->Generation != claimed.Generation ||
      fetched->ThreadID != claimed.ThreadID) {
    return Fail(NewError("goal execution changed before launch"));
  }
  // Numbering continues from the server's count: if it has stored 7, the first checkpoint here is
  // 8.
  std::unique_ptr<goalExecutionBridge> b(new goalExecutionBridge(std::move(deps), std::move(workDir),
                                                                 std::move(codexHome), task,
                                                                 fetched->CheckpointSequence));
  // Both contexts must be set before the threads start, since each thread reads its own from the
  // first line. The checkpoint context is a child of the watch context: cancel_ ends both threads,
  // checkpointCancel_ only the worker.
  std::tie(b->watchCtx_, b->cancel_) = WithCancel(ctx);
  std::tie(b->checkpointCtx_, b->checkpointCancel_) = WithCancel(b->watchCtx_);
  b->worker_ = std::thread([raw = b.get()] { raw->runCheckpointWorker(); });
  if (fetched->DesiredStatus != "active") b->controls_->TrySend("paused");
  b->watcher_ = std::thread([raw = b.get()] { raw->runControlWatcher(); });
  return b;
}

goalExecutionBridge::~goalExecutionBridge() { close(); }

std::shared_ptr<agent::GoalExecution> goalExecutionBridge::options() {
  auto g = std::make_shared<agent::GoalExecution>();
  g->Objective = task_.Goal->Objective;
  g->TokenBudget = task_.Goal->TokenBudget;
  g->Controls = controls_;
  g->CheckpointErrors = checkpointErrors_;
  // The hook holds a bare pointer to the bridge, so the bridge must outlive every use of the
  // returned options.
  g->OnCheckpoint = [this](const Context& ctx, const agent::GoalSnapshot& s) { return checkpoint(ctx, s); };
  return g;
}

protocol::IssueGoalCheckpoint goalExecutionBridge::newCheckpointLocked(const agent::GoalSnapshot& s) {
  protocol::IssueGoalCheckpoint c;
  c.Generation = task_.Goal->Generation;
  c.Sequence = ++sequence_;
  c.ThreadID = s.ThreadID;
  c.WorkDir = workDir_;
  c.CodexHome = codexHome_;
  c.NativeStatus = s.Status;
  c.TokensUsed = s.TokensUsed;
  c.TimeUsedSeconds = s.TimeUsedSeconds;
  return c;
}

Error goalExecutionBridge::checkpoint(const Context& ctx, const agent::GoalSnapshot& snapshot) {
  if (Error err = ctx.Err()) return err;
  {
    std::lock_guard g(mu_);
    if (fatal_) return fatal_;
    if (closed_) return {};
    // Only the newest waiting snapshot is kept, and it gets a number when the worker promotes it.
    // If A is in flight as 8 while B and then C arrive, C replaces B and goes out as 9, leaving no
    // gap.
    if (pending_) {
      latest_ = snapshot;
    } else {
      pending_ = newCheckpointLocked(snapshot);
    }
  }
  wake_.TrySend(1);
  return {};
}

void goalExecutionBridge::runCheckpointWorker() {
  const Context& ctx = checkpointCtx_;
  while (!ctx.Done()) {
    std::optional<protocol::IssueGoalCheckpoint> pending;
    {
      std::lock_guard g(mu_);
      if (fatal_) return;
      pending = pending_;
    }
    if (!pending) {
      // A token offered between the check above and this wait stays in wake_, so no checkpoint is
      // missed. A leftover token costs just one more pass through the loop.
      if (!wake_.Recv(ctx)) return;
      continue;
    }
    auto [sendCtx, cancel] = WithTimeout(ctx, kCheckpointTimeout);
    auto got = sendGoalCheckpoint(*deps_.client, sendCtx, task_, *pending);
    cancel();
    if (!got) {
      // A send cut short by shutdown is not a failure of the goal and must not become the fatal
      // error.
      if (ctx.Done()) return;
      if (!isTransientGoalCheckpointError(got.error())) {
        failCheckpoint(got.error());
        return;
      }
      int failures = 0;
      {
        std::lock_guard g(mu_);
        failures = ++failures_;
      }
      if (failures == 1) {
        deps_.logger.Warn("goal checkpoint reporting delayed; execution continues",
                          {{"task_id", task_.ID}, {"sequence", pending->Sequence}, {"error", got.error()}});
      }
      // pending_ is left as it is, so the next pass sends the same checkpoint under the same
      // number. A new snapshot does not shorten this wait.
      if (deps_.clock->Sleep(ctx, goalCheckpointBackoff(failures))) return;
      continue;
    }
    bool recovered = false;
    {
      std::lock_guard g(mu_);
      // stopCheckpoints may have emptied pending_ during the send, hence the check before clearing
      // it.
      if (pending_ && pending_->Sequence == pending->Sequence) pending_.reset();
      recovered = failures_ > 0;
      failures_ = 0;
      if (!pending_ && latest_) {
        pending_ = newCheckpointLocked(*latest_);
        latest_.reset();
      }
    }
    if (recovered) {
      deps_.logger.Info("goal checkpoint reporting recovered", {{"task_id", task_.ID}, {"sequence", pending->Sequence}});
    }
    // The reply carries the desired status too, so a pause can reach the backend before the next
    // poll.
    if (!pending->Stopped && got->DesiredStatus != "active") controls_->TrySend("paused");
  }
}

void goalExecutionBridge::runControlWatcher() {
  const Context& ctx = watchCtx_;
  const IssueGoalExecution& claimed = *task_.Goal;
  bool failing = false;  // a failure streak is running
  SteadyTime firstFailure{};  // steady: a wall-clock step must not make or hide an outage
  while (!deps_.clock->Sleep(ctx, kControlPollInterval)) {
    auto [pollCtx, cancel] = WithTimeout(ctx, kControlPollTimeout);
    auto got = deps_.client->GetTaskGoal(pollCtx, task_.ID);
    cancel();
    if (got) {
      if (got->ID != claimed.ID || got->Generation != claimed.Generation) {
        failCheckpoint(NewError("goal control execution identity changed"));
        return;
      }
      if (got->DesiredStatus == "active") {
        failing = false;
        continue;
      }
      controls_->TrySend("paused");
      return;
    }
    if (ctx.Done()) return;
    if (!failing) {
      failing = true;
      // The outage runs from the end of the first failed poll, and one good "active" answer resets
      // it. With polls failing at once, failures fall at 0, 2, up to 30 s, and the 16th pauses the
      // goal; with polls that each use up their 2 s timeout, they fall 4 s apart and the pause
      // comes at 32 s.
      firstFailure = deps_.clock->Steady();
    }
    if (const auto* re = As<requestError>(got.error())) {
      int s = re->StatusCode;
      // These statuses are definite refusals, so they end control at once instead of waiting out
      // the outage period.
      if (s == 401 || s == 403 || s == 404 || s == 409) {
        failCheckpoint(Wrap(got.error(), "goal control rejected"));
        return;
      }
    }
    if (deps_.clock->Steady() - firstFailure >= kControlPlaneOutage) {
      requestPause(std::string(kGoalControlPlaneUnavailable));
      return;
    }
  }
}

void goalExecutionBridge::failCheckpoint(Error err) {
  Error first;
  {
    std::lock_guard g(mu_);
    // The first error wins, and a later call offers that same error again. The offer is made after
    // mu_ is released.
    if (!fatal_) fatal_ = std::move(err);
    first = fatal_;
  }
  checkpointErrors_->TrySend(first);
}

void goalExecutionBridge::requestPause(std::string reason) {
  {
    std::lock_guard g(mu_);
    // The reason is stored before the pause is offered, so whoever reacts to the pause can already
    // read it.
    if (!reason.empty() && autoPauseReason_.empty()) autoPauseReason_ = std::move(reason);
  }
  controls_->TrySend("paused");
}

Error goalExecutionBridge::checkpointError() const {
  std::lock_guard g(mu_);
  return fatal_;
}

std::string goalExecutionBridge::autoPauseReasonText() const {
  std::string reason;
  {
    std::lock_guard g(mu_);
    reason = autoPauseReason_;
  }
  if (reason.empty()) return "";
  if (reason == kGoalControlPlaneUnavailable) {
    return "系统因持续无法联系 Tavix 服务端自动暂停（goal_control_plane_unavailable），连接恢复后可手动继续。";
  }
  return "系统自动暂停（" + reason + "）。";
}

protocol::IssueGoalCheckpoint goalExecutionBridge::prepareCheckpoint(const agent::GoalSnapshot& snapshot,
                                                                     bool stopped, const std::string& output,
                                                                     const std::string& errorText) {
  std::lock_guard g(mu_);
  // Works after stopCheckpoints, as closed_ is not consulted. While the worker still runs, a
  // promoted snapshot could take a higher number than this one.
  protocol::IssueGoalCheckpoint c = newCheckpointLocked(snapshot);
  c.Stopped = stopped;
  c.Output = output;
  c.ErrorText = errorText;
  return c;
}

void goalExecutionBridge::stopCheckpoints() {
  {
    std::lock_guard g(mu_);
    // Set under the same lock that empties the slots, so a late checkpoint call returns success
    // without queueing anything.
    closed_ = true;
    pending_.reset();
    latest_.reset();
  }
  if (checkpointCancel_) checkpointCancel_();
  wake_.TrySend(1);
  std::lock_guard j(joinMu_);
  if (worker_.joinable()) worker_.join();
}

void goalExecutionBridge::close() {
  if (cancel_) cancel_();
  // stopCheckpoints releases joinMu_ on return; taking it before this call would deadlock, as the
  // mutex is not recursive.
  stopCheckpoints();
  std::lock_guard j(joinMu_);
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace tavix::daemon
