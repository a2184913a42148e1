// Codex goal mode: the goal record's decoding and updates, and goal runs end to end
// against the scripted app-server with a GoalExecution standing in for the daemon's
// bridge.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "agent/codex/harness.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// What the daemon's side of a goal run sees.
struct goalRig {
  std::shared_ptr<GoalExecution> goal = std::make_shared<GoalExecution>();
  std::mutex mu;
  std::vector<GoalSnapshot> checkpoints;
  std::atomic<int> started{0}, stopped{0};
  std::atomic<int> pgid{0};
  std::atomic<bool> groupGoneWhenStopped{false};

  // The callbacks below capture this, so the rig has to outlive the run that uses its goal; the
  // tests declare it before they call run. Without a budget TokenBudget stays empty, which the
  // fresh-goal test relies on.
  explicit goalRig(std::optional<std::int64_t> budget = std::nullopt) {
    goal->Objective = "Ship the release";
    goal->TokenBudget = budget;
    // Room for one entry lets a test queue a control with TrySend before a run is there to receive
    // it.
    goal->Controls = std::make_shared<Queue<std::string>>(1);
    goal->CheckpointErrors = std::make_shared<Queue<tavix::Error>>(1);
    // Records the snapshot and reports success, so an unmodified rig never fails a run through its
    // checkpoints.
    goal->OnCheckpoint = [this](const Context&, const GoalSnapshot& s) -> tavix::Error {
      std::lock_guard lk(mu);
      checkpoints.push_back(s);
      return {};
    };
    goal->OnProcessStarted = [this](int group) {
      pgid = group;
      ++started;
    };
    goal->OnProcessStopped = [this] {
      // Signal 0 delivers nothing and only tests for existence; the negative pid addresses the
      // whole process group. Only ESRCH counts as gone, since EPERM would mean the group still has
      // members. The probe runs inside the callback to capture the state at the moment of the
      // report. Had no start been reported, pgid would still be 0, and kill(0, 0) would probe the
      // test's own group and leave the flag false.
      groupGoneWhenStopped = ::kill(-pgid.load(), 0) != 0 && errno == ESRCH;
      ++stopped;
    };
  }
  // Flattens each snapshot to thread, status, tokens and seconds, so a whole history compares as
  // one vector: "th-g active 120 4" is 120 tokens used and 4 seconds spent.
  std::vector<std::string> checkpointTexts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const GoalSnapshot& s : checkpoints) {
      out.push_back(s.ThreadID + " " + s.Status + " " + std::to_string(s.TokensUsed) + " " +
                    std::to_string(s.TimeUsedSeconds));
    }
    return out;
  }
};

class CodexGoalTest : public CodexFixture {
 protected:
  // Only the app-server's own signals drive the runs here, never the clock.
  CodexGoalTest() : savedTick_(codexGoalTick) { codexGoalTick = 1h; }
  // The tick is a global, so it is put back for tests that run later in the same process; the
  // destructor does this even when an ASSERT leaves the test early.
  ~CodexGoalTest() override { codexGoalTick = savedTick_; }

  // The options share the rig's GoalExecution rather than copying it, so callbacks changed and
  // controls queued on the rig reach the run.
  ExecOptions goalOptions(goalRig& rig) {
    ExecOptions opts;
    opts.Goal = rig.goal;
    opts.Cwd = home.Path();
    return opts;
  }

 private:
  Duration savedTick_;
};

TEST_F(CodexGoalTest, AFreshGoalRunsToCompleteWithOrderedCheckpoints) {
  goalRig rig;
  CodexRun r = run("goal_complete.script", goalOptions(rig));
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Error, "");
  EXPECT_EQ(r.result.SessionID, "th-g");
  EXPECT_EQ(r.result.Output, "Released.");
  ASSERT_TRUE(r.result.Goal);
  EXPECT_EQ(r.result.Goal->Status, "complete");
  EXPECT_EQ(r.result.Goal->TokensUsed, 300);
  // One checkpoint per change, in order; the other thread's notification woke nothing.
  EXPECT_EQ(rig.checkpointTexts(),
            (std::vector<std::string>{"th-g active 0 0", "th-g active 120 4", "th-g complete 300 9"}));

  // The prompt goes to the fresh thread as a user message; no turn is started.
  auto injected = r.framesOf("thread/inject_items");
  // Stops here on a wrong count, because the next check indexes the first frame.
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0]["params"]["items"],
            Json::parse(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"Say hello"}]}])"));
  EXPECT_TRUE(r.framesOf("turn/start").empty());
  auto set = r.framesOf("thread/goal/set");
  ASSERT_EQ(set.size(), 1u);
  // Comparing the whole params object also proves that no tokenBudget is sent for a rig without a
  // budget.
  EXPECT_EQ(set[0]["params"], Json::parse(R"({"threadId":"th-g","objective":"Ship the release","status":"active"})"));
  EXPECT_EQ(r.framesOf("thread/goal/get").size(), 4u);

  // The group is reported once, and reported gone only once it is.
  EXPECT_EQ(rig.started.load(), 1);
  EXPECT_GT(rig.pgid.load(), 0);
  EXPECT_EQ(rig.stopped.load(), 1);
  EXPECT_TRUE(rig.groupGoneWhenStopped.load());
}

// With a budget of 5000 the goal reaches 5000 tokens and turns budgetLimited. The run then reports
// paused, not failed, while the goal in the result keeps the more precise status.
TEST_F(CodexGoalTest, ALimitedGoalInterruptsItsTurnUntilTheThreadIsIdle) {
  goalRig rig(5000);
  CodexRun r = run("goal_budget_limited.script", goalOptions(rig));
  EXPECT_EQ(r.result.Status, "paused") << r.result.Error;
  ASSERT_TRUE(r.result.Goal);
  EXPECT_EQ(r.result.Goal->Status, "budgetLimited");
  // An unchanged goal on later passes is not checkpointed again.
  EXPECT_EQ(rig.checkpointTexts(), (std::vector<std::string>{"th-g active 0 0", "th-g budgetLimited 5000 30"}));
  auto interrupts = r.framesOf("turn/interrupt");
  // Both requests name the same turn, tu-2: the interrupt is repeated while the thread has not
  // gone idle.
  ASSERT_EQ(interrupts.size(), 2u);
  for (const Json& f : interrupts) EXPECT_EQ(f["params"], Json::parse(R"({"threadId":"th-g","turnId":"tu-2"})"));
  EXPECT_EQ(r.framesOf("thread/goal/set")[0]["params"]["tokenBudget"], 5000);
}

TEST_F(CodexGoalTest, AQueuedPauseSetsTheResumedGoalPausedBeforeItRuns) {
  goalRig rig(5000);
  // Queued before the run starts, so the first status sent is already paused and no active
  // checkpoint comes before it.
  ASSERT_TRUE(rig.goal->Controls->TrySend("paused"));
  ExecOptions opts = goalOptions(rig);
  opts.ResumeSessionID = "th-g";
  opts.ResumeExpected = true;
  CodexRun r = run("goal_resume_paused.script", opts);
  EXPECT_EQ(r.result.Status, "paused") << r.result.Error;
  ASSERT_TRUE(r.result.Goal);
  EXPECT_EQ(r.result.Goal->Status, "paused");
  auto set = r.framesOf("thread/goal/set");
  ASSERT_EQ(set.size(), 1u);
  // A resumed goal keeps its objective and budget: only the status is sent.
  EXPECT_EQ(set[0]["params"], Json::parse(R"({"threadId":"th-g","status":"paused"})"));
  EXPECT_TRUE(r.framesOf("thread/inject_items").empty());
  EXPECT_EQ(rig.checkpointTexts(), (std::vector<std::string>{"th-g paused 700 60"}));
}

TEST_F(CodexGoalTest, AFailedCheckpointEndsTheRun) {
  struct row {
    const char* name;
    bool viaQueue;  // the bridge's later failure, or the checkpoint call's own
  };
  // Both routes must end in the same status and error text, whether the failure arrives through
  // the queue or as the callback's return value.
  for (const row& c : {row{"queued", true}, row{"returned", false}}) {
    SCOPED_TRACE(c.name);
    goalRig rig;
    // Copied before the member is overwritten and captured by value; calling
    // rig.goal->OnCheckpoint from inside the replacement would recurse into itself.
    auto inner = rig.goal->OnCheckpoint;
    rig.goal->OnCheckpoint = [&, inner](const Context& ctx, const GoalSnapshot& s) -> tavix::Error {
      (void)inner(ctx, s);
      if (!c.viaQueue) return NewError("server refused");
      // The call itself reports success here, so the queued error is the only sign of failure.
      rig.goal->CheckpointErrors->TrySend(NewError("server refused"));
      return {};
    };
    CodexRun r = run("goal_checkpoint_fails.script", goalOptions(rig));
    EXPECT_EQ(r.result.Status, "failed");
    EXPECT_EQ(r.result.Error, "codex goal checkpoint: server refused");
    ASSERT_TRUE(r.result.Goal);
    EXPECT_EQ(r.result.Goal->Status, "active");
    // The inner callback records the snapshot before the failure is raised, so a single entry
    // means the first checkpoint ended the run.
    EXPECT_EQ(rig.checkpointTexts().size(), 1u);
    EXPECT_EQ(rig.stopped.load(), 1);
  }
}

TEST_F(CodexGoalTest, TheGoalOfAThreadMustFitTheRun) {
  // Left open after the comma: each row that uses it appends the status and usage fields and the
  // closing brace.
  const std::string goalOf = R"({"threadId":"th-g","objective":"Ship the release","createdAt":1,"updatedAt":2,)";
  struct row {
    const char* name;
    bool resume;
    std::optional<std::int64_t> budget;
    std::string stored;  // the goal the thread already has, as JSON ("null": none)
    std::string status, error, snapshotStatus;
  };
  std::vector<row> rows = {
      {"fresh thread with a goal", false, std::nullopt,
       goalOf + R"("status":"active","tokensUsed":1,"timeUsedSeconds":1})", "failed",
       "codex fresh thread already has a goal", "active"},
      {"resumed goal already complete", true, std::nullopt,
       goalOf + R"("status":"complete","tokensUsed":9,"timeUsedSeconds":3})", "completed", "", "complete"},
      {"resumed goal without budget", true, 5000, goalOf + R"("status":"active","tokensUsed":1,"timeUsedSeconds":1})",
       "failed", "codex goal resume budget changed", "active"},
      {"resumed thread without goal", true, std::nullopt, "null", "failed",
       "codex goal resume context missing or changed", ""},
  };
  // Each row gets a script of its own. The third, for instance, resumes with a budget of 5000
  // while the stored goal has no tokenBudget, and the mismatch fails the run instead of
  // overwriting the stored goal.
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    goalRig rig(c.budget);
    ExecOptions opts = goalOptions(rig);
    std::string script = "@expect initialize\n{\"id\":$ID,\"result\":{}}\n";
    if (c.resume) {
      opts.ResumeSessionID = "th-g";
      script += "@expect thread/resume\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"th-g\"}}}\n";
    } else {
      script += "@expect thread/start\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"th-g\"}}}\n";
    }
    // c.stored is pasted in unquoted, so it has to be valid JSON: an object, or null for a thread
    // without a goal. The script gives the same answer to both reads.
    std::string get = "@expect thread/goal/get\n{\"id\":$ID,\"result\":{\"goal\":" + c.stored + "}}\n";
    script += get;
    if (!c.resume) script += "@expect thread/inject_items\n{\"id\":$ID,\"result\":{}}\n";
    script += get + "@eof\n";
    CodexRun r = runScript(script, opts);
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Error, c.error);
    // An empty expectation stands for a result that carries no goal, as for the thread whose goal
    // is null.
    EXPECT_EQ(r.result.Goal ? r.result.Goal->Status : "", c.snapshotStatus);
    // Failed or already complete, none of these runs may change the goal stored on the thread.
    EXPECT_TRUE(r.framesOf("thread/goal/set").empty());
  }
}

TEST(CodexGoalRecord, DecodingIsStrict) {
  // Leaves out updatedAt so that a row can omit or spoil it. The row that appends tokensUsed -1
  // repeats a key already in base, and depends on the later value winning in the parser.
  const std::string base = R"("threadId":"th-g","objective":"Ship","status":"active","tokensUsed":1,)"
                           R"("timeUsedSeconds":2,"createdAt":3)";
  struct row {
    std::string json, error;  // empty error: accepted
  };
  std::vector<row> rows = {
      {"{" + base + R"(,"updatedAt":4,"tokenBudget":null})", ""},
      {"{" + base + "}", "codex goal missing updatedAt"},
      {R"({"objective":"Ship"})", "codex goal missing threadId"},
      {"{" + base + R"(,"updatedAt":4,"tokenBudget":0})", "codex goal has invalid usage"},
      {"{" + base + R"(,"updatedAt":4,"tokensUsed":-1})", "codex goal has invalid usage"},
      {R"({"threadId":"th-x","objective":"Ship","status":"active","tokensUsed":1,"timeUsedSeconds":2,"createdAt":3,"updatedAt":4})",
       "codex goal has invalid identity or state"},
      {R"({"threadId":"th-g","objective":"  ","status":"odd","tokensUsed":1,"timeUsedSeconds":2,"createdAt":3,"updatedAt":4})",
       "codex goal has invalid identity or state"},
      {"{" + base + R"(,"updatedAt":"soon"})", "invalid codex goal: cannot decode updatedAt as a 64-bit integer"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.json);
    auto g = decodeCodexGoal(Json::parse(c.json), "th-g");
    // Success maps to an empty string, so accepted and refused rows go through one comparison.
    EXPECT_EQ(g ? "" : g.error().Message(), c.error);
  }
  // Two kinds of absence are told apart: a null goal decodes successfully to no goal, while a
  // response without the goal field is an error.
  auto none = decodeCodexGoalResponse(Json::parse(R"({"goal":null})"), "th-g");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = decodeCodexGoalResponse(Json::object(), "th-g");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "codex goal response missing goal field");
}

TEST(CodexGoalRecord, InvalidUpdatesAreRefusedBeforeAnythingIsSent) {
  std::mutex mu;
  int writes = 0;
  codexClientOptions o;
  o.log = DefaultLogger();
  // Counts whatever the client tries to send. Nothing in the test feeds a reply back, so each
  // refusal has to come from checks made before a request goes out.
  o.write = [&](std::string_view) -> tavix::Error {
    std::lock_guard lk(mu);
    ++writes;
    return {};
  };
  o.runCtx = Context::Background();
  codexClient client(std::move(o));
  // The two lengths sit on either side of the limit. The 4000-character objective passes the
  // length check, which is why its row fails on the status "finished" instead.
  std::string longest(4000, 'x'), tooLong(4001, 'x');
  struct row {
    codexGoalUpdate update;
    std::string error;
  };
  // Unset optionals and an empty status leave a field out of the update, so the last row changes
  // nothing. A lone 0xff byte is never valid UTF-8, and that objective is refused with the same
  // message as a blank one.
  std::vector<row> rows = {
      {{tooLong, "", std::nullopt}, "codex goal objective must contain 1 to 4000 characters"},
      {{std::string(" \t"), "", std::nullopt}, "codex goal objective must contain 1 to 4000 characters"},
      {{std::string("\xff"), "", std::nullopt}, "codex goal objective must contain 1 to 4000 characters"},
      {{longest, "finished", std::nullopt}, "unsupported codex goal status \"finished\""},
      {{std::nullopt, "", 0}, "codex goal token budget must be positive"},
      {{std::nullopt, "", std::nullopt}, "codex goal update must not be empty"},
  };
  for (const row& c : rows) {
    auto got = client.setGoal(Context::Background(), "th-g", c.update);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  auto noThread = client.getGoal(Context::Background(), "  ");
  ASSERT_FALSE(noThread);
  EXPECT_EQ(noThread.error().Message(), "codex goal thread ID must not be empty");
  std::lock_guard lk(mu);
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace tavix::agent
