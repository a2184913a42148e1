// How the claim loop settles a finished goal task: the final checkpoint, the record's
// recovery, and the goal failure report only when no final checkpoint exists.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <thread>

#include "claims_fixture.h"
#include "fake_runner.h"

namespace tavix::daemon::claimtest {
namespace {

using namespace std::chrono_literals;

// Drives one goal task for each case through a real claim loop with a single slot, and checks what
// was reported once the run ended. The runner's scripted result either carries a final checkpoint
// or lacks one, and that decides whether the settlement sends the checkpoint or asks for the
// goal's record to be reconciled. Both steps are hooks that count their calls, so the test reads
// the counters and the server's recorded calls after the loop has been joined.
constexpr std::string_view kGoalFail = "POST /api/daemon/tasks/{task}/goal/fail";

// The goal settlement of a test: each step is the case's function.
struct FakeGoalSettlement final : goalSettlement {
  Result<std::string> predictGoalRoot(const Task& task) const override { return predictGoalRootFn(task); }
  // The pointer is dereferenced unchecked, so the caller has to pass the expected task; null is
  // not accepted here.
  bool reconcileGoalDirectoryForTask(const Context& ctx, const std::string& root, const Task* expected) const override {
    return reconcile(ctx, root, *expected);
  }
  Error settleFinalGoalCheckpoint(const Context& ctx, const Task& task,
                                  const protocol::IssueGoalCheckpoint& checkpoint) const override {
    return sendCheckpoint(ctx, task, checkpoint);
  }
  // All three functions must be set before the loop starts: calling an empty std::function throws.
  std::function<Result<std::string>(const Task&)> predictGoalRootFn;
  std::function<bool(const Context&, const std::string&, const Task&)> reconcile;
  std::function<Error(const Context&, const Task&, const protocol::IssueGoalCheckpoint&)> sendCheckpoint;
};

TEST(GoalSettlement, FailureIsReportedOnlyWithoutAFinalCheckpoint) {
  struct Case {
    std::string name;
    bool withCheckpoint;
    // An empty Error stands for a checkpoint that was delivered.
    Error sendErr;
    bool reconciled;
    std::string failMessage;  // "" when no goal/fail is expected
    std::string logLine;      // a line the settlement leaves
  } cases[] = {
      {"checkpoint delivered", true, {}, false, "", ""},
      {"checkpoint not delivered", true, NewError("POST checkpoint returned 503"), false, "",
       "goal final checkpoint not delivered; left to recovery"},
      {"no checkpoint, record settled", false, {}, true, "", ""},
      {"no checkpoint, record not settled", false, {}, false, "goal execution ended without confirmed checkpoint", ""},
  };
  for (const Case& c : cases) {
    ClaimsFixture f(1);
    // Atomic because the hooks run on threads of the claims while the test thread reads the
    // counters.
    std::atomic<int> sends{0}, reconciles{0};
    auto hooks = std::make_shared<FakeGoalSettlement>();
    hooks->predictGoalRootFn = [&](const Task&) -> Result<std::string> { return f.home.Join("goal-root"); };
    hooks->reconcile = [&](const Context&, const std::string& root, const Task& task) {
      EXPECT_EQ(root, f.home.Join("goal-root"));
      EXPECT_EQ(task.ID, "t1");
      ++reconciles;
      return c.reconciled;
    };
    hooks->sendCheckpoint = [&](const Context&, const Task&, const protocol::IssueGoalCheckpoint& cp) {
      EXPECT_EQ(cp.Sequence, 9);
      ++sends;
      return c.sendErr;
    };
    f.claims->setGoalSettlement(hooks);
    f.runner->SetBehaviour([&](const Context&, const Task&) -> Result<TaskResult> {
      TaskResult r;
      r.Status = "completed";
      if (c.withCheckpoint) {
        r.GoalFinalCheckpoint = std::make_shared<protocol::IssueGoalCheckpoint>();
        // The 9 has no meaning beyond being recognisable: the send hook expects the same number
        // back.
        r.GoalFinalCheckpoint->Sequence = 9;
      }
      return r;
    });
    Json task = taskJSON("t1");
    // The generation travels from the claimed record to the failure report, whose body must name 3
    // again.
    task["goal"] = {{"id", "g1"}, {"generation", 3}};
    f.api.QueueTasks({task});
    f.Start();
    ASSERT_TRUE(f.runner->WaitStarted(1)) << c.name;
    // The worker is done once its slot is free again.
    for (int i = 0; i < 500 && (f.claims->activeTasks() != 0 || f.runner->Started().empty()); ++i) {
      // At most 500 waits of 10 ms, so a worker that never frees its slot delays the case by about
      // 5 s.
      std::this_thread::sleep_for(10ms);
    }
    if (!c.failMessage.empty()) {
      ASSERT_TRUE(f.api.WaitForCalls(kGoalFail, 1)) << c.name;
    }
    f.Stop();
    EXPECT_EQ(sends.load(), c.withCheckpoint ? 1 : 0) << c.name;
    // Exactly one of the two steps runs: a checkpoint that could not be sent does not lead to a
    // reconcile, nor to a goal failure.
    EXPECT_EQ(reconciles.load(), c.withCheckpoint ? 0 : 1) << c.name;
    auto fails = f.api.Calls(kGoalFail);
    if (c.failMessage.empty()) {
      EXPECT_TRUE(fails.empty()) << c.name;
    } else {
      ASSERT_EQ(fails.size(), 1u) << c.name;
      EXPECT_EQ(fails[0].Body(), (Json{{"generation", 3}, {"error", c.failMessage}})) << c.name;
    }
    EXPECT_TRUE(f.api.Calls(kComplete).empty()) << c.name;  // goal tasks never complete the ordinary way
    if (!c.logLine.empty()) {
      bool found = false;
      for (const std::string& l : f.log.Lines()) found = found || l.find(c.logLine) != std::string::npos;
      EXPECT_TRUE(found) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::daemon::claimtest
