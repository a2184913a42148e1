// The goal steps of a task run: a Codex goal task through runTask with a scripted
// backend that reports snapshots and its process's start and stop, against the fake
// daemon API's goal routes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "daemon/execenv/goal_root.h"
#include "daemon/goals/goals.h"
#include "daemon/scripted_backend.h"
#include "protocol/task_token.h"
#include "task_runner_fixture.h"

namespace tavix::daemon {
namespace {

using runnertest::TaskRunnerFixture;
using testing::ScriptedBackend;
using testing::ScriptedRun;
using testsupport::Reply;

// The goal's root directory is predicted from this workspace id and kGoal alone, so every run in
// this file works in the same place on disk.
constexpr const char* kWS = "0b5e7c2a-3d41-4f6e-9a8b-1c2d3e4f5a6b";
constexpr const char* kGoal = "7d9f1e3a-5b2c-4d8e-a1f0-9e8d7c6b5a41";
constexpr const char* kRuntime = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kOriginator = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kAgent = "3c4d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f";
constexpr const char* kIssue = "4d5e6f7a-8b9c-4d0e-9f2a-3b4c5d6e7f80";

// The factory has to give each run a backend of its own to destroy, while the test must keep
// scripting the backend and reading its calls. This wrapper is what the run owns; the scripted
// backend behind it stays shared with the fixture.
class forwardingBackend final : public agent::Backend {
 public:
  explicit forwardingBackend(std::shared_ptr<ScriptedBackend> b) : b_(std::move(b)) {}
  tavix::Result<std::shared_ptr<agent::Session>> Execute(const Context& ctx, const std::string& prompt,
                                                         agent::ExecOptions opts) override {
    return b_->Execute(ctx, prompt, std::move(opts));
  }

 private:
  std::shared_ptr<ScriptedBackend> b_;
};

// The server's side of the goal. Its generation of 3 has to match the one in GoalTask, and the
// sequence is the base the run counts on from: with 7, the first checkpoint sent is 8 and the next
// one 9.
Json ServerGoal(const std::string& desired = "active", std::int64_t sequence = 7) {
  return {{"id", kGoal}, {"generation", 3}, {"desired_status", desired}, {"checkpoint_sequence", sequence}};
}

// An empty snapshot is allowed and stands for a backend that ended without reporting the goal's
// state, which the run turns into an error.
agent::Result GoalResult(std::string status, std::string output, std::optional<agent::GoalSnapshot> snap) {
  agent::Result r;
  r.Status = std::move(status);
  r.Output = std::move(output);
  r.Goal = std::move(snap);
  return r;
}

class GoalRunTest : public TaskRunnerFixture {
 protected:
  // Builds on the base fixture, whose SetUp creates the runner and installs a recording launch.
  // The executors get the same workspaces root that Root() predicts from, so Record() reads the
  // file the run wrote.
  void SetUp() override {
    TaskRunnerFixture::SetUp();
    GoalsDeps deps;
    deps.client = NewClient(api.URL());
    deps.clock = clock;
    deps.workspacesRoot = BaseConfig().WorkspacesRoot;
    deps.logger = log.logger;
    goals = std::make_shared<GoalExecutors>(deps);
    taskRunnerHooks hooks;
    // Takes away the recording launch the base fixture installed, so the run goes through its real
    // launch and reaches the scripted backend.
    hooks.launch = nullptr;
    hooks.goals = goals;
    runner->setTaskRunnerHooks(hooks);
    // The member is read through `this` when a run asks for a backend, so a test may put a new
    // ScriptedBackend in place after SetUp.
    runner->setBackendFactory([this](const std::string&, agent::Config) -> Result<std::unique_ptr<agent::Backend>> {
      return std::unique_ptr<agent::Backend>(new forwardingBackend(backend));
    });
    // The default answers let a run through. A test that needs another answer scripts the same
    // route again, and has to do so after SetUp.
    api.Script("GET /api/daemon/tasks/{task}/goal", Reply::JSON(200, ServerGoal()));
    api.Script("POST /api/daemon/tasks/{task}/goal/checkpoint", Reply::JSON(200, ServerGoal("active", 8)));
    api.Script("POST /api/daemon/tasks/{task}/goal/launch", Reply::JSON(200, Json::object()));
  }

  TaskPtr GoalTask() {
    TaskPtr t = MakeTask("t-goal");
    t->AuthToken = std::string(protocol::kTaskTokenPrefix) + "secret";
    t->WorkspaceID = kWS;
    t->RuntimeID = kRuntime;
    t->AgentID = kAgent;
    t->IssueID = kIssue;
    t->Agent->ID = kAgent;
    t->Repos.clear();
    t->Goal = IssueGoalExecution{};
    t->Goal->ID = kGoal;
    // Equal to the generation in ServerGoal. A server that answers with another one makes the run
    // stop before launch.
    t->Goal->Generation = 3;
    t->Goal->OriginatorID = kOriginator;
    t->Goal->Objective = "make the tests pass";
    t->Goal->TokenBudget = 5000;
    return t;
  }
  std::string Root() { return *execenv::PredictGoalRootDir(BaseConfig().WorkspacesRoot, kWS, "", kGoal); }
  // A missing file and an undecodable one both come back as an error, whose text the tests print
  // in place of a stage.
  Result<goalExecutorRecord> Record() {
    auto text = ReadFile(Root() + "/.goal_executor.json");
    if (!text) return Fail(text.error());
    return decodeGoalExecutorRecord(*text);
  }

  std::shared_ptr<GoalExecutors> goals;
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
};

TEST_F(GoalRunTest, AGoalRunEndsInItsFinalCheckpoint) {
  std::string seenAtStart;
  backend->Add([&](ScriptedRun& run) {
    const auto& goal = run.opts.Goal;
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->Objective, "make the tests pass");
    EXPECT_EQ(goal->TokenBudget, std::optional<std::int64_t>(5000));
    auto record = Record();
    // Read from inside the backend, because the stage has moved on to "stopped" by the time the
    // run returns. If the record can't be read, the error text takes the stage's place and shows
    // up in the comparison below.
    seenAtStart = record ? record->Stage : record.error().Message();
    goal->OnProcessStarted(4242);
    ASSERT_FALSE(goal->OnCheckpoint(run.ctx, {"thread-1", "active", 100, 10}));
    // Holds the script until the checkpoint has reached the server, so that the process's stop and
    // the final result can't overtake it and the count of one sent checkpoint below is steady.
    ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/tasks/{task}/goal/checkpoint", 1));
    goal->OnProcessStopped();
    run.Finish(GoalResult("completed", "goal reached", agent::GoalSnapshot{"thread-1", "complete", 900, 60}));
  });
  TaskPtr task = GoalTask();
  Result<TaskResult> r = Run(task, "codex");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(seenAtStart, "launching");
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->Comment, "goal reached");
  ASSERT_TRUE(r->GoalFinalCheckpoint);
  const protocol::IssueGoalCheckpoint& final = *r->GoalFinalCheckpoint;
  // The server stood at 7 and the checkpoint during the run took 8, so the final one is 9. It
  // travels in the task's result and not over the checkpoint route, which is why only sequence 8
  // is found among the calls sent.
  EXPECT_EQ(final.Sequence, 9);
  EXPECT_EQ(final.Generation, 3);
  EXPECT_TRUE(final.Stopped);
  EXPECT_EQ(final.NativeStatus, "complete");
  EXPECT_EQ(final.TokensUsed, 900);
  EXPECT_EQ(final.Output, "goal reached");
  EXPECT_EQ(final.WorkDir, Root() + "/workdir");
  EXPECT_EQ(final.CodexHome, Root() + "/codex-home");

  auto launch = api.Calls("POST /api/daemon/tasks/{task}/goal/launch");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0].Body(), Json({{"generation", 3}}));
  auto sent = api.Calls("POST /api/daemon/tasks/{task}/goal/checkpoint");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body()["sequence"], 8);

  auto record = Record();
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->Stage, "stopped");
  ASSERT_TRUE(record->Final);
  EXPECT_EQ(record->Final->Sequence, 9);
  // The run gave the lease back.
  auto lease = execenv::acquireGoalLease(Root());
  ASSERT_TRUE(lease) << lease.error().Message();
  (void)(*lease)();
}

// Each case ends in an error, and the record on disk must still tell how far the run got. A case
// without `play` must fail before the backend is reached, so it expects no backend call at all.
TEST_F(GoalRunTest, GoalRunFailuresLeaveTheRecordForRecovery) {
  struct Case {
    std::string name;
    std::function<void(testsupport::FakeDaemonAPI&)> setup;
    std::function<void(ScriptedRun&)> play;
    std::string err;
    std::string stage;
    std::string recordError;
    int pgid = 0;
  } cases[] = {
      {"launch refused",
       [](testsupport::FakeDaemonAPI& api) { api.Script("POST /api/daemon/tasks/{task}/goal/launch", Reply::Status(409, "stale")); },
       nullptr, "goal launch authorization: POST /api/daemon/tasks/t-goal/goal/launch returned 409: stale",
       "prepared", ""},
      {"stop never confirmed", nullptr,
       [](ScriptedRun& run) {
         // The start is reported but the stop isn't. Even a "completed" result with a snapshot
         // then fails the run, and the record keeps stage "launching" and process group 4242.
         run.opts.Goal->OnProcessStarted(4242);
         run.Finish(GoalResult("completed", "x", agent::GoalSnapshot{"th", "complete", 1, 1}));
       },
       "goal executor exit unconfirmed", "launching", "", 4242},
      {"no snapshot", nullptr,
       [](ScriptedRun& run) {
         // The stop is confirmed here, so the missing snapshot is the only thing wrong. The
         // backend's "boom" ends up both in the returned error and in the record.
         run.opts.Goal->OnProcessStopped();
         agent::Result r = GoalResult("failed", "", std::nullopt);
         r.Error = "boom";
         run.Finish(r);
       },
       "goal execution ended without a snapshot: boom", "stopped", "boom"},
      {"changed before launch",
       [](testsupport::FakeDaemonAPI& api) {
         // The task carries generation 3, so a 4 from the server means the goal has changed since
         // the task was made.
         Json g = ServerGoal();
         g["generation"] = 4;
         api.Script("GET /api/daemon/tasks/{task}/goal", Reply::JSON(200, g));
       },
       nullptr, "goal execution changed before launch", "prepared", ""},
  };
  for (Case& c : cases) {
    // A new backend for each case keeps the call count below to that case alone.
    backend = std::make_shared<ScriptedBackend>();
    // Rebuilds the runner and scripts the goal routes with their default answers again. It has to
    // come before the case's own setup, whose answer it would otherwise replace.
    SetUp();
    if (c.setup) c.setup(api);
    if (c.play) backend->Add(c.play);
    Result<TaskResult> r = Run(GoalTask(), "codex");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    EXPECT_EQ(backend->Calls().size(), c.play ? 1u : 0u) << c.name;
    auto record = Record();
    ASSERT_TRUE(record) << c.name << ": " << record.error().Message();
    EXPECT_EQ(record->Stage, c.stage) << c.name;
    EXPECT_EQ(record->ErrorText, c.recordError) << c.name;
    EXPECT_EQ(record->ProcessGroupID, c.pgid) << c.name;
    EXPECT_FALSE(record->Final) << c.name;
    // All cases share one goal root, so a record left here would be found by the next case.
    std::filesystem::remove_all(Root());
  }
}

TEST_F(GoalRunTest, AQueuedPauseIsThereBeforeTheFirstTurn) {
  api.Script("GET /api/daemon/tasks/{task}/goal", Reply::JSON(200, ServerGoal("paused")));
  std::optional<std::string> control;
  backend->Add([&](ScriptedRun& run) {
    // TryRecv doesn't wait, so it yields "paused" only if the control was queued before the
    // backend was started. A control that came later would leave this empty.
    control = run.opts.Goal->Controls->TryRecv();
    run.opts.Goal->OnProcessStopped();
    run.Finish(GoalResult("paused", "", agent::GoalSnapshot{"th", "paused", 0, 0}));
  });
  Result<TaskResult> r = Run(GoalTask(), "codex");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(control, std::optional<std::string>("paused"));
  EXPECT_EQ(r->Status, "paused");
  ASSERT_TRUE(r->GoalFinalCheckpoint);
  EXPECT_EQ(r->GoalFinalCheckpoint->NativeStatus, "paused");
}

}  // namespace
}  // namespace tavix::daemon
