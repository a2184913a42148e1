// The outcome of a finished task, the one place that reports it: the usage, the
// goal settlement, the completion, cancel or failure, the GC record and the desktop
// notification. Each report of the task's end goes through the report outbox, which
// keeps it before the first attempt and delivers what the attempts could not.
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/capabilities/gate.h"
#include "daemon/claims/claims.h"
#include "daemon/runner/agent_env.h"
#include "daemon/claims/task_outcome.h"
#include "daemon/execenv/execenv.h"
#include "daemon/runner/run_rules.h"
#include "daemon/serverlink/api_path.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {
namespace {

constexpr Duration kIssueLookupTimeout = std::chrono::seconds(2);
constexpr Duration kGoalReportTimeout = std::chrono::seconds(10);
constexpr Duration kGoalCheckpointTimeout = std::chrono::seconds(15);

// The notification's title and body; the issue shows as "identifier title" when
// both are known, else by its id.
std::pair<std::string, std::string> notificationContent(const Claims::TaskNotificationPayload& p) {
  std::string issue;
  if (!p.IssueIdentifier.empty() && !p.IssueTitle.empty()) {
    issue = p.IssueIdentifier + " " + p.IssueTitle;
  } else {
    issue = p.IssueID;
  }
  std::string title = p.Success ? p.AgentName + " completed a task" : p.AgentName + " failed a task";
  std::string body = issue;
  if (!p.Message.empty()) body = body.empty() ? p.Message : body + ": " + p.Message;
  if (body.empty()) body = p.Success ? "Task completed" : "Task failed";
  return {std::move(title), std::move(body)};
}

}  // namespace

void reportTaskResultWith(const Context& ctx, ReportOutbox& outbox, std::string_view taskID, const Logger& logger,
                          const TaskResult& result) {
  const std::string id(taskID);
  using Sent = ReportOutbox::Sent;
  if (result.Status == "completed") {
    logger.Info("task completed", {{"status", result.Status}});
    ReportOutbox::SendResult sent =
        outbox.send(ctx, id,
                    completeReport(result.Comment, result.BranchName, result.SessionID, result.WorkDir,
                                   result.SessionContinuityState),
                    defaultTerminalRetrySchedule);
    if (sent.state == Sent::Delivered) return;
    if (sent.state == Sent::Behind) {
      logger.Info("task completion kept until the task's earlier reports reach the server");
      return;
    }
    if (sent.state == Sent::Kept) {
      // The server may well have the completion; turning it into a failure could
      // undo finished work. It stays in the outbox, which delivers it once the server
      // answers again.
      logger.Error("complete task failed after retries; leaving task in running rather than falling back to fail",
                   {{"error", sent.err}, {"kept", true}});
      return;
    }
    logger.Error("complete task rejected by server, falling back to fail", {{"error", sent.err}});
    const std::string message = "complete task failed: " + sent.err.Message();
    const std::string reason = classifyFailure(message);
    ReportOutbox::SendResult failed =
        outbox.send(ctx, id,
                    failReport(message, result.SessionID, result.WorkDir, reason, result.SessionContinuityState),
                    defaultTerminalRetrySchedule);
    if (failed.state != Sent::Delivered) {
      logger.Error("fail task fallback also failed", {{"error", failed.err}, {"kept", failed.state != Sent::Refused}});
    }
    return;
  }
  if (result.Status == "cancelled") {
    logger.Info("task cancelled by runtime", {{"status", result.Status}});
    // Retried like the other outcomes: at a stop the report context bounds it, and the
    // next start sends what is left.
    ReportOutbox::SendResult sent =
        outbox.send(ctx, id, cancelReport(result.SessionID, result.WorkDir), defaultTerminalRetrySchedule);
    if (sent.state != Sent::Delivered) {
      logger.Error("cancel task from daemon failed", {{"error", sent.err}, {"kept", sent.state != Sent::Refused}});
    }
    return;
  }
  const std::string reason = !result.FailureReason.empty() ? result.FailureReason : classifyFailure(result.Comment);
  logger.Info("task did not complete, reporting failure", {{"status", result.Status}, {"failure_reason", reason}});
  ReportOutbox::SendResult sent = outbox.send(
      ctx, id, failReport(result.Comment, result.SessionID, result.WorkDir, reason, result.SessionContinuityState),
      defaultTerminalRetrySchedule);
  if (sent.state != Sent::Delivered) {
    logger.Error("report failed task failed", {{"error", sent.err}, {"kept", sent.state != Sent::Refused}});
  }
}

std::optional<execenv::GCMeta> deriveGCMeta(const Task& task) {
  execenv::GCMeta meta;
  if (!task.ChatSessionID.empty()) {
    meta.Kind = "chat";
    meta.ChatSessionID = task.ChatSessionID;
  } else if (!task.AutopilotRunID.empty()) {
    meta.Kind = "autopilot_run";
    meta.AutopilotRunID = task.AutopilotRunID;
  } else if (!task.IssueID.empty()) {
    meta.Kind = "issue";
    meta.IssueID = task.IssueID;
  } else if (!task.ChannelID.empty()) {
    meta.Kind = "channel";
    meta.TaskID = task.ID;
    meta.AgentID = task.AgentID;
    meta.ChannelID = task.ChannelID;
    meta.ChannelThreadID = task.ChannelThreadID;
  } else if (!task.QuickCreatePrompt.empty()) {
    meta.Kind = "quick_create";
    meta.TaskID = task.ID;
  } else {
    return std::nullopt;
  }
  meta.WorkspaceID = task.WorkspaceID;
  return meta;
}

namespace {

// The registrations that make a report context outlive its root by a bounded time.
// `mu` guards the timer fields, which the root's end-callback fills on whichever
// thread ends the root.
struct StopBound {
  std::mutex mu;
  CancelFunc stopTimer;
  ContextRegistration timerDone;
  ContextRegistration rootDone;
  bool released = false;
};

}  // namespace

std::pair<Context, CancelFunc> reportContext(const Context& root, Duration bound) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto state = std::make_shared<StopBound>();
  ContextRegistration rootDone = root.OnDone([state, bound, cancel = cancel] {
    auto [timer, stop] = WithTimeout(Context::Background(), bound);
    std::lock_guard lock(state->mu);
    if (state->released) {
      stop();
      return;
    }
    state->stopTimer = stop;
    state->timerDone = timer.OnDone(cancel);
  });
  {
    std::lock_guard lock(state->mu);
    state->rootDone = std::move(rootDone);
  }
  CancelFunc release = [state, cancel = cancel] {
    ContextRegistration rootReg, timerReg;
    CancelFunc stopTimer;
    {
      std::lock_guard lock(state->mu);
      if (state->released) return;
      state->released = true;
      rootReg = std::move(state->rootDone);
      timerReg = std::move(state->timerDone);
      stopTimer = std::move(state->stopTimer);
    }
    // Dropped without the lock: dropping may wait for a callback that takes it.
    rootReg.Reset();
    timerReg.Reset();
    if (stopTimer) stopTimer();
    cancel();
  };
  return {ctx, release};
}

void Claims::reportRunOutcome(const Context& root, const Task& task, const Result<TaskResult>& ran,
                              const std::shared_ptr<SignalChannel>& serverCancel, bool localDirectory,
                              bool codeAtlas, const Logger& taskLog) {
  // Reports go out under the root while it lives and under a bounded context of their
  // own once a stop has begun, so a stop or a restart loses no outcome.
  auto [reportCtx, releaseReport] = reportContext(root);
  ScopeExit releaseReports([releaseReport = releaseReport] { releaseReport(); });

  // The usage goes first and is retried like the outcome; one the server did not take
  // waits in the outbox, and what follows it waits behind it.
  if (ran && !ran->Usage.empty()) {
    ReportOutbox::SendResult sent =
        deps_.outbox->send(reportCtx, task.ID, usageReport(ran->Usage), defaultTerminalRetrySchedule);
    if (sent.state != ReportOutbox::Sent::Delivered) {
      taskLog.Warn("report task usage failed",
                   {{"error", sent.err}, {"kept", sent.state != ReportOutbox::Sent::Refused}});
    }
  }

  if (task.Goal) {
    settleGoal(task, ran, taskLog);
    return;
  }

  if (fired(serverCancel)) {
    taskLog.Info("task cancelled during execution, discarding result");
    if (Error err = deps_.client->AckTaskCancelled(reportCtx, task.ID)) {
      taskLog.Warn("cancel ack failed; server sweeper will finalize", {{"error", err}});
    }
    return;
  }

  if (!ran) {
    const Error& runErr = ran.error();
    // An atlas run's error may carry a local path or git's words: it stays unlogged.
    if (codeAtlas) {
      taskLog.Error("code atlas task failed");
    } else {
      taskLog.Error("task failed", {{"error", runErr}});
    }
    std::string message = runErr.Message();
    // Only a code of the shared vocabulary leaves the machine.
    if (codeAtlas) message = codeAtlasRunnerFailure(message);
    ReportOutbox::SendResult sent = deps_.outbox->send(
        reportCtx, task.ID, failReport(message, "", "", classifyFailure(runErr.Message()), task.SessionContinuityState),
        defaultTerminalRetrySchedule);
    if (sent.state != ReportOutbox::Sent::Delivered) {
      taskLog.Error("fail task callback failed",
                    {{"error", sent.err}, {"kept", sent.state != ReportOutbox::Sent::Refused}});
    } else if (!codeAtlas) {
      notifyTaskResult(reportCtx, taskLog, false, runErr.Message(), task);
    }
    return;
  }

  const TaskResult& result = *ran;
  if (codeAtlas && result.Status == "completed") {
    TaskActivity activity;
    activity.Kind = "submitting";
    activity.StageStartedAt = clock_.Now();
    activity.LastActivityAt = activity.StageStartedAt;
    (void)deps_.client->ReportActivity(reportCtx, task.ID, activity);
  } else {
    (void)deps_.client->ReportProgress(reportCtx, task.ID, "Finishing task", 2, 2);
  }

  Result<std::string> status = deps_.client->GetTaskStatus(reportCtx, task.ID);
  const bool gone = !status && isTaskNotFoundError(status.error());
  if (gone || (status && serverEnded(*status))) {
    taskLog.Info("task cancelled during execution, discarding result",
                 {{"status", status ? *status : std::string()}, {"error", status ? Error{} : status.error()}});
    if (Error err = deps_.client->AckTaskCancelled(reportCtx, task.ID)) {
      taskLog.Warn("cancel ack failed; server sweeper will finalize", {{"error", err}});
    }
    return;
  }

  reportTaskResult(reportCtx, task.ID, taskLog, result);

  if (codeAtlas) return;
  if (!result.EnvRoot.empty()) {
    auto [meta, found] = gcMetaForTask(task);
    if (found) {
      meta.LocalDirectory = localDirectory;
      if (Error err = execenv::WriteGCMeta(result.EnvRoot, meta, taskLog)) {
        taskLog.Warn("write gc meta failed (non-fatal)", {{"error", err}});
      }
    }
  }
  // The notification says what happened: only a completed run is announced as done.
  if (result.Status == "completed") {
    notifyTaskResult(reportCtx, taskLog, true, "", task);
  } else if (result.Status != "cancelled") {
    notifyTaskResult(reportCtx, taskLog, false, result.Comment, task);
  }
}

void Claims::settleGoal(const Task& task, const Result<TaskResult>& ran, const Logger& taskLog) {
  const IssueGoalExecution& goal = *task.Goal;
  const std::shared_ptr<protocol::IssueGoalCheckpoint> checkpoint = ran ? ran->GoalFinalCheckpoint : nullptr;
  if (!checkpoint && goalSettlement_) {
    Result<std::string> goalRoot = goalSettlement_->predictGoalRoot(task);
    if (goalRoot) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kGoalReportTimeout);
      const bool settled = goalSettlement_->reconcileGoalDirectoryForTask(ctx, *goalRoot, &task);
      cancel();
      if (settled) return;
    }
  }
  if (checkpoint) {
    Error checkpointErr = NewError("no checkpoint delivery");
    if (goalSettlement_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kGoalCheckpointTimeout);
      checkpointErr = goalSettlement_->settleFinalGoalCheckpoint(ctx, task, *checkpoint);
      cancel();
      if (!checkpointErr) return;
    }
    // The final checkpoint is in the goal executor record, which the recovery at the
    // next workspace sync delivers; reporting the goal failed now would contradict it.
    taskLog.Warn("goal final checkpoint not delivered; left to recovery", {{"error", checkpointErr}});
    return;
  }
  std::string message = "goal execution ended without confirmed checkpoint";
  if (!ran) message = ran.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kGoalReportTimeout);
  Result<std::string> path = APIPath("/api/daemon/tasks/").ID(task.ID).Lit("/goal/fail").Build();
  Error err;
  if (path) {
    const OrderedJson body = {{"generation", goal.Generation}, {"error", message}};
    err = deps_.client->postJSON(ctx, *path, &body, {});
  } else {
    err = path.error();
  }
  cancel();
  if (err) taskLog.Error("goal failure report failed", {{"error", err}});
}

void Claims::reportTaskResult(const Context& ctx, const std::string& taskID, const Logger& taskLog,
                              const TaskResult& result) {
  reportTaskResultWith(ctx, *deps_.outbox, taskID, taskLog, result);
}

std::pair<execenv::GCMeta, bool> Claims::gcMetaForTask(const Task& task) const {
  std::optional<execenv::GCMeta> meta = deriveGCMeta(task);
  if (!meta) return {{}, false};
  return {std::move(*meta), true};
}

void Claims::notifyTaskResult(const Context& ctx, const Logger& taskLog, bool success, const std::string& message,
                              const Task& task) {
  if (success && codeWikiUpload_) {
    // The upload must not die with the task's context, and the worker does not wait.
    auto upload = codeWikiUpload_;
    deps_.services->goAsync("code wiki upload " + shortID(task.ID), [upload, task] { upload(Context::Background(), task); });
  }
  if (!cfg_.LocalNotificationEnabled || !notifier_) return;
  if (success ? !cfg_.LocalNotificationOnSuccess : !cfg_.LocalNotificationOnFailure) return;
  TaskNotificationPayload payload;
  payload.Success = success;
  payload.AgentName = taskAgentName(task);
  payload.IssueID = task.IssueID;
  payload.Message = message;
  payload = enrichTaskNotificationPayload(ctx, taskLog, std::move(payload));
  auto [title, body] = notificationContent(payload);
  if (Error err = notifier_->Notify(ctx, title, body)) taskLog.Warn("local notification failed", {{"error", err}});
}

Claims::TaskNotificationPayload Claims::enrichTaskNotificationPayload(const Context& ctx, const Logger& taskLog,
                                                                      TaskNotificationPayload payload) {
  const std::string issueID = TrimSpace(payload.IssueID);
  if (!deps_.client || issueID.empty()) return payload;
  auto [lookupCtx, cancel] = WithTimeout(ctx, kIssueLookupTimeout);
  Result<IssueSummary> issue = deps_.client->GetIssue(lookupCtx, issueID);
  cancel();
  if (!issue) {
    taskLog.Debug("load issue summary for local notification failed",
                  {{"issue_id", issueID}, {"error", issue.error()}});
    return payload;
  }
  std::string identifier = TrimSpace(issue->Identifier);
  std::string title = TrimSpace(issue->Title);
  if (!identifier.empty() && !title.empty()) {
    payload.IssueIdentifier = std::move(identifier);
    payload.IssueTitle = std::move(title);
  }
  return payload;
}

}  // namespace tavix::daemon
