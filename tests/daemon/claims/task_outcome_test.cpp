// The reports of a finished task's outcome: which call, which retries, which fallback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/claims/claims.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/fake_daemon_api.h"
#include "support/temp_home.h"
#include "taskfailure/classify.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeClock;
using testsupport::FakeDaemonAPI;
using testsupport::Reply;
using testsupport::TempHome;

// Hands finished results straight to reportTaskResult, with no claim loop or runner, and checks
// the HTTP calls that come out. The result's status selects the complete, fail or cancel route,
// and the scripted replies then decide between a retry, a fallback and keeping the report in the
// outbox. Waits between attempts go to a fake clock, which records them, so the retry schedule is
// compared exactly and without real delay.
constexpr std::string_view kComplete = "POST /api/daemon/tasks/{task}/complete";
constexpr std::string_view kFail = "POST /api/daemon/tasks/{task}/fail";
constexpr std::string_view kCancel = "POST /api/daemon/tasks/{task}/cancel";

// Claims wired to a fake server and a real outbox under a temporary home. The members are
// initialised before the constructor body uses them and destroyed in reverse, so the claims go
// first, then the outbox, and only later the clock, server, log and home.
struct OutcomeFixture {
  OutcomeFixture() {
    ClaimsDeps deps;
    deps.cfg.ServerBaseURL = api.URL();
    deps.env = home.env;
    deps.clock = clock;
    deps.client = NewClient(api.URL());
    // Client, outbox and claims share one clock, so a wait in any of them would show up in the
    // same list of sleeps.
    deps.client->SetClock(clock);
    deps.logger = log.logger;
    // The fixture keeps its own reference, because deps is moved into the claims and the tests
    // still need to see what was kept.
    outbox = std::make_shared<ReportOutbox>(OutboxSettings{home.Join(".tavix/task-outbox"), deps.client, clock,
                                                           log.logger});
    deps.outbox = outbox;
    claims = std::make_unique<Claims>(std::move(deps));
  }
  bool Logged(std::string_view text) const {
    for (const std::string& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  TempHome home;
  CapturedLog log;
  FakeDaemonAPI api;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ReportOutbox> outbox;
  std::unique_ptr<Claims> claims;
};

TaskResult result(std::string status, std::string comment = "") {
  TaskResult r;
  r.Status = std::move(status);
  r.Comment = std::move(comment);
  return r;
}

TEST(TaskOutcome, CompletionSentWithItsMembers) {
  OutcomeFixture f;
  TaskResult r = result("completed", "all good");
  r.BranchName = "agent/x";
  r.SessionID = "s1";
  r.SessionContinuityState = "resumed";
  f.claims->reportTaskResult(Context::Background(), "t1", f.log.logger, r);
  ASSERT_EQ(f.api.Calls(kComplete).size(), 1u);
  // The whole body is compared, so a member the result left unset, such as the work directory,
  // must be absent rather than sent empty.
  EXPECT_EQ(f.api.Calls(kComplete)[0].Body(),
            (Json{{"output", "all good"}, {"branch_name", "agent/x"}, {"session_id", "s1"},
                  {"session_continuity_state", "resumed"}}));
  EXPECT_TRUE(f.api.Calls(kFail).empty());
}

TEST(TaskOutcome, CompletionThatOnlyFailsTransientlyLeavesTheTaskRunning) {
  OutcomeFixture f;
  // The single scripted reply answers each attempt, so the retries run out.
  f.api.Script(kComplete, Reply::Status(503, "unavailable"));
  f.claims->reportTaskResult(Context::Background(), "t1", f.log.logger, result("completed", "out"));
  EXPECT_EQ(f.api.Calls(kComplete).size(), 6u);
  EXPECT_TRUE(f.api.Calls(kFail).empty());
  // Six attempts have five waits between them, doubling from 4 s: 124 s in all on the fake clock.
  EXPECT_EQ(f.clock->Sleeps(), (std::vector<Duration>{4s, 8s, 16s, 32s, 64s}));
  EXPECT_TRUE(f.Logged("leaving task in running rather than falling back to fail"));
  // The completion outlives its retries: kept, it reaches the server once it answers.
  ASSERT_EQ(f.outbox->kept("t1").size(), 1u);
  EXPECT_EQ(f.outbox->kept("t1")[0].Kind, "complete");
  // The new script takes over from the 503, so the delivery below is the seventh call, at index 6.
  f.api.Script(kComplete, Reply::JSON(200, Json::object()));
  EXPECT_TRUE(f.outbox->deliverPending(Context::Background()));
  ASSERT_EQ(f.api.Calls(kComplete).size(), 7u);
  EXPECT_EQ(f.api.Calls(kComplete)[6].Body(), (Json{{"output", "out"}}));
  EXPECT_TRUE(f.api.Calls(kFail).empty());
}

TEST(TaskOutcome, CompletionTheServerRejectsFallsBackToAFailure) {
  OutcomeFixture f;
  // A 409 is a final answer, not a transient one: one attempt, no waits, then the fallback.
  f.api.Script(kComplete, Reply::Text(409, "already completed"));
  TaskResult r = result("completed", "out");
  r.WorkDir = "/w";
  f.claims->reportTaskResult(Context::Background(), "t1", f.log.logger, r);
  EXPECT_EQ(f.api.Calls(kComplete).size(), 1u);
  ASSERT_EQ(f.api.Calls(kFail).size(), 1u);
  const Json body = f.api.Calls(kFail)[0].Body();
  const std::string message = body["error"];
  EXPECT_EQ(message, "complete task failed: POST /api/daemon/tasks/t1/complete returned 409: already completed");
  // The reason is classified from the composed error message, not from the result's own comment,
  // which was \"out\".
  EXPECT_EQ(body["failure_reason"], taskfailure::Classify(message));
  EXPECT_EQ(body["work_dir"], "/w");
  EXPECT_TRUE(f.Logged("complete task rejected by server, falling back to fail"));
}

TEST(TaskOutcome, FailuresCarryTheirReason) {
  struct Case {
    const char* name;
    TaskResult result;
    std::string reason;
  };
  // A reason set by the run is passed on as it is; the other two cases have none, so theirs is
  // classified from the comment, even an empty one.
  TaskResult withReason = result("failed", "boom");
  withReason.FailureReason = "agent_error.agent_timeout";
  const std::string quota = "You exceeded your current quota, please check your plan";
  const std::vector<Case> cases = {
      {"blocked, reason from the comment", result("blocked", quota), taskfailure::Classify(quota)},
      {"timeout, reason from the comment", result("timeout", ""), taskfailure::Classify("")},
      {"failed with its own reason", withReason, "agent_error.agent_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so that exactly one fail call can be expected.
    OutcomeFixture f;
    f.claims->reportTaskResult(Context::Background(), "t1", f.log.logger, c.result);
    ASSERT_EQ(f.api.Calls(kFail).size(), 1u);
    EXPECT_EQ(f.api.Calls(kFail)[0].Body()["failure_reason"], c.reason);
    EXPECT_EQ(f.api.Calls(kFail)[0].Body()["error"], c.result.Comment);
    EXPECT_TRUE(f.api.Calls(kComplete).empty());
  }
}

TEST(TaskOutcome, FailureReportRetriesTransientErrors) {
  OutcomeFixture f;
  // Both 502 and 429 count as transient: two rejected attempts, two waits, and the third call is
  // accepted.
  f.api.Script(kFail, {Reply::Status(502), Reply::Status(429), Reply::JSON(200, Json::object())});
  f.claims->reportTaskResult(Context::Background(), "t1", f.log.logger, result("failed", "x"));
  EXPECT_EQ(f.api.Calls(kFail).size(), 3u);
  EXPECT_EQ(f.clock->Sleeps(), (std::vector<Duration>{4s, 8s}));
}

// A cancel report is retried like the other outcomes, and what its retries could not
// deliver stays kept for later.
TEST(TaskOutcome, CancelReportRetriesTransientErrorsAndKeepsWhatIsLeft) {
  {
    // First half: one 500, one wait of 4 s, then success, which must leave nothing in the outbox.
    // The block ends this fixture before the second one starts.
    OutcomeFixture f;
    f.api.Script(kCancel, {Reply::Status(500), Reply::JSON(200, Json::object())});
    f.claims->reportTaskResult(Context::Background(), "t1", f.log.logger, result("cancelled"));
    ASSERT_EQ(f.api.Calls(kCancel).size(), 2u);
    EXPECT_EQ(f.api.Calls(kCancel)[1].Body(), Json::object());
    EXPECT_EQ(f.clock->Sleeps(), (std::vector<Duration>{4s}));
    EXPECT_TRUE(f.outbox->empty());
    EXPECT_FALSE(f.Logged("cancel task from daemon failed"));
  }
  OutcomeFixture f;
  f.api.Script(kCancel, Reply::Status(500));
  f.claims->reportTaskResult(Context::Background(), "t1", f.log.logger, result("cancelled"));
  // The same limit as for a completion: six attempts, after which the report is kept.
  EXPECT_EQ(f.api.Calls(kCancel).size(), 6u);
  EXPECT_TRUE(f.Logged("cancel task from daemon failed"));
  ASSERT_EQ(f.outbox->kept("t1").size(), 1u);
  EXPECT_EQ(f.outbox->kept("t1")[0].Kind, "cancel");
}

}  // namespace
}  // namespace tavix::daemon
