/*
 * Runs a report again after a failure, with waits taken from a schedule. retryTransient attempts
 * first and waits afterwards, through a backoffWait that may end early;
 * reportRuntimeResultWithRetry waits before each attempt and is never cut short by other answers.
 * They also differ on rejections: 408 and 429 are retried by the first, but end the second like
 * any other 4xx status.
 */
#include "daemon/serverlink/retry.h"

#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {

Error retrySleep(Clock& clock, const Context& ctx, Duration d) { return clock.Sleep(ctx, d); }

Error backoffWait::wait(Clock& clock, const Context& ctx, Duration d) {
  // A wait taken in full allows the next one to be cut short again. With delays of 4, 8 and 16 s,
  // an answer 1 s into the first wait causes a retry at once; if that fails, the 8 s pass in full,
  // and the 16 s may be cut again.
  if (answers_ == nullptr || !promptAllowed_) {
    promptAllowed_ = true;
    return clock.Sleep(ctx, d);
  }
  auto [woken, release] = answers_->untilNextAnswer(ctx);
  Error err = clock.Sleep(woken, d);
  release();
  if (!err) return {};
  // `woken` ends for either reason, so only the caller's own context tells a cancellation from an
  // answer. If both happened, the cancellation wins.
  if (Error ctxErr = ctx.Err()) return ctxErr;
  promptAllowed_ = false;  // cut short by an answer elsewhere
  return {};
}

Error retryTransient(const Context& ctx, Clock& clock, const RetrySchedule& schedule,
                     const std::function<Error()>& attempt, ServerAnswers* answers) {
  backoffWait backoff(answers);
  Error last;
  for (std::size_t n = 0;; ++n) {
    if (Error ctxErr = ctx.Err()) return last ? last : ctxErr;
    last = attempt();
    // With delays of 500 ms and 2 s, n runs through 0, 1 and 2; at n == 2 the loop returns here,
    // before schedule[2] would be read past the end.
    if (!last || !isTransientError(last) || n == schedule.size()) return last;
    // The last request's error tells more than the cancellation that cut the wait.
    if (backoff.wait(clock, ctx, schedule[n])) return last;
  }
}

Error reportRuntimeResultWithRetry(const Context& ctx, Clock& clock, const Logger& logger,
                                   std::string_view kind, std::string_view runtimeID,
                                   std::string_view requestID, const std::function<Error()>& report) {
  Error last;
  // The first delay is zero, so the first report goes out without a pause, and four failures cost
  // 0 + 0.5 + 2 + 4 = 6.5 s of waiting.
  for (Duration wait : runtimeResultRetrySchedule) {
    if (Error waitErr = retrySleep(clock, ctx, wait)) return last ? last : waitErr;
    last = report();
    if (!last) return {};
    const requestError* re = As<requestError>(last);
    if (re != nullptr && re->StatusCode >= 400 && re->StatusCode <= 499) {
      logger.Warn("runtime async report rejected — not retrying",
                  {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID},
                   {"status", re->StatusCode}, {"error", last}});
      return last;
    }
  }
  return last;
}

}  // namespace tavix::daemon
