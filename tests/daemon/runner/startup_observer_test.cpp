/*
 * Checks how marks and backend stage reports from one agent run become a list of timed startup
 * observations, and how the runner posts that list. Tests drive a manual clock, so durations are
 * exact differences between marks. Building the payload turns raw moments into stages, and an
 * execution result fills in the ones still waiting for output. The posting tests use a fake server
 * and wait for background reports before looking at what arrived.
 */
#include "daemon/runner/startup_observer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "task_runner_parts.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// The stages of a payload as "stage=result/class duration".
std::vector<std::string> lines(const StartupObservationsPayload& p) {
  std::vector<std::string> out;
  for (const StartupObservationData& o : p.Observations) {
    std::string l = o.Stage + "=" + o.Result;
    // Optional parts are added just when set, so an expected line also proves that the fields it
    // omits are empty.
    if (!o.ErrorClass.empty()) l += "/" + o.ErrorClass;
    l += " " + std::to_string(static_cast<int>(o.DurationSecs * 1000)) + "ms";
    if (!o.OutputKind.empty()) l += " " + o.OutputKind;
    if (!o.SessionMode.empty()) l += " session=" + o.SessionMode;
    if (!o.ProcessMode.empty()) l += " process=" + o.ProcessMode;
    out.push_back(l);
  }
  return out;
}

class ObserverTest : public ::testing::Test {
 public:
  std::shared_ptr<startupObserver> Make(const std::string& provider = "codex") {
    // The observer reads the fixture's clock through this, so it must not outlive the test. Time
    // moves for it when a test calls Advance.
    return newStartupObserver(provider, "local", [this] { return clock.Now(); });
  }
  // A stage the backend reports, from `begin` to `end` ms after now.
  void Stage(startupObserver& o, const std::string& name, int beginMs, int endMs,
             std::map<std::string, std::string> attrs = {}) {
    const SysTime now = clock.Now();
    // A negative endMs passes a default time, which stands for a stage whose end is not known.
    // Both ends are offsets from a single clock reading.
    o.StageCallback()(name, now + std::chrono::milliseconds(beginMs),
                      endMs < 0 ? SysTime{} : now + std::chrono::milliseconds(endMs), attrs);
  }
  testsupport::ManualClock clock;
};

TEST_F(ObserverTest, CodexRunWithFirstOutputGivesEveryStage) {
  auto o = Make();
  // The claim starts the timeline at 0. The work directory is ready at 200 ms and the task starts
  // at 300 ms, hence the 300 ms claim-to-start stage.
  o->SetClaimAt(clock.Now());
  o->MarkWorkdirStart();
  clock.Advance(200ms);
  o->MarkWorkdirDone();
  clock.Advance(100ms);
  o->MarkTaskStart("success", "");
  o->MarkExecuteStart();
  // These times lie ahead of the clock, which still stands at the start of execution. The observer
  // takes the backend's times as given.
  Stage(*o, "provider_process_start", 0, 50, {{"process_mode", "cold_start"}});
  Stage(*o, "app_server_initialize", 50, 80);
  Stage(*o, "thread_resume_or_start", 80, 120, {{"session_mode", "new"}});
  // turn_send gets no line of its own; its beginning is where the turn stages are measured from.
  // The first output comes 1000 ms after execution starts, so the turn took 1000 - 120 = 880 ms.
  Stage(*o, "turn_send", 120, -1);
  clock.Advance(1s);
  EXPECT_TRUE(o->MarkFirstAssistantOutput());
  clock.Advance(1s);
  EXPECT_FALSE(o->MarkFirstAssistantOutput()) << "only the first output counts";
  // With output already recorded, this result leaves the finished stages as they are, and the
  // extra second is not added to them.
  o->MarkExecutionResult("completed", "unknown");

  StartupObservationsPayload p = o->Build();
  EXPECT_EQ(p.Provider, "codex");
  EXPECT_EQ(p.RuntimeMode, "local");
  EXPECT_EQ(p.SessionMode, "new");
  EXPECT_EQ(o->SessionMode(), "new");
  // The order is fixed by the payload, not by time: the claim stage is last although it ended
  // before the process started. A missing delta carries a duration of -1 second, printed as
  // -1000ms.
  EXPECT_EQ(lines(p), (std::vector<std::string>{
                          "workdir_prepare_or_reuse=success 200ms",
                          "provider_process_start=success 50ms process=cold_start",
                          "app_server_initialize=success 30ms",
                          "thread_resume_or_start=success 40ms session=new",
                          "turn_to_first_assistant_output=success 880ms assistant_output",
                          "turn_to_first_provider_delta=missing_observation -1000ms",
                          "local_start_to_first_assistant_output=success 1000ms",
                          "daemon_claim_to_task_start=success 300ms",
                      }));
}

TEST_F(ObserverTest, OutcomesWithoutOutput) {
  struct Case {
    const char* name;
    std::function<void(ObserverTest&, startupObserver&)> run;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"preparation failed",
       [](ObserverTest& t, startupObserver& o) {
         o.SetClaimAt(t.clock.Now());
         o.MarkWorkdirStart();
         t.clock.Advance(50ms);
         // Execution never starts here, so the output stages are left out altogether instead of
         // being reported as missing.
         o.MarkWorkdirFailed("invalid_state");
       },
       {"workdir_prepare_or_reuse=error/invalid_state 50ms"}},
      {"codex completes silently",
       [](ObserverTest& t, startupObserver& o) {
         o.MarkExecuteStart();
         // The turn was sent but nothing came back, so the stages run until the execution result
         // at 2000 ms and take their error class from it.
         t.Stage(o, "turn_send", 0, -1);
         t.clock.Advance(2s);
         o.MarkExecutionResult("completed", "unknown");
       },
       {"turn_to_first_assistant_output=missing_observation/unknown 2000ms assistant_output",
        "turn_to_first_provider_delta=missing_observation -1000ms",
        "local_start_to_first_assistant_output=missing_observation/unknown 2000ms"}},
      {"cancelled before output",
       [](ObserverTest& t, startupObserver& o) {
         o.MarkExecuteStart();
         t.clock.Advance(1s);
         // The status comes in as "canceled" and is reported as "cancelled". No turn was sent, so
         // just the local stage appears.
         o.MarkExecutionResult("canceled", "unknown");
       },
       {"local_start_to_first_assistant_output=cancelled/unknown 1000ms"}},
      {"turn send failed stays as reported",
       [](ObserverTest& t, startupObserver& o) {
         o.MarkExecuteStart();
         // The first reported cause wins: the later "crash" does not replace "network". The
         // duration still runs to the end of execution, 1000 ms, not to the failed send at 300 ms.
         t.Stage(o, "turn_send", 0, 300, {{"result", "error"}, {"error_class", "network"}});
         t.clock.Advance(1s);
         o.MarkExecutionResult("failed", "crash");
       },
       {"turn_to_first_assistant_output=error/network 1000ms assistant_output",
        "turn_to_first_provider_delta=missing_observation -1000ms",
        "local_start_to_first_assistant_output=error/network 1000ms"}},
      {"nothing happened", [](ObserverTest&, startupObserver&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new observer, while the clock runs on from the row before; that is harmless
    // because stages are differences.
    auto o = Make("claude");
    c.run(*this, *o);
    EXPECT_EQ(lines(o->Build()), c.want);
  }
}

TEST_F(ObserverTest, FreshRetryObserverClearsTheResumeAndTakesTheStageHook) {
  agent::ExecOptions opts;
  opts.ResumeSessionID = "sess-1";
  // This call edits opts as well as returning the observer: it clears the session to resume, so
  // the retry starts fresh, and installs the stage hook.
  auto o = newStartupObserverForFreshRetry("codex", "local", opts, [this] { return clock.Now(); });
  EXPECT_EQ(opts.ResumeSessionID, "");
  // Checked first because calling an empty std::function would throw.
  ASSERT_TRUE(opts.StartupStageCallback);
  opts.StartupStageCallback("thread_resume_or_start", clock.Now(), clock.Now() + 10ms, {{"session_mode", "new"}});
  EXPECT_EQ(o->SessionMode(), "new");
  clock.Advance(1s);
  // Execution start is not marked in this test, yet 1000 ms is reported, so the retry observer
  // counts from its creation.
  o->MarkExecutionResult("failed", "crash");
  // No claim, task-start or work-directory stage in a retry's report.
  EXPECT_EQ(lines(o->Build()), (std::vector<std::string>{"thread_resume_or_start=success 10ms session=new",
                                                         "local_start_to_first_assistant_output=error/crash 1000ms"}));
}

class StartupReports : public ::testing::Test, protected runnertest::TaskRunnerParts {};

TEST_F(StartupReports, PostedInTheBackgroundAndAwaitedAtStop) {
  TaskRunner* d = &Make();
  StartupObservationsPayload empty;
  empty.Provider = "claude";
  // This payload has a provider but no observations, and the latter decides whether anything is
  // sent.
  d->reportStartupObservationsAsync("t-1", empty, log.logger, "");
  StartupObservationsPayload p = empty;
  p.Observations.push_back({"workdir_prepare_or_reuse", 0.25, "success", "", "", "", ""});
  d->reportStartupObservationsAsync("t-2", p, log.logger, "resume attempt");
  // Posting runs in the background, so the calls may be counted only after this wait returns.
  EXPECT_TRUE(d->waitStartupObservationReports(std::chrono::seconds(5)));
  auto calls = api.Calls("POST /api/daemon/tasks/{task}/startup-observations");
  ASSERT_EQ(calls.size(), 1u) << "an empty payload is not sent";
  EXPECT_EQ(calls[0].Param("task"), "t-2");
  // The duration travels in seconds. 0.25 is exact in binary, so comparing for equality is sound.
  EXPECT_EQ(calls[0].Body()["observations"][0]["duration_secs"], 0.25);
}

TEST_F(StartupReports, AFailedPostIsOnlyLogged) {
  // The failing reply is set up before the report starts, as the background post could otherwise
  // get the default answer.
  api.Script("POST /api/daemon/tasks/{task}/startup-observations", testsupport::Reply::Status(500));
  TaskRunner* d = &Make();
  StartupObservationsPayload p;
  p.Observations.push_back({"workdir_prepare_or_reuse", 0, "success", "", "", "", ""});
  d->reportStartupObservationsAsync("t-3", p, log.logger, "resume attempt");
  // True means the reports finished in time, not that the server accepted them.
  ASSERT_TRUE(d->waitStartupObservationReports(std::chrono::seconds(5)));
  // One call shows that a failed report is not retried.
  EXPECT_EQ(api.Calls("POST /api/daemon/tasks/{task}/startup-observations").size(), 1u);
  bool logged = false;
  for (const auto& l : log.Lines()) {
    // The label passed as the last argument must reach the log line, so a reader can tell which
    // attempt the lost report belonged to.
    logged = logged || (l.find("failed to report startup observations") != std::string::npos &&
                        l.find("resume attempt") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tavix::daemon
