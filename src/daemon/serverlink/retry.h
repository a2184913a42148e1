// Retry schedules of the daemon's reports and the loops that follow them. Every wait
// goes through a Clock, so a fake clock runs a whole schedule at once.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/serverlink/server_answers.h"

namespace tavix::daemon {

// Delays between attempts; a schedule of n delays makes at most n+1 attempts.
using RetrySchedule = std::vector<Duration>;

// Completion and failure reports: six attempts, 124 s of waiting at most.
inline const RetrySchedule defaultTerminalRetrySchedule = {
    std::chrono::seconds(4), std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(32),
    std::chrono::seconds(64)};
// Skill-bundle resolution.
inline const RetrySchedule skillBundleResolveRetrySchedule = {std::chrono::milliseconds(500),
                                                              std::chrono::seconds(2)};
// Results of the jobs from heartbeat replies: the wait before each of four attempts.
inline const RetrySchedule runtimeResultRetrySchedule = {
    Duration::zero(), std::chrono::milliseconds(500), std::chrono::seconds(2), std::chrono::seconds(4)};

// The wait between attempts: empty after the delay, the context's error when it ended.
Error retrySleep(Clock& clock, const Context& ctx, Duration d);

// A back-off wait that a successful answer elsewhere cuts short (`answers`, none: it
// is never cut short). A report that failed again right after such a prompt retry
// waits its next delay out in full, so a route that keeps failing while others work
// is not tried at the pace of the others' traffic. One per report's retries.
class backoffWait {
 public:
  explicit backoffWait(ServerAnswers* answers) : answers_(answers) {}
  // Waits `d`: empty when it passed or a successful answer ended it early, the
  // context's error when the context ended.
  Error wait(Clock& clock, const Context& ctx, Duration d);

 private:
  ServerAnswers* const answers_;
  bool promptAllowed_ = true;
};

// Runs `attempt` until it succeeds, fails with an error that is not transient
// (isTransientError), or the schedule is used up; waits the schedule's delays in
// between. An ended context stops it with the last attempt's error, or with the
// context's error when nothing was tried yet. With `answers`, a wait ends early once
// another request got a successful answer (backoffWait).
Error retryTransient(const Context& ctx, Clock& clock, const RetrySchedule& schedule,
                     const std::function<Error()>& attempt, ServerAnswers* answers = nullptr);

// The retry of a job result report: up to four calls of `report` after the waits of
// runtimeResultRetrySchedule. Stops at the first success, at a rejection (a status
// from 400 to 499, logged "runtime async report rejected — not retrying"), when the
// context ends during a wait, or after the fourth failure. Returns the last call's
// error (the context's when no call was made); empty on success.
Error reportRuntimeResultWithRetry(const Context& ctx, Clock& clock, const Logger& logger,
                                   std::string_view kind, std::string_view runtimeID,
                                   std::string_view requestID, const std::function<Error()>& report);

}  // namespace tavix::daemon
