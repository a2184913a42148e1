// One attempt of an agent program for a task: start the backend, drain its message
// queue into numbered task messages posted to the server in batches, keep an activity
// clock, stop an agent that went silent, bound the wait for its final result.
//
//   std::atomic<std::int32_t> seq{0};
//   executeOutcome out = executeAndDrainWith(settings, ctx, backend, prompt, log,
//                                            observer, opts, taskID, seq);
//
// Workers of one attempt, all joined before executeAndDrainWith returns:
//  - the idle watchdog (ends when it fires or the agent context ends);
//  - the drain worker (ends when the drain context ends or the backend closes its
//    message queue) and its flusher, which posts one batch at a time while the worker
//    goes on reading the queue, so posting never holds up the backend;
//  - at most one session pin.
// The drain worker's buffers (pending text and thinking, the batch, the records kept
// after a failed post, the tool names by call id) are guarded by its own mutex; the
// activity clock, counters and flags shared with the backend's activity hook and the
// watchdog are atomics.
//
// No transcript message is lost to the drain itself: messages still queued when the
// drain context ends are taken before the last flush, a batch whose post fails is kept
// for the next flush (up to a byte limit; what the limit drops is logged with its exact
// count) and tried again with back-off, and the last batch is retried with back-off
// over a bounded window (a shorter one once the task is being stopped, so a daemon stop
// keeps its bound) before the outcome is returned; it is kept (keepLastBatch) before
// its first try, and what the window could not post stays kept for a later delivery. Text is cut into records of a bounded size and a post carries a
// bounded number of bytes, so a flood of output never makes a post that cannot finish
// within its deadline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "daemon/runner/startup_observer_hooks.h"
#include "daemon/serverlink/task_reports.h"

namespace tavix::daemon {

// The task's message sequence counter, shared by every attempt of a run, so numbering
// never restarts within a task.
using messageSeqCounter = std::atomic<std::int32_t>;

// What one attempt (or the retry loop around it) gives back. `err` is set only when
// the backend could not be started (or, for the retry loop, when its wait was cut
// short); the result's Status and Error say how every other ending went.
struct executeOutcome {
  agent::Result result;
  std::int32_t tools = 0;  // "tool-use" messages of the returned attempt
  Error err;
};

// Code-atlas executions run in activity-only mode: the server learns what kind of work
// goes on, but no assistant text, tool input or tool output leaves the machine. The
// task runner marks such a run's context; a repair run carries the repair mark too.
Context withCodeAtlasExecution(const Context& ctx, bool repair = false, std::string sourcePath = "");
bool isCodeAtlasExecution(const Context& ctx);
// The local source's path of a code-atlas run; "" for other sources and runs.
std::string codeAtlasSourcePath(const Context& ctx);
bool isCodeAtlasRepair(const Context& ctx);

// The throttled activity reporter of code-atlas runs, bound by the capability tasks.
class atlasActivityReporter {
 public:
  virtual ~atlasActivityReporter() = default;
  // Records the activity kind for the next send.
  virtual void observe(std::string_view kind) = 0;
  // Flushes the last activity and ends the reporter; called once, on every way out.
  virtual void stop() = 0;
};
using activitySendFunc = std::function<Error(const Context&, const TaskActivity&)>;
using atlasActivityReporterFactory =
    std::function<std::shared_ptr<atlasActivityReporter>(const Context&, activitySendFunc)>;

// How a drain posts one batch of a task's messages.
using taskMessagePoster = std::function<Error(const Context&, const std::vector<TaskMessageData>&)>;
// How a drain pins the session it learnt (session id, work directory, continuity state).
using taskSessionPinner = std::function<Error(const Context&, const std::string&, const std::string&,
                                              const std::string&)>;

// Keeps the last batch durable before its final flush: given its records, returns the
// function the flush calls once with what it could not post (empty: all went).
using lastBatchSettle = std::function<void(const std::vector<TaskMessageData>& left)>;
using lastBatchKeep = std::function<lastBatchSettle(const std::vector<TaskMessageData>& batch)>;

class ReportOutbox;
// The last batch kept in the task report outbox (outbox/) while it is posted, in
// reports of at most kDrainPostBytes; what the final flush could not post stays there
// for the outbox to deliver, the rest leaves. `box` outlives the drain.
lastBatchKeep keepLastBatchIn(ReportOutbox& box, const std::string& taskID);

inline constexpr Duration kDrainFlushInterval = std::chrono::milliseconds(500);
inline constexpr Duration kDrainPostTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kDrainRetainedBytes = std::size_t{4} << 20;
inline constexpr std::size_t kToolOutputLimit = 8192;
// The most content bytes one text, thinking or error record carries, and the longest
// JSON text of one tool input; longer text becomes several consecutive records, cut
// between characters, and a longer input is shortened (a tool's output is cut at
// kToolOutputLimit).
inline constexpr std::size_t kDrainRecordBytes = std::size_t{64} << 10;
// The most message bytes one post carries (a single larger record goes alone).
inline constexpr std::size_t kDrainPostBytes = std::size_t{1} << 20;
// How long the last batch is retried before its records are given up: while the task
// runs on, and once its context has ended (a server cancel or a daemon stop, whose wait
// for running tasks must also cover the completion report).
inline constexpr Duration kDrainFinalFlushWindow = std::chrono::seconds(30);
inline constexpr Duration kDrainFinalFlushStopWindow = std::chrono::seconds(10);

struct drainSettings {
  std::shared_ptr<Clock> clock;  // every wait of the attempt runs on it
  taskMessagePoster postMessages;  // empty: batches have nowhere to go
  taskSessionPinner pinSession;    // empty: sessions are not pinned
  lastBatchKeep keepLastBatch;     // empty: a last batch that cannot be posted is lost
  activitySendFunc sendActivity;   // empty: code-atlas activity is not reported
  atlasActivityReporterFactory atlasReporter;  // empty: no code-atlas reporter
  // The collected thinking text as posted, given the run's context and working
  // directory; empty: as collected.
  std::function<std::string(const Context&, const std::string& workDir, const std::string& text)> scrubThinking;
  Duration idleWatchdog{0};   // the daemon's window; zero or less turns it off
  Duration toolWatchdog{0};   // the window while tools run; zero or less: never then
  Duration codexSemanticInactivity{0};
  Duration flushInterval = kDrainFlushInterval;
  // What failed posts may keep for the next flush, counted in message bytes.
  std::size_t retainedBytes = kDrainRetainedBytes;
  std::size_t recordBytes = kDrainRecordBytes;
  std::size_t postBytes = kDrainPostBytes;
  Duration finalFlushWindow = kDrainFinalFlushWindow;
  Duration finalFlushStopWindow = kDrainFinalFlushStopWindow;
};

executeOutcome executeAndDrainWith(const drainSettings& settings, const Context& ctx, agent::Backend& backend,
                                   const std::string& prompt, const Logger& taskLog,
                                   startupObserverHooks* startupObs, agent::ExecOptions opts,
                                   const std::string& taskID, messageSeqCounter& msgSeq);

// "agent produced no new messages for <window> and message queue was empty;
// force-stopped by idle watchdog".
std::string idleWatchdogReason(Duration window);
// The watchdog's tick: 30 s from a 60 s window on, half the window below, the window
// itself when half of it is zero.
Duration idleWatchdogTick(Duration window);
// Whether the message shows the agent making progress.
bool agentMessageHasProgress(const agent::Message& m);

}  // namespace tavix::daemon
