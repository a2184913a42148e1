// How a finished task's outcome reaches the server, and what the worker derives from
// it locally: the garbage-collection record of its environment and the contexts its
// reports go out under. The worker (task_worker.cpp) and its reports
// (task_reporting.cpp) are the only callers, so the rules (which call, which retries,
// which fallback) can be read and tested in one place; the runner only hands back a
// TaskResult and never reports an outcome itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signals.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/outbox/report_outbox.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"

namespace tavix::daemon {

// The outcome calls for a result: complete (a completion the server rejects falls back
// to fail; one that only failed transiently leaves the task running), cancel, or fail
// with the result's reason or the classification of its comment, each through the
// outbox: kept before its first attempts (the terminal schedule) and, when they
// failed transiently, delivered by the outbox later. Failures are logged.
void reportTaskResultWith(const Context& ctx, ReportOutbox& outbox, std::string_view taskID, const Logger& logger,
                          const TaskResult& result);

// The garbage-collection record of a task's environment, by the first of chat session,
// autopilot run, issue, channel or quick-create prompt that the task has; none when it
// has none of them.
std::optional<execenv::GCMeta> deriveGCMeta(const Task& task);

// What a claim answer beyond the free slots becomes: the task is failed back to the
// server with this reason, so that it is not left claimed by a daemon that never runs
// it.
inline constexpr std::string_view kNoFreeSlotReason = "daemon_no_free_slot";
inline constexpr std::string_view kNoFreeSlotMessage =
    "daemon claimed more tasks than it has free slots; task handed back unstarted";

// The bound of the reports a worker sends once the daemon has begun to stop.
inline constexpr Duration kStopReportTimeout = std::chrono::seconds(10);

// The context of a worker's reports: `root` while it runs; once it ends, reports go on
// under a context of their own that ends `bound` later, so a stop loses no outcome.
// The returned cancel function releases it.
std::pair<Context, CancelFunc> reportContext(const Context& root, Duration bound = kStopReportTimeout);

// Whether the server's status of a task is one it ended it in.
inline bool serverEnded(const std::string& status) {
  return status == "cancelled" || status == "completed" || status == "failed";
}

// A signal channel is closed once it fired; it never carries a value.
inline bool fired(const std::shared_ptr<SignalChannel>& signal) { return signal && signal->Closed(); }

}  // namespace tavix::daemon
