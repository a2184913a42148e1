// The outcome calls of a finished task and the records derived from it.
#include "daemon/runner/task_outcome.h"

#include <memory>
#include <mutex>

#include "daemon/prompts/prompt_context.h"
#include "daemon/serverlink/request_error.h"
#include "taskfailure/classify.h"

namespace tavix::daemon {

// Turns a finished task's result into server calls and derives small records from a task. A
// completion the server refuses becomes a failure report, and a failure that carries no reason
// gets one by classifying its text. The context builder lets such reports go on for a bounded time
// after the root context ends; its release function and the root's end-callback share one locked
// state, so they may run in either order.
std::string classifyFailure(std::string_view text) { return taskfailure::Classify(text); }

bool codeAtlasContext(const Task& task) {
  std::optional<Json> ctx = taskContextObject(task);
  if (!ctx) return false;
  const Json* capability = FindKey(*ctx, "capability");
  if (capability == nullptr || !capability->is_object()) return false;
  std::string key, runID;
  // A true return from ReadField means the read failed, so a capability lacking a usable key or
  // run id counts as no match rather than an error.
  if (ReadField(*capability, "key", key) || ReadField(*capability, "run_id", runID)) return false;
  return key == "code-atlas" && !runID.empty();
}

// Any status other than "completed" or "cancelled", for instance "blocked", falls through to the
// failure report at the end. Errors from the calls are only logged, so the caller learns nothing
// of them.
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
    // Classified from the refusal, not from the result's own comment or FailureReason, because the
    // run itself had succeeded.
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
  // A reason set by the run wins: "blocked" with "issue_context_unavailable" is sent unchanged,
  // and the comment is classified only when the reason is empty.
  const std::string reason = !result.FailureReason.empty() ? result.FailureReason : classifyFailure(result.Comment);
  logger.Info("task did not complete, reporting failure", {{"status", result.Status}, {"failure_reason", reason}});
  if (Error err = client.FailTaskWithContinuity(ctx, taskID, result.Comment, result.SessionID, result.WorkDir, reason,
                                                result.SessionContinuityState)) {
    logger.Error("report failed task failed", {{"error", err}});
  }
}

std::optional<execenv::GCMeta> deriveGCMeta(const Task& task) {
  execenv::GCMeta meta;
  // The first non-empty id decides the kind, so the order matters: a task with both a chat session
  // and an issue becomes "chat", and its IssueID is not recorded.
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
  // Empty until the root ends, since the timer is only started then.
  CancelFunc stopTimer;
  ContextRegistration timerDone;
  ContextRegistration rootDone;
  bool released = false;
};

}  // namespace

// The context hangs off Background, so the root's end does not cancel it directly but starts a
// timer of `bound`. With a bound of 5 s, a root ending at 60 s cancels the context at about 65 s;
// if the root never ends, only the release does.
std::pair<Context, CancelFunc> reportContext(const Context& root, Duration bound) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto state = std::make_shared<StopBound>();
  ContextRegistration rootDone = root.OnDone([state, bound, cancel = cancel] {
    auto [timer, stop] = WithTimeout(Context::Background(), bound);
    std::lock_guard lock(state->mu);
    // Release may have won the race while this callback was starting; nobody would then stop the
    // new timer, so it is stopped here.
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
      // Makes a second release do nothing; setting the flag under the lock also tells a late root
      // callback not to store its timer.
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

}  // namespace tavix::daemon
