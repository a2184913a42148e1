// The daemon's task execution members: the drain and the retry loop bound to the
// daemon's clock, REST client and settings.
#include "daemon/runner/task_runner.h"
#include "daemon/runner/exec_retry.h"
#include "daemon/runner/run_rules.h"

namespace tavix::daemon {
namespace {

// Records of at most kDrainPostBytes of JSON per kept report, so a delivery from the
// outbox never makes a post larger than the drain's own.
std::vector<std::vector<TaskMessageData>> postSizedRuns(const std::vector<TaskMessageData>& records) {
  // Fills runs greedily in the given order. With a limit of 100, records of 60, 30 and 20 bytes
  // give {60, 30} and {20}. A record larger than the limit gets a run of its own, and no records
  // give no runs.
  std::vector<std::vector<TaskMessageData>> runs;
  std::size_t bytes = 0;
  for (const TaskMessageData& r : records) {
    const std::size_t rb = MarshalGo(OrderedJson(r)).size();
    if (runs.empty() || (!runs.back().empty() && bytes + rb > kDrainPostBytes)) {
      runs.emplace_back();
      bytes = 0;
    }
    runs.back().push_back(r);
    bytes += rb;
  }
  return runs;
}

}  // namespace

// Works in two steps: the returned function keeps a batch in the outbox and hands back a settle
// function, which swaps the kept reports for whatever is still left. Both hold the outbox by
// reference, so it must outlive them.
lastBatchKeep keepLastBatchIn(ReportOutbox& box, const std::string& taskID) {
  return [&box, taskID](const std::vector<TaskMessageData>& batch) -> lastBatchSettle {
    // Shared, so that copies of the settle function refer to the same report ids.
    auto ids = std::make_shared<std::vector<std::uint64_t>>();
    for (const auto& run : postSizedRuns(batch)) ids->push_back(box.keep(taskID, messagesReport(run)));
    return [&box, taskID, ids](const std::vector<TaskMessageData>& left) {
      // All of the batch's reports go, even if only part of it was delivered; the rest is split
      // and kept again under new ids. An empty rest leaves nothing behind.
      for (std::uint64_t id : *ids) box.drop(taskID, id);
      for (const auto& run : postSizedRuns(left)) box.keep(taskID, messagesReport(run));
    };
  };
}

// Read each time a drain is set up, so a new factory affects only later executions.
void TaskRunner::setAtlasActivityReporterFactory(atlasActivityReporterFactory factory) {
  atlasActivityReporter_ = std::move(factory);
}

void TaskRunner::setThinkingScrubber(
    std::function<std::string(const Context&, const std::string&, const std::string&)> scrub) {
  thinkingScrubber_ = std::move(scrub);
}

// Collects this runner's clock, client calls, hooks and time limits into the drain's settings,
// then hands over to executeAndDrainWith. Without a client the three server callbacks stay unset.
executeOutcome TaskRunner::executeAndDrain(const Context& ctx, agent::Backend& backend, const std::string& prompt,
                                       const Logger& taskLog, startupObserverHooks* startupObs,
                                       agent::ExecOptions opts, const std::string& taskID,
                                       messageSeqCounter& msgSeq) {
  drainSettings s;
  s.clock = clock_;
  if (client_) {
    // The callbacks copy this pointer and so keep the client alive themselves. The launch table is
    // a plain pointer into this runner, which must outlive them.
    std::shared_ptr<Client> client = client_;
    // The run's launch reports reach the server before anything the agent did.
    LaunchReportsTable* launch = &launchReports_;
    s.postMessages = [client, taskID, launch](const Context& c, const std::vector<TaskMessageData>& batch) {
      launch->WaitFor(taskID);
      return client->ReportTaskMessages(c, taskID, batch);
    };
    // Pinning and activity wait for the launch reports too, since either may be called before the
    // first message batch.
    s.pinSession = [client, taskID, launch](const Context& c, const std::string& sessionID,
                                            const std::string& workDir, const std::string& state) {
      launch->WaitFor(taskID);
      return client->PinTaskSessionWithContinuity(c, taskID, sessionID, workDir, state);
    };
    s.sendActivity = [client, taskID, launch](const Context& c, const TaskActivity& activity) {
      launch->WaitFor(taskID);
      return client->ReportActivity(c, taskID, activity);
    };
  }
  // The outbox is optional; without one no last batch is kept.
  if (deps_.outbox != nullptr) s.keepLastBatch = keepLastBatchIn(*deps_.outbox, taskID);
  s.atlasReporter = atlasActivityReporter_;
  s.scrubThinking = thinkingScrubber_;
  s.idleWatchdog = cfg_.AgentIdleWatchdog;
  s.toolWatchdog = cfg_.AgentToolWatchdog;
  s.codexSemanticInactivity = cfg_.CodexSemanticInactivityTimeout;
  return executeAndDrainWith(s, ctx, backend, prompt, taskLog, startupObs, std::move(opts), taskID, msgSeq);
}

// Runs the retry loop with executeAndDrain as its single attempt.
executeOutcome TaskRunner::executeWithRetry(const Context& ctx, agent::Backend* backend, const std::string& prompt,
                                        const Logger* taskLog, startupObserverHooks* startupObs,
                                        const agent::ExecOptions& opts, const std::string& taskID,
                                        const std::string& workspaceID, const std::string& chatSessionID,
                                        messageSeqCounter& msgSeq) {
  // Reported both in the result and as an error, so a caller that looks at either one sees the
  // failure.
  if (backend == nullptr) {
    executeOutcome out;
    out.result.Status = "failed";
    out.result.Error = "nil backend";
    out.err = NewError("nil backend");
    return out;
  }
  const Logger& log = taskLog ? *taskLog : logger_;
  retrySettings s;
  s.clock = clock_;
  s.config = cfg_.RateLimitConfig;
  // Captures by reference, as does the attempt below: both are valid only while this call runs.
  s.broadcastProgress = [&](const Context& c, int attempt, int maxRetries, int waitSeconds) {
    broadcastRetryProgress(c, log, workspaceID, chatSessionID, attempt, taskID, maxRetries, waitSeconds);
  };
  return executeWithRetryLoop(
      s, ctx,
      [&](const Context& c, const std::string& p, const agent::ExecOptions& o) {
        // The loop supplies the context, prompt and options, so these may differ between attempts.
        // The message counter is the caller's own, so numbering runs on across attempts instead of
        // starting over.
        return executeAndDrain(c, *backend, p, log, startupObs, o, taskID, msgSeq);
      },
      prompt, log, opts, taskID);
}

void TaskRunner::broadcastRetryProgress(const Context& ctx, const Logger& taskLog, const std::string& workspaceID,
                                    const std::string& chatSessionID, int attempt, const std::string& taskID,
                                    int maxRetries, int waitSeconds) {
  // Logged before the checks below, so a retry shows in the log even when there is no chat to
  // tell.
  taskLog.Info("rate_limit_retry", {{"task_id", shortID(taskID)},
                                    {"attempt", attempt},
                                    {"wait_seconds", waitSeconds},
                                    {"max_retries", maxRetries}});
  // The server report needs a client and all three ids; a task without a chat session stops here.
  if (!client_ || workspaceID.empty() || chatSessionID.empty() || taskID.empty()) return;
  if (Error err =
          client_->ReportChatRetryProgress(ctx, workspaceID, chatSessionID, taskID, attempt, maxRetries, waitSeconds)) {
    // A failed report is only logged and not returned, so it cannot fail the task's retry.
    taskLog.Debug("report chat retry progress failed", {{"error", err}});
  }
}

}  // namespace tavix::daemon
