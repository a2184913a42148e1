// The outcome of a finished task: its reports, its GC record and the desktop
// notification.
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/strings.h"
#include "daemon/claims/claims.h"
#include "daemon/runner/agent_env.h"
#include "daemon/claims/task_outcome.h"
#include "daemon/runner/task_outcome.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {
namespace {

constexpr Duration kIssueLookupTimeout = std::chrono::seconds(2);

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

void reportTaskResultWith(const Context& ctx, const Client& client, std::string_view taskID, const Logger& logger,
                          const TaskResult& result) {
  if (result.Status == "completed") {
    logger.Info("task completed", {{"status", result.Status}});
    Error err = client.CompleteTaskWithContinuity(ctx, taskID, result.Comment, result.BranchName, result.SessionID,
                                                  result.WorkDir, result.SessionContinuityState);
    if (!err) return;
    if (isTransientError(err)) {
      // The server may well have the completion; turning it into a failure could
      // undo finished work, so the server's sweeper decides.
      logger.Error("complete task failed after retries; leaving task in running rather than falling back to fail",
                   {{"error", err}});
      return;
    }
    logger.Error("complete task rejected by server, falling back to fail", {{"error", err}});
    const std::string message = "complete task failed: " + err.Message();
    const std::string reason = classifyFailure(message);
    if (Error failErr = client.FailTaskWithContinuity(ctx, taskID, message, result.SessionID, result.WorkDir, reason,
                                                      result.SessionContinuityState)) {
      logger.Error("fail task fallback also failed", {{"error", failErr}});
    }
    return;
  }
  if (result.Status == "cancelled") {
    logger.Info("task cancelled by runtime", {{"status", result.Status}});
    if (Error err = client.CancelTask(ctx, taskID, result.SessionID, result.WorkDir)) {
      logger.Error("cancel task from daemon failed", {{"error", err}});
    }
    return;
  }
  const std::string reason = !result.FailureReason.empty() ? result.FailureReason : classifyFailure(result.Comment);
  logger.Info("task did not complete, reporting failure", {{"status", result.Status}, {"failure_reason", reason}});
  if (Error err = client.FailTaskWithContinuity(ctx, taskID, result.Comment, result.SessionID, result.WorkDir, reason,
                                                result.SessionContinuityState)) {
    logger.Error("report failed task failed", {{"error", err}});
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

void Claims::reportTaskResult(const Context& ctx, const std::string& taskID, const Logger& taskLog,
                              const TaskResult& result) {
  reportTaskResultWith(ctx, *deps_.client, taskID, taskLog, result);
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
    deps_.goAsync("code wiki upload " + shortID(task.ID), [upload, task] { upload(Context::Background(), task); });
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
