// The outcome of a finished task: its reports, its GC record and the desktop
// notification.
#include <fmt/format.h>

#include "base/strings.h"
#include "daemon/claims/claims.h"
#include "daemon/runner/agent_env.h"
#include "daemon/runner/task_outcome.h"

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
