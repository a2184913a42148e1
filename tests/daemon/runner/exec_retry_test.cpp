/*
 * Drives executeWithRetryLoop with scripted outcomes on a manual clock, then checks the
 * classifiers for result and error texts, and last runs a retry through the task runner itself. In
 * the loop tests a lambda takes the backend's place: it records what it was sent and returns the
 * next outcome, so a test can compare the prompts, the waits and the final result. A throttled
 * attempt leads to a progress call, a wait and another attempt, which either continues a session
 * or sends the task again. The runner test follows that path to the posted messages, with the call
 * blocked on another thread until the clock is advanced.
 */
#include "daemon/runner/exec_retry.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "daemon/scripted_backend.h"
#include "support/captured_log.h"
#include "support/manual_clock.h"
#include "task_runner_parts.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Completed;
using testing::Outcome;

// First wait 5 s, six retries, doubling: the waits are 5, 10, 20, 40, 80 and 160 s, and a seventh
// rate-limited attempt ends the loop.
const RateLimitConfig kDefaultRetries{5s, 6, 2.0};

// The second count is fixed at 1, so after summing it tells how many attempts were added up: seven
// attempts with input 10 give {70, 7, 0, 0}. Usage that r already holds for the same model is
// overwritten.
agent::Result withUsage(agent::Result r, std::int64_t input, std::int64_t durationMs = 0) {
  r.Usage["model-a"] = {input, 1, 0, 0};
  r.DurationMs = durationMs;
  return r;
}

// The retry loop over scripted attempts: each call takes the next outcome (the last one
// repeats) and is recorded with the prompt and resume settings it was given.
class RetryLoopTest : public ::testing::Test {
 protected:
  // Holds copies, since the prompt and options reach the attempt function as references and differ
  // from one attempt to the next.
  struct Attempt {
    std::string prompt;
    std::string resume;
    bool resumeExpected = false;
    std::string freshThreadPrompt;
  };

  // The script needs at least one outcome: with none, size() - 1 wraps round, the index stays 0
  // and at() throws. The recorded attempts, progress and sleeps pile up over several calls in one
  // test, so a table test clears attempts before each case.
  executeOutcome Run(std::vector<executeOutcome> script, agent::ExecOptions opts = {},
                     RateLimitConfig config = kDefaultRetries, Context ctx = Context::Background()) {
    // Lets the loop's waits pass without another thread to move the clock; the sleeps are still
    // recorded and still move Now().
    clock->AutoAdvance(true);
    retrySettings s;
    s.clock = clock;
    s.config = config;
    s.broadcastProgress = [this](const Context&, int attempt, int maxRetries, int waitSeconds) {
      progress.push_back({attempt, maxRetries, waitSeconds});
    };
    // Counts calls, not script entries: with a script of one, seven calls see 0 to 6 here and
    // min() turns each into index 0.
    std::size_t next = 0;
    return executeWithRetryLoop(
        s, ctx,
        [&](const Context&, const std::string& prompt, const agent::ExecOptions& o) {
          attempts.push_back({prompt, o.ResumeSessionID, o.ResumeExpected, o.FreshThreadPrompt});
          return script.at(std::min(next++, script.size() - 1));
        },
        "fix the bug", log.logger, opts, "task-0123456789");
  }

  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    for (const auto& a : attempts) out.push_back(a.prompt);
    return out;
  }
  std::vector<std::string> Resumes() const {
    std::vector<std::string> out;
    for (const auto& a : attempts) out.push_back(a.resume);
    return out;
  }

  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::vector<Attempt> attempts;
  std::vector<std::array<int, 3>> progress;
};

// An attempt that ended in an error instead of a result: the result stays empty, so it names no
// session and brings no usage.
executeOutcome startError(std::string text) { return {agent::Result{}, 0, NewError(std::move(text))}; }
// An attempt that did give a result, whatever its status; the empty error sets it apart from
// startError.
executeOutcome result(agent::Result r, std::int32_t tools = 0) { return {std::move(r), tools, {}}; }

TEST_F(RetryLoopTest, SevenRateLimitStartErrorsEndInTheMaxRetriesFailureAfter315Seconds) {
  const SysTime start = clock->Now();
  executeOutcome out = Run({startError("HTTP 429 Too Many Requests")});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "rate limit: max retries exceeded");
  EXPECT_EQ(out.result.Status, "failed");
  // The same text stands in err and in the result, in place of the 429 text the attempts failed
  // with.
  EXPECT_EQ(out.result.Error, "rate limit: max retries exceeded");
  EXPECT_EQ(out.result.SessionID, "");
  EXPECT_EQ(out.result.DurationMs, 0);
  EXPECT_TRUE(out.result.Usage.empty());
  EXPECT_EQ(attempts.size(), 7u);
  // One sleep fewer than attempts, because the seventh limit ends the loop without a wait: 5 + 10
  // + 20 + 40 + 80 + 160 = 315.
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 160s}));
  EXPECT_EQ(clock->Now() - start, 315s);
  EXPECT_EQ(progress, (std::vector<std::array<int, 3>>{
                          {1, 6, 5}, {2, 6, 10}, {3, 6, 20}, {4, 6, 40}, {5, 6, 80}, {6, 6, 160}}));
}

TEST_F(RetryLoopTest, ExhaustedResultsCarryTheLastSessionAndTheUsageOfEveryAttempt) {
  std::vector<executeOutcome> script;
  for (int i = 0; i < 6; ++i) script.push_back(result(withUsage(Outcome("rate_limited", "", "sess-1"), 10, 5)));
  // Throttled by its text and not by its status: a failed result that mentions 429 uses up the
  // retries as well.
  script.push_back(result(withUsage(Outcome("failed", "429 from provider", "sess-1"), 10, 77)));
  executeOutcome out = Run(script);
  EXPECT_EQ(out.result.Error, "rate limit: max retries exceeded");
  EXPECT_EQ(out.result.SessionID, "sess-1");
  // The duration is the last attempt's own, not the sum 6 * 5 + 77 = 107, whereas the tokens are
  // added up: 7 * 10 = 70.
  EXPECT_EQ(out.result.DurationMs, 77);
  EXPECT_EQ(out.result.Usage.at("model-a"), (agent::TokenUsage{70, 7, 0, 0}));
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"fix the bug", "continue", "continue", "continue", "continue",
                                                 "continue", "continue"}));
}

// "continue" goes only to a session that has seen the task's prompt.
TEST_F(RetryLoopTest, ContinueOnlyResumesASessionThatHoldsTheTask) {
  struct Case {
    const char* name;
    std::vector<executeOutcome> script;
    std::vector<std::string> prompts;
    std::vector<std::string> resumes;
  };
  // Throttled by status alone, with no error text; the argument is the session the attempt
  // reports.
  const auto limited = [](std::string session) { return result(Outcome("rate_limited", "", std::move(session))); };
  // In the third case the first attempt gives S the task, but the second asks for S and comes back
  // as T, which saw only "continue"; the third therefore sends the full prompt with no session. A
  // start error reports no session at all, so S is kept.
  for (const Case& c : std::vector<Case>{
           {"confirmed resume continues",
            {limited("S"), limited("S"), result(Completed("ok", "S"))},
            {"fix the bug", "continue", "continue"},
            {"", "S", "S"}},
           {"no session after a resume: start over",
            {limited("S"), limited(""), result(Completed("ok"))},
            {"fix the bug", "continue", "fix the bug"},
            {"", "S", ""}},
           {"fresh session instead of the resume: start over",
            {limited("S"), limited("T"), result(Completed("ok"))},
            {"fix the bug", "continue", "fix the bug"},
            {"", "S", ""}},
           {"a start error keeps the resume",
            {limited("S"), startError("rate limit reached"), result(Completed("ok"))},
            {"fix the bug", "continue", "continue"},
            {"", "S", "S"}},
           {"a first attempt without a session retries as it was",
            {limited(""), result(Completed("ok"))},
            {"fix the bug", "fix the bug"},
            {"", ""}},
       }) {
    attempts.clear();
    executeOutcome out = Run(c.script);
    EXPECT_EQ(out.result.Status, "completed") << c.name;
    EXPECT_EQ(Prompts(), c.prompts) << c.name;
    EXPECT_EQ(Resumes(), c.resumes) << c.name;
    for (const auto& a : attempts) {
      // The flag has to follow the session on each attempt: one left set after the loop falls back
      // to a new session would fail here.
      EXPECT_EQ(a.resumeExpected, !a.resume.empty()) << c.name;
      // A backend whose resume does not land gives a fresh session the task itself.
      EXPECT_EQ(a.freshThreadPrompt, a.prompt == "continue" ? "fix the bug" : "") << c.name;
    }
  }
}

TEST_F(RetryLoopTest, CallersResumeIsRestoredWhenTheThrottledSessionIsLost) {
  agent::ExecOptions opts;
  // The first attempt resumes this session with the full prompt, so it is what the loop must
  // return to once T is lost. Ending with an empty resume, as in the table above where the caller
  // gave none, would lose the caller's session.
  opts.ResumeSessionID = "prior";
  opts.ResumeExpected = true;
  Run({result(Outcome("rate_limited", "", "T")), result(Outcome("rate_limited", "", "U")), result(Completed("ok"))},
      opts);
  // T held the task's prompt (the first attempt sent it); U was a fresh session that
  // only saw "continue".
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"fix the bug", "continue", "fix the bug"}));
  EXPECT_EQ(Resumes(), (std::vector<std::string>{"prior", "T", "prior"}));
}

TEST_F(RetryLoopTest, UsageIsSummedOverEveryAttempt) {
  executeOutcome out = Run({result(withUsage(Outcome("rate_limited", "", "S"), 100)),
                            result(withUsage(Completed("done", "S"), 5), 3)});
  EXPECT_EQ(out.result.Output, "done");
  EXPECT_EQ(out.tools, 3);
  EXPECT_EQ(out.result.Usage.at("model-a"), (agent::TokenUsage{105, 2, 0, 0}));
}

TEST_F(RetryLoopTest, OutcomesThatEndTheLoopAtOnce) {
  struct Case {
    const char* name;
    executeOutcome first;
    agent::ExecOptions opts;
    std::string wantStatus;
    std::string wantError;
    bool wantErr;
  };
  // A Goal that is set, even a default-built one, is enough to rule out retries.
  agent::ExecOptions goal;
  goal.Goal = std::make_shared<agent::GoalExecution>();
  // A start error in a normal run becomes a failed result holding its text, while a goal run hands
  // the error back with the result untouched, hence the empty status and error in the last row.
  for (const Case& c : std::vector<Case>{
           {"completed mentioning a rate limit", result(Completed("hit the rate limit once")), {}, "completed", "",
            false},
           {"timeout mentioning 429", result(Outcome("timeout", "429 while waiting")), {}, "timeout",
            "429 while waiting", false},
           {"other start error", startError("agent program not found"), {}, "failed", "agent program not found", true},
           {"goal run is never retried", result(Outcome("rate_limited")), goal, "rate_limited", "", false},
           {"goal run start error", startError("too many requests"), goal, "", "", true},
       }) {
    attempts.clear();
    // The second outcome is there to be missed: a loop that tried again would show two attempts
    // and the status "completed".
    executeOutcome out = Run({c.first, result(Completed("second"))}, c.opts);
    EXPECT_EQ(attempts.size(), 1u) << c.name;
    EXPECT_EQ(out.result.Status, c.wantStatus) << c.name;
    EXPECT_EQ(out.result.Error, c.wantError) << c.name;
    EXPECT_EQ(static_cast<bool>(out.err), c.wantErr) << c.name;
  }
  // One check covers the whole table, since neither list is cleared between cases.
  EXPECT_TRUE(clock->Sleeps().empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(RetryLoopTest, NoRetriesConfiguredEndsAtTheFirstRateLimit) {
  // With zero retries the first limit is already one too many: the usual failure is built, session
  // included, without a wait.
  executeOutcome out = Run({result(Outcome("rate_limited", "", "S"))}, {}, RateLimitConfig{5s, 0, 2.0});
  EXPECT_EQ(out.result.Error, "rate limit: max retries exceeded");
  EXPECT_EQ(out.result.SessionID, "S");
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(clock->Sleeps().empty());
}

TEST_F(RetryLoopTest, CancelledWaitEndsTheCall) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the loop starts, so the wait has to notice the finished context although the
  // clock would let it pass at once.
  cancel();
  executeOutcome out = Run({result(Outcome("rate_limited"))}, {}, kDefaultRetries, ctx);
  EXPECT_EQ(out.result.Status, "failed");
  EXPECT_EQ(out.result.Error, "retry cancelled");
  // The cause stays recognisable in err, which tells a cancelled wait from retries that ran out.
  EXPECT_TRUE(Is(out.err, ErrCanceled));
}

TEST(RateLimitDetection, NumbersAndPhrases) {
  struct Case {
    const char* text;
    bool want;
  };
  // 429 has to stand as a number of its own: other characters may touch it, as in "error=429", but
  // digits may not, so 4290 and 14291 do not match. Phrases match in any letter case, and "rate"
  // and "limit" may be joined by a hyphen or nothing.
  for (const Case& c : std::vector<Case>{
           {"429", true},
           {"status 429: slow down", true},
           {"error=429", true},
           {"got 4290 tokens", false},
           {"id 14291", false},
           {"Too Many Requests", true},
           {"RATE-LIMIT hit", true},
           {"quota exceeded for project", true},
           {"ratelimit", true},
           {"connection refused", false},
           {"", false},
       }) {
    EXPECT_EQ(isRateLimitText(c.text), c.want) << c.text;
  }
  EXPECT_FALSE(isRateLimitError(Error{}));
  // The status is weighed before the text: rate_limited needs no text, failed needs one that
  // matches, and cancelled does not count even when its text would.
  EXPECT_TRUE(isRateLimitedResult(Outcome("rate_limited")));
  EXPECT_TRUE(isRateLimitedResult(Outcome("failed", "provider said 429")));
  EXPECT_FALSE(isRateLimitedResult(Outcome("failed")));
  EXPECT_FALSE(isRateLimitedResult(Outcome("cancelled", "rate limit")));
}

TEST(ResultClassifiers, Table) {
  const std::string marker = "I reached the iteration limit.";
  // Letter case and outer blanks make no difference to the match.
  EXPECT_EQ(classifyPoisonedOutput("  I REACHED THE ITERATION LIMIT.  "),
            (std::pair<std::string, bool>{"iteration_limit", true}));
  // The marker is 30 characters long, so 290 x's bring the output to 320, the longest that is
  // still classified, and 291 take it past the limit. A long answer that merely contains the
  // marker is thus left alone.
  EXPECT_EQ(classifyPoisonedOutput(marker + std::string(320 - marker.size(), 'x')).second, true);
  EXPECT_EQ(classifyPoisonedOutput(marker + std::string(321 - marker.size(), 'x')).second, false);
  EXPECT_EQ(classifyPoisonedOutput("Put your final update inside the content string").first,
            "agent_fallback_message");
  EXPECT_FALSE(classifyPoisonedOutput("").second);

  // The 400 and the error name are needed together; the next check drops the 400 and finds
  // nothing.
  EXPECT_EQ(classifyPoisonedError("400 invalid_request_error: bad"),
            (std::pair<std::string, bool>{"api_invalid_request", true}));
  EXPECT_FALSE(classifyPoisonedError("invalid_request_error").second);

  // The provider is compared without regard to case or outer blanks, but it does count: the same
  // kind of text under "claude" is not classified.
  EXPECT_EQ(classifyResumeUnsafeTimeout(" Codex ", "Codex semantic inactivity timeout after 10m").first,
            "codex_semantic_inactivity");
  EXPECT_TRUE(classifyResumeUnsafeTimeout("codex", "codex app-server no progress timeout").second);
  EXPECT_FALSE(classifyResumeUnsafeTimeout("claude", "codex semantic inactivity timeout").second);
}

// Through the task runner: the back-off runs on the runner's clock, the chat learns of
// the retry, and the second attempt resumes the session and continues the numbering.
class RunnerRetryTest : public ::testing::Test, protected runnertest::TaskRunnerParts {};

TEST_F(RunnerRetryTest, RetriesOnTheDaemonClockAndContinuesTheTranscript) {
  Config cfg = BaseConfig();
  cfg.RateLimitConfig = kDefaultRetries;
  Make(cfg);
  testing::ScriptedBackend backend;
  backend.Add([](testing::ScriptedRun& run) {
    run.Send(testing::Text("one"));
    run.Finish(withUsage(Outcome("rate_limited", "", "S"), 4));
  });
  backend.Add([](testing::ScriptedRun& run) {
    run.Send(testing::Text("two"));
    run.Finish(withUsage(Completed("done", "S"), 6));
  });
  // This counter and the backend must be declared before f: a future from std::async waits in its
  // destructor, so if a failed ASSERT returns early, the call ends before the objects it refers to
  // are gone.
  messageSeqCounter seq{0};
  auto f = std::async(std::launch::async, [&] {
    return runner->executeWithRetry(Context::Background(), &backend, "fix the bug", nullptr, nullptr, {}, "task-1",
                                    "w1", "chat-1", seq);
  });
  ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/chats/{chat}/tasks/{task}/retry-progress", 1));
  // The clock may move only once the runner sleeps on it. Advanced earlier, the 5 s wait would
  // start from the moved time with nothing left to end it, and f would not be ready within the 10
  // real seconds below.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(5s);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  executeOutcome out = f.get();
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.result.Usage.at("model-a").InputTokens, 10);

  auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].prompt, "continue");
  EXPECT_EQ(calls[1].opts.ResumeSessionID, "S");
  auto posts = api.Calls("POST /api/daemon/tasks/{task}/messages");
  ASSERT_EQ(posts.size(), 2u);
  // One counter runs through both attempts; starting again for the retry would give two messages
  // the same seq.
  EXPECT_EQ(posts[0].Body()["messages"][0]["seq"], 1);
  EXPECT_EQ(posts[1].Body()["messages"][0]["seq"], 2);
  auto progress = api.Calls("POST /api/daemon/chats/{chat}/tasks/{task}/retry-progress");
  // Index 0 is sure to exist, because WaitForCalls above has already seen this post.
  EXPECT_EQ(progress[0].Body(), Json::parse(R"({"workspace_id":"w1","chat_session_id":"chat-1","task_id":"task-1",
                                                 "retry_attempt":1,"max_retries":6,"wait_seconds":5})"));
}

TEST_F(RunnerRetryTest, NoBackendAndNonChatTasks) {
  Make();
  messageSeqCounter seq{0};
  executeOutcome out = runner->executeWithRetry(Context::Background(), nullptr, "p", nullptr, nullptr, {}, "task-1",
                                                "w1", "", seq);
  // A null backend is reported through both the result and err, like a run that failed.
  EXPECT_EQ(out.result.Error, "nil backend");
  ASSERT_TRUE(out.err);
  // The empty argument is the chat: with no chat there is nothing to post to, yet the retry is
  // still logged.
  runner->broadcastRetryProgress(Context::Background(), log.logger, "w1", "", 1, "task-1", 6, 5);
  EXPECT_TRUE(api.Calls("POST /api/daemon/chats/{chat}/tasks/{task}/retry-progress").empty());
  EXPECT_TRUE(LogHas("rate_limit_retry"));
}

}  // namespace
}  // namespace tavix::daemon
