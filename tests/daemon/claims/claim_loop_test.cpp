#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "claims_fixture.h"
#include "daemon/claims/task_outcome.h"
#include "daemon/runner/run_rules.h"

namespace tavix::daemon::claimtest {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ids(const std::vector<DaemonCall>& calls) {
  std::vector<std::string> out;
  for (const DaemonCall& c : calls) out.push_back(c.Param("task"));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClaimLoop, RunsWithinTheSlotsAndReusesAFreedSlotAtOnce) {
  ClaimsFixture f(2);
  f.api.QueueTasks({taskJSON("t1"), taskJSON("t2"), taskJSON("t3")});
  f.runner->Hold({"t1", "t2", "t3"});
  f.Start();

  ASSERT_TRUE(f.runner->WaitStarted(2));
  // One batch asked for both free slots.
  const std::vector<DaemonCall> claims = f.api.Calls(kClaim);
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims[0].Body()["max_tasks"], 2);
  EXPECT_EQ(claims[0].Body()["runtime_ids"], Json::array({"rt-1"}));
  EXPECT_EQ(claims[0].Body()["daemon_id"], "daemon-1");
  EXPECT_FALSE(f.runner->WaitStarted(3, 200ms));

  // The clock never moves: the third task starts because the slot came back, not
  // because a poll interval passed.
  f.runner->Release("t1");
  ASSERT_TRUE(f.runner->WaitStarted(3));
  EXPECT_EQ(f.api.Calls(kClaim).back().Body()["max_tasks"], 1);
  EXPECT_EQ(f.runner->SlotOf("t3"), f.runner->SlotOf("t1"));
  EXPECT_EQ(f.runner->ProviderOf("t3"), "claude");

  f.runner->Release("t2");
  f.runner->Release("t3");
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 3));
  f.Stop();
  EXPECT_EQ(f.runner->MaxRunning(), 2);
  EXPECT_EQ(ids(f.api.Calls(kComplete)), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_TRUE(Is(f.loopErr, ErrCanceled));
  EXPECT_EQ(f.claims->activeTasks(), 0);
}

// A server flooding task frames: every frame reaches the loop (a queue of one, each
// send waits for the loop to take the frame before), yet the clock never moves, so
// only the first frame wakes a claim and the rest wait as one for the gap, which
// wakes exactly one more claim after the flood, long before the poll interval.
TEST(ClaimLoop, AFloodOfTaskFramesWakesOneClaimPerGapAndOneAfterTheFlood) {
  ClaimsFixture f(2);
  f.wakeups = std::make_shared<TaskWakeupQueue>(1);
  f.Start();
  ASSERT_TRUE(f.api.WaitForCalls(kClaim, 1));  // the start's own claim, which finds nothing
  constexpr int kFrames = 500;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_FALSE(f.wakeups->Send(Context::Background(), taskWakeup{"rt-1", true}));
  }
  ASSERT_TRUE(f.api.WaitForCalls(kClaim, 2));
  EXPECT_FALSE(f.api.WaitForCalls(kClaim, 3, 300ms)) << "frames within the gap claimed again";
  // The link's own wake (a new connection) is no frame: it claims at once.
  ASSERT_FALSE(f.wakeups->Send(Context::Background(), taskWakeup{}));
  ASSERT_TRUE(f.api.WaitForCalls(kClaim, 3));

  const SysTime floodEnd = f.clock->Now();
  ASSERT_TRUE(f.AdvanceUntil(kClaim, 4, kFrameClaimGap / 4));
  EXPECT_LT(f.clock->Now() - floodEnd, Duration(30s)) << "only the poll interval claimed after the flood";
  EXPECT_FALSE(f.api.WaitForCalls(kClaim, 5, 300ms));
  f.Stop();
  EXPECT_EQ(f.Count(kClaim), 4u);
}

// The server hands out a task that runs here already, twice in one answer and again
// while it runs: a second run would take the first one's work directory from under it.
// The frame gap is measured on the steady reading: with the wall clock set an hour
// back, a frame a gap after the last one still wakes a claim at once, instead of
// being held for the hour the wall clock went back.
TEST(ClaimLoop, AWallClockSetBackDoesNotHoldTheTaskFramesBack) {
  ClaimsFixture f(2);
  f.wakeups = std::make_shared<TaskWakeupQueue>(1);
  f.Start();
  ASSERT_TRUE(f.api.WaitForCalls(kClaim, 1));
  ASSERT_FALSE(f.wakeups->Send(Context::Background(), taskWakeup{"rt-1", true}));
  ASSERT_TRUE(f.api.WaitForCalls(kClaim, 2));
  f.clock->StepWall(-1h);
  f.clock->Advance(kFrameClaimGap);
  ASSERT_FALSE(f.wakeups->Send(Context::Background(), taskWakeup{"rt-1", true}));
  EXPECT_TRUE(f.api.WaitForCalls(kClaim, 3));
  f.Stop();
}

TEST(ClaimLoop, ATaskAlreadyRunningHereIsNotStartedAgain) {
  ClaimsFixture f(3);
  f.api.Script(kClaim, {Reply::JSON(200, Json{{"tasks", Json::array({taskJSON("t1"), taskJSON("t1")})}}),
                        Reply::JSON(200, Json{{"tasks", Json::array({taskJSON("t1"), taskJSON("t2")})}}),
                        Reply::JSON(200, Json{{"tasks", Json::array()}})});
  f.runner->Hold({"t1", "t2"});
  f.Start();
  ASSERT_TRUE(f.runner->WaitStarted(1));
  ASSERT_TRUE(f.AdvanceUntil(kClaim, 2, 30s));
  ASSERT_TRUE(f.runner->WaitStarted(2));
  EXPECT_EQ(f.runner->Started(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(f.runner->MaxRunning(), 2);

  f.runner->Release("t1");
  f.runner->Release("t2");
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 2));
  f.Stop();
  EXPECT_EQ(ids(f.api.Calls(kComplete)), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(f.api.Calls(kFail).empty());  // nothing is reported for the copies
  EXPECT_EQ(f.runner->Started().size(), 2u);
  const std::vector<std::string> lines = f.log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("task already running on this daemon; not starting it again") !=
                                   std::string::npos;
                          }),
            2);
}

TEST(ClaimLoop, TasksBeyondTheSlotsAreHandedBackAndEmptyEntriesSkipped) {
  ClaimsFixture f(2);
  // The server answers with more than was asked for, and with an empty entry
  // between two real ones.
  f.api.Script(kClaim, {Reply::JSON(200, Json{{"tasks", Json::array({taskJSON("t1"), Json::object(),
                                                                      taskJSON("t2"), taskJSON("t3")})}}),
                        Reply::JSON(200, Json{{"tasks", Json::array()}})});
  f.runner->Hold({"t1", "t2"});
  f.Start();

  ASSERT_TRUE(f.runner->WaitStarted(2));
  ASSERT_TRUE(f.api.WaitForCalls(kFail, 1));
  const DaemonCall handBack = f.api.Calls(kFail)[0];
  EXPECT_EQ(handBack.Param("task"), "t3");
  EXPECT_EQ(handBack.Body()["failure_reason"], kNoFreeSlotReason);
  EXPECT_EQ(handBack.Body()["error"], kNoFreeSlotMessage);
  // The two real tasks got the batch's two slots, in answer order.
  EXPECT_EQ(f.runner->SlotOf("t1"), 0);
  EXPECT_EQ(f.runner->SlotOf("t2"), 1);
  EXPECT_EQ(f.runner->Started().size(), 2u);

  f.runner->Release("t1");
  f.runner->Release("t2");
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 2));
  f.Stop();
  EXPECT_EQ(f.api.Calls(kFail).size(), 1u);
  const std::vector<std::string> lines = f.log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("WRN", 0) == 0 && l.find("handing it back") != std::string::npos && l.find("task=t3") != std::string::npos;
  }));
}

// An id that cannot name a directory or a report route must never start a run (its
// directory would be the workspace's own), and the server must hear of it where the
// id still fits one route; a task without any id can only be logged.
TEST(ClaimLoop, TasksWithUnusableIdsAreNeverStartedAndFailedBackWhereTheyFit) {
  ClaimsFixture f(5);
  Json noID = taskJSON("x");
  noID.erase("id");
  noID["issue_id"] = "issue-without-task-id";
  f.api.Script(kClaim, {Reply::JSON(200, Json{{"tasks", Json::array({taskJSON("."), taskJSON(".."), taskJSON("a/b"),
                                                                      noID, taskJSON("t1")})}}),
                        Reply::JSON(200, Json{{"tasks", Json::array()}})});
  f.runner->Hold({"t1"});
  f.Start();

  ASSERT_TRUE(f.runner->WaitStarted(1));
  ASSERT_TRUE(f.api.WaitForCalls(kFail, 3));
  f.runner->Release("t1");
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 1));
  f.Stop();
  EXPECT_EQ(f.runner->Started(), (std::vector<std::string>{"t1"}));

  std::vector<std::string> targets;
  for (const DaemonCall& c : f.api.Calls(kFail)) {
    targets.push_back(c.request.target);
    EXPECT_NE(c.Body()["error"].get<std::string>().find("cannot run the task"), std::string::npos);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/daemon/tasks/%2E%2E/fail", "/api/daemon/tasks/%2E/fail",
                                               "/api/daemon/tasks/a%2Fb/fail"}));
  const std::vector<std::string> lines = f.log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("ERR", 0) == 0 && l.find("unusable id") != std::string::npos;
                          }),
            4);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("unusable id") != std::string::npos && l.find("issue-without-task-id") != std::string::npos;
  }));
}

// The workers of one claim answer begin once the whole answer is handed out, so that
// the first ones do not take the processors from the hand-out of the rest; a refusal
// of an unusable entry, which waits for the server, lets the tasks before it begin.
TEST(ClaimLoop, TheTasksOfOneAnswerBeginOnceTheAnswerIsHandedOut) {
  // Declared first: the hooks below read them until the fixture is gone.
  std::atomic<bool> begunDuringHandOut{false};
  std::atomic<bool> begunBeforeRefusal{false};
  ClaimsFixture f(3);
  f.api.Script(kClaim,
               {Reply::JSON(200, Json{{"tasks", Json::array({taskJSON("t1"), taskJSON("t2"),
                                                             taskJSON("."), taskJSON("t3")})}}),
                Reply::JSON(200, Json{{"tasks", Json::array()}})});
  f.world.services.setAfterStart([&](const std::string& name) {
    // On the claim loop's thread, with t2 still to hand out.
    if (name == "task t1") begunDuringHandOut = f.runner->WaitStarted(1, 300ms);
  });
  f.api.Respond(kFail, [&](const DaemonCall&) {
    begunBeforeRefusal = f.runner->WaitStarted(2);
    return Reply::JSON(200, Json::object());
  });
  f.Start();

  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 3));
  f.Stop();
  EXPECT_FALSE(begunDuringHandOut) << "t1 began before t2 was handed out";
  EXPECT_TRUE(begunBeforeRefusal) << "the refusal's report held up the tasks before it";
  EXPECT_EQ(f.runner->Started().size(), 3u);
}

// A claim answer that cannot be read may have handed out tasks: that is an error worth
// a loud line, unlike a refusal by status.
TEST(ClaimLoop, AnUnreadableClaimAnswerIsLoggedAsStrandingTasks) {
  ClaimsFixture f(1);
  f.api.Script(kClaim, {Reply::Text(200, "{\"tasks\": [{\"id\": \"t1\""), Reply::Status(503),
                        Reply::JSON(200, Json{{"tasks", Json::array()}})});
  f.Start();
  ASSERT_TRUE(f.AdvanceUntil(kClaim, 3, 30s));
  f.Stop();
  const std::vector<std::string> lines = f.log.Lines();
  auto count = [&](std::string_view level, std::string_view text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(level, 0) == 0 && l.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("ERR", "may be stranded on the server"), 1);
  EXPECT_EQ(count("WRN", "batch claim failed"), 1);  // the 503
  EXPECT_TRUE(f.runner->Started().empty());
}

TEST(ClaimLoop, BarrierStopsClaimsAndIsRefusedWhileATaskRuns) {
  ClaimsFixture f(1);
  ASSERT_TRUE(f.claims->trySetClaimBarrier());
  f.api.QueueTasks({taskJSON("t1")});
  f.runner->Hold({"t1"});
  f.Start();
  // Several poll intervals pass with the barrier set: no claim is made.
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(f.clock->WaitForSleeps(i));
    f.clock->Advance(30s);
  }
  EXPECT_EQ(f.Count(kClaim), 0u);

  f.claims->releaseClaimBarrier();
  ASSERT_TRUE(f.AdvanceUntil(kClaim, 1, 30s));
  ASSERT_TRUE(f.runner->WaitStarted(1));
  EXPECT_FALSE(f.claims->trySetClaimBarrier());  // a task is running
  f.runner->Release("t1");
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 1));
  f.Stop();
  EXPECT_TRUE(f.claims->trySetClaimBarrier());
}

TEST(ClaimLoop, AServerSideCancelSendsUsageAndTheAcknowledgementOnly) {
  ClaimsFixture f(1);
  f.api.QueueTasks({taskJSON("t1")});
  f.api.Script(kStatus, Reply::JSON(200, Json{{"status", "cancelled"}}));
  f.runner->Hold({"t1"});
  f.runner->SetBehaviour([](const Context& ctx, const Task&) -> Result<TaskResult> {
    TaskResult r;
    r.Status = ctx.Done() ? "cancelled" : "completed";
    r.Usage.push_back({"claude", "m", 10, 20, 0, 0});
    return r;
  });
  f.Start();
  ASSERT_TRUE(f.runner->WaitStarted(1));
  // The watch polls every 5 s of the clock.
  ASSERT_TRUE(f.AdvanceUntil(kCancelAck, 1, 5s));
  f.Stop();
  EXPECT_EQ(f.Count(kUsage), 1u);
  EXPECT_EQ(f.api.Calls(kUsage)[0].Body()["usage"][0]["input_tokens"], 10);
  EXPECT_EQ(f.Count(kComplete) + f.Count(kFail) + f.Count(kCancel) + f.Count(kProgress), 0u);
  // Usage goes first.
  const std::vector<DaemonCall> all = f.api.Calls();
  auto pos = [&](std::string_view route) {
    return std::find_if(all.begin(), all.end(), [&](const DaemonCall& c) { return c.route == route; });
  };
  EXPECT_LT(pos(kUsage), pos(kCancelAck));
}

TEST(ClaimLoop, AStopDuringARunStillDeliversItsOutcomeAndUsage) {
  ClaimsFixture f(1);
  f.api.QueueTasks({taskJSON("t1")});
  f.runner->Hold({"t1"});
  f.runner->SetBehaviour([](const Context&, const Task&) -> Result<TaskResult> {
    TaskResult r;
    r.Status = "completed";
    r.Comment = "finished as the daemon stopped";
    r.Usage.push_back({"claude", "m", 1, 2, 3, 4});
    return r;
  });
  f.Start();
  ASSERT_TRUE(f.runner->WaitStarted(1));
  f.Stop();  // the root ends while the task runs; pollLoop waits for the worker
  EXPECT_EQ(f.Count(kUsage), 1u);
  ASSERT_EQ(f.Count(kComplete), 1u);
  EXPECT_EQ(f.api.Calls(kComplete)[0].Body()["output"], "finished as the daemon stopped");
}

TEST(ClaimLoop, NoRuntimeMeansNoClaimAndAFullPollIntervalSleep) {
  ClaimsFixture f(2);
  // A second daemon's claims, with no runtime.
  Config cfg;
  cfg.ServerBaseURL = f.api.URL();
  cfg.DaemonID = "daemon-2";
  cfg.MaxConcurrentTasks = 2;
  cfg.PollInterval = 30s;
  auto bare = std::make_unique<Claims>(f.world.Deps(cfg, {}));
  bare->setTaskRunner(f.runner);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { (void)bare->pollLoop(ctx, nullptr); });
  ASSERT_TRUE(f.clock->WaitForSleeps(1));
  f.clock->Advance(30s);
  ASSERT_TRUE(f.clock->WaitForSleeps(2));
  cancel();
  loop.join();
  EXPECT_EQ(f.Count(kClaim), 0u);
  const std::vector<Duration> sleeps = f.clock->Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], Duration(30s));
  EXPECT_EQ(sleeps[1], Duration(30s));
}

TEST(ClaimLoop, BatchRouteUnknownToTheServerSwitchesToThePerRuntimeClaim) {
  ClaimsFixture f(1);
  f.api.Script(kClaim, Reply::Text(404, "404 page not found"));
  f.api.QueueTasks({taskJSON("t1")});
  f.Start();
  ASSERT_TRUE(f.runner->WaitStarted(1));
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 1));
  f.Stop();
  EXPECT_EQ(f.Count(kClaim), 1u);  // tried once, then never again
  EXPECT_GE(f.Count("POST /api/daemon/runtimes/{runtime}/tasks/claim"), 1u);
}

TEST(ClaimLoop, AnUncertainSocketClaimSkipsTheRestClaimForTheCycle) {
  ClaimsFixture f(1);
  std::atomic<int> socketCalls{0};
  f.claims->setWSClaim([&](const Context&, const std::string&, const std::vector<std::string>&, int) {
    Claims::wsClaimOutcome out;
    out.kind = ++socketCalls == 1 ? Claims::wsClaimOutcome::Kind::Uncertain
                                  : Claims::wsClaimOutcome::Kind::Unavailable;
    out.err = NewError("ws rpc: no active connection");
    return out;
  });
  auto got = f.claims->ClaimTasksWSFirst(Context::Background(), "daemon-1", {"rt-1"}, 1);
  // A lost answer, as the loop reads it: no tasks, no other route.
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), errWSRPCUncertain));
  EXPECT_TRUE(ClaimAnswerLost(Context::Background(), got.error()));
  EXPECT_EQ(f.Count(kClaim), 0u);
  f.api.QueueTasks({taskJSON("t9")});
  got = f.claims->ClaimTasksWSFirst(Context::Background(), "daemon-1", {"rt-1"}, 1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->ID, "t9");
  EXPECT_EQ(f.Count(kClaim), 1u);
}

// A claim answer lost on either route may have handed out tasks nothing here runs:
// it is logged as stranding them, and the runtime's orphan recovery is asked for,
// but only once no task of that runtime runs here (a running one would be taken for
// an orphan too); a failed recovery is asked again at the next cycle.
TEST(ClaimLoop, ALostClaimAnswerRecoversTheRuntimesOrphansOnceNothingOfThemRunsHere) {
  constexpr std::string_view kRecover = "POST /api/daemon/runtimes/{runtime}/recover-orphans";
  for (const bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "answer lost on the socket" : "REST answer broken off");
    ClaimsFixture f(2);
    std::atomic<int> socketCalls{0};
    if (socket) {
      f.claims->setWSClaim([&](const Context&, const std::string&, const std::vector<std::string>&, int) {
        Claims::wsClaimOutcome out;
        out.kind = Claims::wsClaimOutcome::Kind::Claimed;
        // The first claim gets a task that keeps running; the second one's answer is lost.
        if (const int n = ++socketCalls; n == 1) {
          Task t;
          t.ID = "t1";
          t.RuntimeID = "rt-1";
          out.tasks.push_back(std::make_shared<Task>(t));
        } else if (n == 2) {
          out.kind = Claims::wsClaimOutcome::Kind::Uncertain;
        }
        return out;
      });
    } else {
      f.api.Script(kClaim, {Reply::JSON(200, Json{{"tasks", Json::array({taskJSON("t1")})}}),
                            Reply::Text(200, "{\"tasks\": [{\"id\": \"t2\""),
                            Reply::JSON(200, Json{{"tasks", Json::array()}})});
    }
    f.api.Script(kRecover, {Reply::Status(503), Reply::JSON(200, Json::object())});
    f.runner->Hold({"t1"});
    f.Start();
    ASSERT_TRUE(f.runner->WaitStarted(1));
    auto logged = [&](std::string_view text, int tries = 300) {
      for (int i = 0; i < tries; ++i) {
        for (const std::string& l : f.log.Lines())
          if (l.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    // The next poll's claim (for the free slot) loses its answer while t1 runs.
    for (int i = 0; i < 50 && !logged("may be stranded on the server", 10); ++i) f.clock->Advance(30s);
    ASSERT_TRUE(logged("may be stranded on the server"));
    EXPECT_FALSE(f.api.WaitForCalls(kRecover, 1, 200ms)) << "asked while a task of the runtime runs here";

    // The slot coming back wakes the loop: the first ask fails, the next cycle's succeeds.
    f.runner->Release("t1");
    ASSERT_TRUE(f.AdvanceUntil(kRecover, 2, 30s));
    EXPECT_EQ(f.api.Calls(kRecover)[0].Param("runtime"), "rt-1");
    EXPECT_TRUE(logged("recover-orphans failed"));
    f.clock->Advance(30s);
    f.clock->Advance(30s);
    EXPECT_FALSE(f.api.WaitForCalls(kRecover, 3, 200ms)) << "asked again after a recovery that succeeded";
    f.Stop();
  }
}

// `mu` guards shown.
class RecordingNotifier : public Notifier {
 public:
  Error Notify(const Context&, const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    shown.push_back(title + " | " + body);
    return {};
  }
  std::vector<std::string> Shown() {
    std::lock_guard lk(mu);
    std::vector<std::string> out = shown;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mu;
  std::vector<std::string> shown;
};

TEST(ClaimLoop, TheNotificationFollowsTheResultStatus) {
  ClaimsFixture f(4);
  auto notifier = std::make_shared<RecordingNotifier>();
  f.claims->setNotifier(notifier);
  f.api.Script("GET /api/issues/{issue}", Reply::JSON(200, Json{{"identifier", "ACME-1"}, {"title", "Fix it"}}));
  f.runner->SetBehaviour([](const Context&, const Task& task) -> Result<TaskResult> {
    if (task.ID == "err") return Fail(NewError("prepare environment: disk full"));
    TaskResult r;
    r.Status = task.ID;
    r.Comment = task.ID == "completed" ? "done" : "went " + task.ID;
    return r;
  });
  f.api.QueueTasks({taskJSON("completed"), taskJSON("failed"), taskJSON("blocked"), taskJSON("timeout")});
  f.Start();
  ASSERT_TRUE(f.api.WaitForCalls(kFail, 3));
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 1));
  f.api.QueueTasks({taskJSON("err")});
  f.wakeups->TrySend(taskWakeup{});
  ASSERT_TRUE(f.api.WaitForCalls(kFail, 4));
  f.Stop();
  EXPECT_EQ(notifier->Shown(), (std::vector<std::string>{
                                   "Agent completed a task | ACME-1 Fix it",
                                   "Agent failed a task | ACME-1 Fix it: prepare environment: disk full",
                                   "Agent failed a task | ACME-1 Fix it: went blocked",
                                   "Agent failed a task | ACME-1 Fix it: went failed",
                                   "Agent failed a task | ACME-1 Fix it: went timeout",
                               }));
}

// The one slot that ran a failed task (and one whose run threw) takes the next task as
// if new: each way out gave the slot back, and the task after them runs and completes.
// (Which thread runs it is the thread pool's choice: idle threads of the tasks' helper
// jobs serve as well.)
TEST(ClaimLoop, TheSlotThatRanAFailedTaskRunsTheNextOne) {
  ClaimsFixture f(1);
  f.runner->SetBehaviour([&](const Context&, const Task& task) -> Result<TaskResult> {
    if (task.ID == "broken") throw std::runtime_error("agent table corrupt");
    if (task.ID == "err") return Fail(NewError("prepare environment: disk full"));
    TaskResult r;
    r.Status = "completed";
    return r;
  });
  f.api.QueueTasks({taskJSON("err")});
  f.Start();
  ASSERT_TRUE(f.api.WaitForCalls(kFail, 1));
  f.api.QueueTasks({taskJSON("broken")});
  f.wakeups->TrySend(taskWakeup{});
  ASSERT_TRUE(f.runner->WaitStarted(2));
  f.api.QueueTasks({taskJSON("next")});
  f.wakeups->TrySend(taskWakeup{});
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 1));
  f.Stop();
  EXPECT_EQ(f.api.Calls(kComplete)[0].Param("task"), "next");
  EXPECT_EQ(f.api.Calls(kFail)[0].Param("task"), "err");
  EXPECT_EQ(f.runner->Started().size(), 3u);
  EXPECT_EQ(f.claims->activeTasks(), 0);
}

Json localDirTask(const std::string& id, const std::string& dir) {
  Json t = taskJSON(id);
  t["project_id"] = "p1";
  t["project_resources"] = Json::array(
      {Json{{"id", "res-1"},
            {"resource_type", "local_directory"},
            {"resource_ref", Json{{"local_path", dir}, {"daemon_id", "daemon-1"}}}}});
  return t;
}

TEST(ClaimLoop, ATaskWaitingForAHeldLocalDirectoryReportsTheHolder) {
  ClaimsFixture f(2);
  const std::string dir = f.home.Join("projects/app");
  std::filesystem::create_directories(dir);
  f.api.QueueTasks({localDirTask("aaaaaaaa-1111", dir)});
  f.runner->Hold({"aaaaaaaa-1111"});
  f.Start();
  ASSERT_TRUE(f.runner->WaitStarted(1));

  f.api.QueueTasks({localDirTask("bbbbbbbb-2222", dir)});
  f.wakeups->TrySend(taskWakeup{"rt-1"});
  ASSERT_TRUE(f.api.WaitForCalls(kWaitLocalDir, 1));
  const DaemonCall wait = f.api.Calls(kWaitLocalDir)[0];
  EXPECT_EQ(wait.Param("task"), "bbbbbbbb-2222");
  EXPECT_EQ(wait.Body()["reason"], "local_directory " + dir + " (held by task aaaaaaaa)");
  EXPECT_FALSE(f.runner->WaitStarted(2, 100ms));

  // The holder ends; the waiter gets the directory and runs.
  f.runner->Release("aaaaaaaa-1111");
  ASSERT_TRUE(f.runner->WaitStarted(2));
  ASSERT_TRUE(f.api.WaitForCalls(kComplete, 2));
  f.Stop();
  EXPECT_TRUE(f.api.Calls(kFail).empty());
}

TEST(ClaimLoop, ATaskCancelledWhileWaitingForItsDirectoryIsNotReportedFailed) {
  ClaimsFixture f(2);
  const std::string dir = f.home.Join("projects/app");
  std::filesystem::create_directories(dir);
  f.api.QueueTasks({localDirTask("aaaaaaaa-1111", dir)});
  f.runner->Hold({"aaaaaaaa-1111"});
  f.runner->IgnoreCancel({"aaaaaaaa-1111"});
  f.api.Script(kStatus, Reply::JSON(200, Json{{"status", "cancelled"}}));
  f.Start();
  ASSERT_TRUE(f.runner->WaitStarted(1));  // the holder has the directory
  f.api.QueueTasks({localDirTask("bbbbbbbb-2222", dir)});
  f.wakeups->TrySend(taskWakeup{"rt-1"});
  ASSERT_TRUE(f.api.WaitForCalls(kWaitLocalDir, 1));
  EXPECT_EQ(f.api.Calls(kWaitLocalDir)[0].Param("task"), "bbbbbbbb-2222");
  // The waiter's watch sees the server-side end on its first poll.
  auto aborted = [&] {
    for (const std::string& l : f.log.Lines())
      if (l.find("wait aborted by server-side terminal state") != std::string::npos) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!aborted() && std::chrono::steady_clock::now() < until) {
    f.clock->Advance(5s);
    (void)f.api.WaitForCalls(kStatus, f.Count(kStatus) + 1, 20ms);
  }
  ASSERT_TRUE(aborted());
  f.runner->Release("aaaaaaaa-1111");
  ASSERT_TRUE(f.api.WaitForCalls(kCancelAck, 1));  // the holder's own run was ended too
  f.Stop();
  EXPECT_EQ(f.runner->Started().size(), 1u);
  EXPECT_TRUE(f.api.Calls(kFail).empty());
}

}  // namespace
}  // namespace tavix::daemon::claimtest
