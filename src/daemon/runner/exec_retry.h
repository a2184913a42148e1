// The rate-limit retry around one agent execution, and the classifiers the task runner
// applies to the final result.
//
// A rate-limited attempt (a start error or a result that says so) is retried after
// InitialDelay × BackoffFactor^(n−1) for retry n, up to MaxRetries retries; the
// defaults wait 5, 10, 20, 40, 80 and 160 s. Only the end of the task's context cuts a
// wait short. A goal execution is never retried here.
//
// The next attempt resumes the throttled session with the single prompt "continue"
// only when the throttled result names a session that holds the task's prompt: the
// one the attempt was asked to resume, or the one started by an attempt that was
// sent the task's prompt. Otherwise (no session, or a fresh session that only ever
// saw "continue") the next attempt is made like the first: the caller's resume
// settings and the task's prompt. Token usage is summed over every attempt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/runner/exec_drain.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

inline constexpr std::string_view kRateLimitMaxRetries = "rate limit: max retries exceeded";
inline constexpr std::string_view kContinuePrompt = "continue";

// One attempt with this prompt and these options.
using executeAttemptFunc =
    std::function<executeOutcome(const Context& ctx, const std::string& prompt, const agent::ExecOptions& opts)>;
// Tells the task's chat that retry `attempt` follows after `waitSeconds`.
using retryProgressFunc = std::function<void(const Context& ctx, int attempt, int maxRetries, int waitSeconds)>;

struct retrySettings {
  std::shared_ptr<Clock> clock;  // the back-off waits run on it
  RateLimitConfig config;
  retryProgressFunc broadcastProgress;  // empty: nobody is told
};

// The retry loop over `attempt`; the caller has checked that there is a backend.
executeOutcome executeWithRetryLoop(const retrySettings& settings, const Context& ctx,
                                    const executeAttemptFunc& attempt, const std::string& prompt,
                                    const Logger& taskLog, const agent::ExecOptions& opts, const std::string& taskID);

// The wait before retry n (n from 1), cut to whole nanoseconds.
Duration rateLimitBackoff(const RateLimitConfig& config, int n);

// Whether the text names a rate limit: 429 standing alone (not inside a longer
// number) or one of the rate-limit phrases, in any letter case.
bool isRateLimitText(std::string_view text);
bool isRateLimitError(const Error& err);
// "rate_limited", or "failed" with a rate-limit text; no other status counts.
bool isRateLimitedResult(const agent::Result& r);

// The per-model sum of two usage maps.
std::map<std::string, agent::TokenUsage> mergeUsage(std::map<std::string, agent::TokenUsage> a,
                                                    const std::map<std::string, agent::TokenUsage>& b);

// The classifiers of a finished run: a reason and whether it applies.
std::pair<std::string, bool> classifyPoisonedOutput(std::string_view output);
std::pair<std::string, bool> classifyPoisonedError(std::string_view message);
std::pair<std::string, bool> classifyResumeUnsafeTimeout(std::string_view provider, std::string_view message);

}  // namespace tavix::daemon
