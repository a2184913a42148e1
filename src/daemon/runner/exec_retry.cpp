/*
 * Repeats an agent attempt until its outcome is something other than a rate limit, the retries run
 * out or a wait is cut short, and sorts texts by fixed phrases. An outcome that carries an error
 * is judged by that error, any other by its status and error text, and both ways end in the same
 * text test. The prompt, options, last throttled result and usage sum live in locals of the loop,
 * so calls share no state here. The classifiers stand apart from the loop and give an empty reason
 * with false when nothing matches.
 */
#include "daemon/runner/exec_retry.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "agent/diagnostics.h"
#include "base/strings.h"
#include "daemon/runner/run_rules.h"

namespace tavix::daemon {
namespace {

// Phrases must be written in lower case, because they are searched for in a lower-cased copy of
// the text.
const std::vector<std::string_view> kRateLimitPhrases = {"rate limit",        "rate-limit",     "ratelimit",
                                                         "too many requests", "quota exceeded", "quota-exceeded"};

struct poisonedMarker {
  std::string_view Substring;
  std::string_view Reason;
};
// Substrings are in lower case for the same reason; the first entry that matches gives the reason.
const std::vector<poisonedMarker> poisonedMarkers = {
    {"i reached the iteration limit", "iteration_limit"},
    {"put your final update inside the content string", "agent_fallback_message"},
};

// Counted in bytes after trimming, so a long answer that merely quotes a marker is not classified.
constexpr std::size_t kPoisonedOutputMaxBytes = 320;

// The number 429 with no digit on either side.
bool hasStandalone429(std::string_view s) {
  // A rejected hit does not end the search: in "14290 429" the hit at 1 has digits around it, and
  // the one at 6 is accepted.
  for (std::size_t at = s.find("429"); at != std::string_view::npos; at = s.find("429", at + 1)) {
    const bool before = at > 0 && IsASCIIDigit(s[at - 1]);
    const bool after = at + 3 < s.size() && IsASCIIDigit(s[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

executeOutcome failedOutcome(std::string message, Error err) {
  executeOutcome out;
  out.result.Status = "failed";
  out.result.Error = std::move(message);
  out.err = std::move(err);
  return out;
}

}  // namespace

Duration rateLimitBackoff(const RateLimitConfig& config, int n) {
  // The exponent n - 1 makes the first retry wait exactly InitialDelay; with 5 s and a factor of
  // 2, n = 3 gives 5 × 2² = 20 s.
  const double ns = static_cast<double>(config.InitialDelay.count()) * std::pow(config.BackoffFactor, n - 1);
  return Duration(static_cast<std::int64_t>(ns));
}

bool isRateLimitText(std::string_view text) {
  const std::string lower = ToLower(text);
  if (hasStandalone429(lower)) return true;
  for (std::string_view phrase : kRateLimitPhrases) {
    if (contains(lower, phrase)) return true;
  }
  return false;
}

bool isRateLimitError(const Error& err) { return err && isRateLimitText(err.Message()); }

bool isRateLimitedResult(const agent::Result& r) {
  if (r.Status == "rate_limited") return true;
  // The status is tested first, so a completed run whose text mentions 429 is not retried.
  return r.Status == "failed" && !r.Error.empty() && isRateLimitText(r.Error);
}

std::map<std::string, agent::TokenUsage> mergeUsage(std::map<std::string, agent::TokenUsage> a,
                                                    const std::map<std::string, agent::TokenUsage>& b) {
  // A model missing from the first map gets a fresh entry here, to which its usage is then added.
  for (const auto& [model, u] : b) a[model].Add(u);
  return a;
}

std::pair<std::string, bool> classifyPoisonedOutput(std::string_view output) {
  const std::string trimmed = TrimSpace(output);
  if (trimmed.empty() || trimmed.size() > kPoisonedOutputMaxBytes) return {"", false};
  const std::string lower = ToLower(trimmed);
  for (const auto& m : poisonedMarkers) {
    if (contains(lower, m.Substring)) return {std::string(m.Reason), true};
  }
  return {"", false};
}

std::pair<std::string, bool> classifyPoisonedError(std::string_view message) {
  if (message.empty()) return {"", false};
  const std::string lower = ToLower(message);
  if (contains(lower, "invalid_request_error") && contains(lower, "400")) return {"api_invalid_request", true};
  return {"", false};
}

std::pair<std::string, bool> classifyResumeUnsafeTimeout(std::string_view provider, std::string_view message) {
  if (ToLower(TrimSpace(provider)) != "codex" || message.empty()) return {"", false};
  const std::string lower = ToLower(message);
  if (contains(lower, "codex semantic inactivity timeout") || contains(lower, "codex app-server no progress timeout")) {
    return {"codex_semantic_inactivity", true};
  }
  return {"", false};
}

executeOutcome executeWithRetryLoop(const retrySettings& settings, const Context& ctx,
                                    const executeAttemptFunc& attempt, const std::string& prompt,
                                    const Logger& taskLog, const agent::ExecOptions& opts, const std::string& taskID) {
  const std::string shortTask = shortID(taskID);
  const bool atlas = isCodeAtlasExecution(ctx);
  const auto maxRetries = settings.config.MaxRetries;
  agent::ExecOptions current = opts;
  std::string currentPrompt = prompt;
  agent::Result lastRateLimited;
  std::map<std::string, agent::TokenUsage> usage;

  for (int n = 0;; ++n) {
    // Attempt 0 is not a retry, so MaxRetries = 5 allows six attempts and the loop gives up at n =
    // 6.
    if (n > maxRetries) {
      executeOutcome out = failedOutcome(std::string(kRateLimitMaxRetries), NewError(std::string(kRateLimitMaxRetries)));
      // The failure still names the last throttled session; the duration is that of its attempt
      // alone, not a sum.
      if (!lastRateLimited.SessionID.empty()) {
        out.result.SessionID = lastRateLimited.SessionID;
        out.result.DurationMs = lastRateLimited.DurationMs;
      }
      out.result.Usage = std::move(usage);
      return out;
    }
    if (n >= 1) {
      const Duration wait = rateLimitBackoff(settings.config, n);
      // Cut to whole seconds for the log and the progress call only: a wait of 2.5 s is shown as 2
      // but slept in full.
      const int waitSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      taskLog.Info("rate_limit_retry_wait", {{"task_id", shortTask},
                                             {"attempt", n},
                                             {"wait_seconds", waitSeconds},
                                             {"max_retries", maxRetries}});
      if (settings.broadcastProgress) settings.broadcastProgress(ctx, n, static_cast<int>(maxRetries), waitSeconds);
      // An error from the sleep ends the loop without another attempt, keeping the usage gathered
      // so far.
      if (Error err = settings.clock->Sleep(ctx, wait)) {
        executeOutcome out = failedOutcome("retry cancelled", err);
        out.result.Usage = std::move(usage);
        return out;
      }
    }

    executeOutcome got = attempt(ctx, currentPrompt, current);
    // Must come before the rate-limit checks, so that a goal outcome goes back untouched, even a
    // throttled one.
    if (opts.Goal) return got;

    if (got.err && isRateLimitError(got.err)) {
      // For an atlas execution the error text is kept out of the log.
      if (atlas) {
        taskLog.Warn("rate_limit_detected", {{"task_id", shortTask}, {"attempt", n}});
      } else {
        taskLog.Warn("rate_limit_detected", {{"task_id", shortTask}, {"attempt", n}, {"error", got.err}});
      }
      continue;  // nothing ran, so the resume settings stand as they were
    }
    if (got.err) {
      if (atlas) {
        taskLog.Error("agent_execution_failed", {{"task_id", shortTask}});
      } else {
        taskLog.Error("agent_execution_failed", {{"task_id", shortTask}, {"error", got.err}});
      }
      executeOutcome out = failedOutcome(got.err.Message(), got.err);
      out.result.Usage = std::move(usage);
      return out;
    }

    // Added before the status is looked at, so throttled results count too: 100 tokens and then 40
    // are returned as 140.
    usage = mergeUsage(std::move(usage), got.result.Usage);
    if (!isRateLimitedResult(got.result)) {
      taskLog.Info(got.result.Status == "completed" ? "agent_execution_success" : "agent_execution_finished",
                   {{"task_id", shortTask}, {"attempt", n}, {"tools", got.tools}, {"status", got.result.Status}});
      got.result.Usage = std::move(usage);
      return got;
    }

    // This refers into got.result, so the move into lastRateLimited has to stay the last step of
    // the round.
    const std::string& session = got.result.SessionID;
    taskLog.Warn("rate_limit_detected", {{"task_id", shortTask},
                                         {"attempt", n},
                                         {"status", got.result.Status},
                                         {"resume_session", !session.empty()}});
    // The session carries the task on only when it has seen the task's prompt.
    const bool sessionHoldsPrompt =
        !session.empty() && (currentPrompt == prompt || session == current.ResumeSessionID);
    // Say the first attempt sent the prompt and was throttled in S1: the next resumes S1 with
    // "continue". If that one reports a new session S2, neither condition holds, and the round
    // after starts over with the full prompt.
    if (sessionHoldsPrompt) {
      current.ResumeSessionID = session;
      current.ResumeExpected = true;
      currentPrompt = std::string(kContinuePrompt);
      current.FreshThreadPrompt = prompt;
    } else {
      // All three options are put back, since an earlier round may have pointed them at a
      // throttled session.
      current.ResumeSessionID = opts.ResumeSessionID;
      current.ResumeExpected = opts.ResumeExpected;
      currentPrompt = prompt;
      current.FreshThreadPrompt = opts.FreshThreadPrompt;
    }
    lastRateLimited = std::move(got.result);
  }
}

}  // namespace tavix::daemon
