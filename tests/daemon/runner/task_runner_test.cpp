/*
 * Drives whole task runs against a fake daemon API and checks what the launch is handed, which
 * reports the server receives and in what order, and that the run gives back what it took on its
 * way out. A test makes a task, may replace the runner's neighbours through a set of hooks, and
 * runs it; `handoff` then holds what the launch saw, or stays empty when the run ended before it.
 * The fake API keeps its list of calls from run to run, so tests with several runs compare counts
 * or look at the last call. A derived fixture adds a user's own directory, which has to come out
 * of a run with the same files and bytes it had before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <future>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/execenv/instruction_file.h"
#include "daemon/execenv/markers.h"
#include "daemon/prompts/prompt.h"
#include "task_runner_fixture.h"

namespace tavix::daemon::runnertest {
namespace {

namespace fs = std::filesystem;

// Route patterns in the form the fake API files its calls under, with the task left as a
// placeholder. A count by one of them therefore covers the calls of all tasks of the test, not
// those of one task.
constexpr std::string_view kStart = "POST /api/daemon/tasks/{task}/start";
constexpr std::string_view kSession = "POST /api/daemon/tasks/{task}/session";
constexpr std::string_view kProgress = "POST /api/daemon/tasks/{task}/progress";
constexpr std::string_view kStartup = "POST /api/daemon/tasks/{task}/startup-observations";

// Every regular file below `dir` with its bytes, paths relative to it.
std::map<std::string, std::string> snapshotDir(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // A directory gets an entry of its own, its path with a slash at the end and no text, so an
    // empty directory that a run leaves behind still makes two snapshots differ.
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      // A file that cannot be read keeps its place under a marker text instead of dropping out, so
      // a snapshot taken before and one taken after still disagree about it.
      auto text = ReadFile(e.path().string());
      out[rel] = text ? *text : "<unreadable>";
    }
  }
  return out;
}

using TaskEdit = std::function<void(Task&)>;

// How a run that gave no agent result ended: an error beginning with `error`, or with an
// empty `error` the blocked result.
void ExpectWayOut(const Result<TaskResult>& r, const std::string& error) {
  // A failed ASSERT leaves this function and not the test that called it, so the caller goes on to
  // its own checks of what was released.
  if (error.empty()) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, "blocked");
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasPrefix(r.error().Message(), error)) << r.error().Message();
  }
}

// A code-atlas hook that makes every task a run of this phase.
std::function<std::optional<codeAtlasTaskContext>(const Task&)> atlasRun(std::string phase, std::string contract = "",
                                                                         std::string baseline = "") {
  // The strings are captured by copy because the hook is stored and called long after this
  // function has returned. It gives the same answer for each task, whatever the task's own context
  // says.
  return [=](const Task&) {
    return std::optional<codeAtlasTaskContext>(
        codeAtlasTaskContext{"map the code", {contract, baseline, "code-atlas", "run-1", phase, "local", "", ""}});
  };
}

TEST_F(TaskRunnerFixture, FreshTaskReachesTheLaunchWithItsDirectoryBriefAndPrompt) {
  TaskPtr task = MakeTask("t-fresh");
  Result<TaskResult> r = Run(task);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(handoff);

  // The root is worked out from the task alone and then compared with what the launch got, so a
  // change in how roots are named has to show up on both sides.
  const std::string root = PredictedRoot(*task);
  EXPECT_EQ(handoff->root, root);
  EXPECT_EQ(handoff->workDir, JoinPath(root, "workdir"));
  EXPECT_FALSE(handoff->localDirectory);
  EXPECT_FALSE(handoff->brief.empty());
  // The opening of the brief is searched for, not compared at a fixed place, since the instruction
  // file may carry other text around it.
  EXPECT_NE(handoff->briefFile.find(handoff->brief.substr(0, 40)), std::string::npos) << handoff->briefFile;
  EXPECT_NE(handoff->briefFile.find("Keep answers short."), std::string::npos);
  // Built again here from the same task, so the launch must get exactly what the prompt builder
  // makes for a normal run, and the run must not have changed a field the prompt uses.
  EXPECT_EQ(handoff->prompt, BuildPromptWithRunModeAndProvider("normal", "claude", *task));
  // Noted at the moment of the launch. By the time the test looks, the directory itself has been
  // removed, which is checked further down.
  EXPECT_TRUE(handoff->tempDirExisted);
  EXPECT_TRUE(HasPrefix(PathBase(handoff->tempDir), "tavix-task-"));
  EXPECT_EQ(handoff->continuity, "new");
  EXPECT_EQ(handoff->executablePath, claudePath);
  EXPECT_EQ(handoff->model, "sonnet");  // the agent names none: the table's
  EXPECT_EQ(handoff->visibleLanguage, "en");
  // This reads as a UTC time, 2026-01-02 03:04:05 with nine decimals. An exact match is possible
  // because the runner takes its time from a clock the test controls.
  EXPECT_EQ(handoff->traceRunID, "20260102T030405.000000000Z");
  ExpectAgentEnvironment(*handoff, *task);

  // The server saw the start, the launch progress and the pinned continuity state.
  ASSERT_EQ(Count(kStart), 1u);
  // Only the last progress report has a fixed text; a run may send others before it without
  // failing this test.
  auto progress = api.Calls(kProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Body()["summary"], "Launching claude");
  auto session = api.Calls(kSession);
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].Body()["work_dir"], handoff->workDir);
  EXPECT_EQ(session[0].Body()["session_continuity_state"], "new");

  // What the run took is given back: the temp directory goes, the environment stays.
  EXPECT_FALSE(PathExists(handoff->tempDir));
  EXPECT_TRUE(PathExists(handoff->workDir));
  ExpectReleased(*task);
  // The observations of the start: claim to start and the work directory stage.
  ASSERT_TRUE(api.WaitForCalls(kStartup, 1));
  Json obs = api.Calls(kStartup)[0].Body();
  // A set, so neither the order of the observations nor a repeated stage matters, while a missing
  // stage or a third one does.
  std::set<std::string> stages;
  for (const Json& o : obs["observations"]) stages.insert(o["stage"].get<std::string>());
  EXPECT_EQ(stages, (std::set<std::string>{"workdir_prepare_or_reuse", "daemon_claim_to_task_start"}));
}

// The launch progress and the session pin are no round trips before the launch: they
// go out beside it, in the order start, progress, pin, and a held progress report does
// not hold the agent's start.
TEST_F(TaskRunnerFixture, TheLaunchReportsGoOutBesideTheLaunchInTheirOrder) {
  // A normal run: the server sees the three in order.
  ASSERT_TRUE(Run(MakeTask("t-order")));
  std::vector<std::string> seen;
  for (const testsupport::DaemonCall& c : api.Calls()) {
    // Other calls, such as the startup observations, are left out because their place among these
    // three is not part of the promise. A second progress report would still lengthen the list and
    // fail the comparison.
    if (c.route == kStart || c.route == kProgress || c.route == kSession) seen.push_back(c.route);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kStart), std::string(kProgress), std::string(kSession)}));

  // The progress is never answered: the launch is reached all the same, and the pin
  // waits behind it. Ending the run's context lets the held report go.
  api.Script(kProgress, Reply::Hang());
  // The context has to be one the test can cancel: the hanging report is answered by nobody, and
  // the run could not finish while it is outstanding.
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool reached = false;
  std::size_t pinsAtLaunch = 0;
  fakeRunnerHooks hooks;
  hooks.launch = [&, cancel = cancel](const Context&, Task& task, preparedTask&, cleanupStack&) -> Result<TaskResult> {
    reached = api.WaitForCalls(kProgress, 2, std::chrono::seconds(30));  // the second run's, held
    // The first run left one pin behind, so a count of 1 here means the held run has sent none
    // yet. A count of 2 would mean its pin had overtaken the progress report that hangs.
    pinsAtLaunch = api.Calls(kSession).size();
    cancel();
    TaskResult r;
    r.Status = "completed";
    (void)task;
    return r;
  };
  SetHooks(hooks);
  (void)runner->runTask(ctx, MakeTask("t-held"), "claude", 0, log.logger);
  EXPECT_TRUE(reached);
  EXPECT_EQ(pinsAtLaunch, 1u) << "the second run's pin went out before its progress";
}

TEST_F(TaskRunnerFixture, WithoutALaunchHookTheRealLaunchRefusesATaskWithoutItsToken) {
  fakeRunnerHooks hooks;
  // Without a launch hook the runner goes on to its own launch. The token is cleared below so that
  // this launch refuses the task, which shows the real path being taken without an agent process
  // being started.
  hooks.launch = nullptr;
  runner->setTaskRunnerHooks(hooks.hooks());
  TaskPtr task = MakeTask("t-nolaunch");
  task->AuthToken.clear();
  Result<TaskResult> r = Run(task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refusing to spawn agent: task has no task-scoped auth_token (task_id=t-nolaunch)");
  ExpectReleased(*task);
}

TEST_F(TaskRunnerFixture, FollowUpReusesThePriorWorkDirectoryAndKeepsTheSession) {
  TaskPtr first = MakeTask("t-first");
  ASSERT_TRUE(Run(first));
  const std::string priorWorkDir = handoff->workDir;
  // A file the runner knows nothing about. Finding it again after the second run shows that the
  // directory was taken over as it stood and not built anew under the same path.
  ASSERT_TRUE(WriteFileAtomic(JoinPath(priorWorkDir, "notes.txt"), "kept", 0644) == Error{});

  TaskPtr follow = MakeTask("t-follow");
  follow->PriorWorkDir = priorWorkDir;
  follow->PriorSessionID = "sess-1";
  // Emptied so that the checks below cannot pass on what the first run left here.
  handoff.reset();
  Result<TaskResult> r = Run(follow);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->workDir, priorWorkDir);
  EXPECT_EQ(handoff->root, PathDir(priorWorkDir));
  ExpectAgentEnvironment(*handoff, *follow);
  EXPECT_TRUE(handoff->reuseSucceeded);
  EXPECT_TRUE(handoff->workdirReused);
  // The session is handed on together with the directory it belongs to; the continuity state
  // "resumed" stands for both, and the server is told the same in the session pin.
  EXPECT_EQ(handoff->priorSessionID, "sess-1");
  EXPECT_EQ(handoff->continuity, "resumed");
  EXPECT_TRUE(PathExists(JoinPath(priorWorkDir, "notes.txt")));
  EXPECT_EQ(api.Calls(kSession).back().Body()["session_continuity_state"], "resumed");
  // Both roots were pinned for the run and are free again.
  EXPECT_FALSE(pins.isActiveEnvRoot(PathDir(priorWorkDir)));
  ExpectReleased(*follow);
}

TEST_F(TaskRunnerFixture, RefusedReuseGetsAFreshDirectoryAndDropsTheSession) {
  TaskPtr first = MakeTask("t-other");
  // The issue is what makes the directory foreign: the leader task below keeps the fixture's usual
  // issue, so the directory it brings along belongs to a different one.
  first->IssueID = "iss-other";
  ASSERT_TRUE(Run(first));
  const std::string foreign = handoff->workDir;

  // A leader's follow-up carries a directory of another issue: not taken over.
  TaskPtr leader = MakeTask("t-leader");
  leader->IsLeaderTask = true;
  leader->PriorWorkDir = foreign;
  leader->PriorSessionID = "sess-9";
  handoff.reset();
  ASSERT_TRUE(Run(leader));
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->workDir, JoinPath(PredictedRoot(*leader), "workdir"));
  ExpectAgentEnvironment(*handoff, *leader);
  EXPECT_FALSE(handoff->reuseSucceeded);
  EXPECT_FALSE(handoff->workdirReused);
  // The session goes with the directory. The task did carry a prior session ID, yet the launch
  // gets an empty one and the run counts as "new", because the refused directory is where that
  // session was at work.
  EXPECT_EQ(handoff->priorSessionID, "");
  EXPECT_EQ(handoff->continuity, "new");
  EXPECT_EQ(api.Calls(kSession).back().Body()["session_continuity_state"], "new");
  ExpectReleased(*leader);
}

// A Codex agent's homes lie in the environment the run got: the prior run's root
// when its directory is reused, a fresh root when reuse is refused.
TEST_F(TaskRunnerFixture, CodexAgentGetsTheHomesOfTheEnvironmentItRunsIn) {
  TaskPtr first = MakeTask("t-cx-first");
  ASSERT_TRUE(Run(first, "codex"));
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->root, PredictedRoot(*first));
  ExpectAgentEnvironment(*handoff, *first);
  const std::string priorWorkDir = handoff->workDir;

  struct Case {
    const char* name;
    bool leader;
    std::string issue;
    bool reused;
  };
  // Both cases offer the directory of the first run, and it still exists for the second. What
  // decides is the leader flag and the issue, not whether the path can be found.
  const Case cases[] = {
      {"follow-up on the same issue", false, "iss-1", true},
      {"leader on another issue", true, "iss-2", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPtr task = MakeTask("t-cx-" + std::to_string(n++));
    task->IsLeaderTask = c.leader;
    task->IssueID = c.issue;
    task->PriorWorkDir = priorWorkDir;
    handoff.reset();
    ASSERT_TRUE(Run(task, "codex"));
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->reuseSucceeded, c.reused);
    // In the first case the task is t-cx-0, yet its root is the one made for t-cx-first, the
    // parent of the reused directory. In the second, t-cx-1 gets the root worked out from its own
    // ID.
    EXPECT_EQ(handoff->root, c.reused ? PathDir(priorWorkDir) : PredictedRoot(*task));
    ExpectAgentEnvironment(*handoff, *task);
  }
}

TEST_F(TaskRunnerFixture, IssueSnapshotThatDoesNotBelongToTheTaskEndsBlockedBeforeAnything) {
  struct Case {
    const char* name;
    TaskEdit edit;
  };
  const Case cases[] = {
      {"schema 2", [](Task& t) { t.IssueContextSnapshot->SchemaVersion = 2; }},
      {"not available", [](Task& t) { t.IssueContextSnapshot->Available = false; }},
      {"another task", [](Task& t) { t.IssueContextSnapshot->TaskID = "t-else"; }},
  };
  // The task IDs take the first letter of the case name, which gives t-snap-s, t-snap-n and
  // t-snap-a. A new case needs a new first letter, or it shares its root with an older one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPtr task = MakeTask(std::string("t-snap-") + c.name[0]);
    // The snapshot is first filled to match the task in each field that is checked, and the case
    // then spoils one of them, so the blocked result can be put down to that field.
    protocol::IssueContextSnapshot snap;
    snap.SchemaVersion = 1;
    snap.Available = true;
    snap.WorkspaceID = task->WorkspaceID;
    snap.IssueID = task->IssueID;
    snap.TaskID = task->ID;
    task->IssueContextSnapshot = snap;
    c.edit(*task);
    // The number of calls is taken afresh for each case. It has to stay the same over the run: a
    // snapshot that does not fit ends the run before even the start report.
    const std::size_t before = api.Calls().size();
    Result<TaskResult> r = Run(task);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "blocked");
    EXPECT_EQ(r->FailureReason, "issue_context_unavailable");
    EXPECT_EQ(r->SessionContinuityState, "blocked");
    EXPECT_EQ(r->Comment, kIssueContextUnavailableComment);
    EXPECT_EQ(api.Calls().size(), before) << "the runner sent something";
    EXPECT_FALSE(PathExists(PredictedRoot(*task)));
  }
  // The same snapshot on a chat task is not examined.
  TaskPtr chat = MakeTask("t-snap-chat");
  chat->ChatSessionID = "chat-1";
  chat->IssueContextSnapshot = protocol::IssueContextSnapshot{};
  ASSERT_TRUE(Run(chat));
  EXPECT_TRUE(handoff);
}

TEST_F(TaskRunnerFixture, ChannelTaskThatLostItsSessionEndsBlockedAfterTheStartReport) {
  TaskPtr task = MakeTask("t-channel");
  task->ChannelID = "ch-1";
  task->ChannelMessageID = "m-1";
  task->PriorSessionID = "sess-gone";
  // Nothing creates this path, so there is no directory to reuse and the session cannot be picked
  // up. A channel task is then blocked, where the leader's follow-up above simply begins a new
  // session.
  task->PriorWorkDir = home.Join("nowhere/workdir");
  Result<TaskResult> r = Run(task);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(handoff) << "the agent must not start";
  EXPECT_EQ(r->Status, "blocked");
  EXPECT_EQ(r->FailureReason, "channel_context_unavailable");
  EXPECT_EQ(r->SessionContinuityState, "blocked");
  EXPECT_EQ(r->Comment, kChannelContextUnavailableComment);
  // The result names the root and the work directory even though no agent ran, because the
  // environment had already been prepared when the lost session was noticed.
  EXPECT_EQ(r->EnvRoot, PredictedRoot(*task));
  EXPECT_EQ(r->WorkDir, JoinPath(PredictedRoot(*task), "workdir"));
  // The check comes after the start report, unlike the one for the issue snapshot: the server sees
  // the task start and then a session pin with the state "blocked".
  EXPECT_EQ(Count(kStart), 1u);
  EXPECT_EQ(api.Calls(kSession).back().Body()["session_continuity_state"], "blocked");
  EXPECT_FALSE(PathExists(JoinPath(r->WorkDir, "CLAUDE.md"))) << "no brief for a blocked run";
  ExpectReleased(*task);
}

TEST_F(TaskRunnerFixture, EarlyErrorsOfTheChecks) {
  struct Case {
    const char* name;
    std::string provider;
    TaskEdit edit;
    std::string error;
    bool prefix = false;
  };
  IssueGoalExecution goal;
  goal.ID = "goal-1";
  goal.Generation = 1;
  // Each entry spoils a task that would otherwise run, mostly by one edit. The error is compared
  // whole unless `prefix` is set, which is for errors that end in a detail from further down.
  const Case cases[] = {
      {"goal key without goal", "codex", [](Task& t) { t.Context = R"({"goal":{}})"; }, "goal claim payload missing"},
      {"goal on claude", "claude", [goal](Task& t) { t.Goal = goal; }, "invalid goal execution contract"},
      {"goal in plan mode", "codex",
       [goal](Task& t) {
         // The provider is right for a goal here; it is the run mode in the context that does not
         // go with one. The case before has it the other way round, a goal with a provider that
         // does not take it.
         t.Goal = goal;
         t.Context = R"({"run_mode":"plan"})";
       },
       "invalid goal execution contract"},
      {"goal generation 0", "codex",
       [goal](Task& t) {
         t.Goal = goal;
         // The shared goal has generation 1, and the change is made on the task's copy, so the
         // cases after this one still start from 1.
         t.Goal->Generation = 0;
       },
       "invalid goal execution contract"},
      {"goal that cannot resume", "codex",
       [goal](Task& t) {
         t.Goal = goal;
         // The goal names a thread to go on with, but nothing in this case gives the task the
         // environment that thread was working in. Starting over in a new one would lose it, so
         // the run ends with an error.
         t.Goal->ThreadID = "thread-1";
       },
       "goal environment continuity unavailable"},
      {"no workspace", "claude", [](Task& t) { t.WorkspaceID.clear(); },
       "refusing to spawn agent: task has no workspace_id (task_id=t-err)"},
      {"unknown provider", "nope", [](Task&) {}, "no agent configured for provider \"nope\""},
      {"invalid source identity", "claude",
       [](Task& t) {
         t.Agent->SourceType = "runtime_imported";
         t.Agent->SourceSystem = "elsewhere";
       },
       "agent has invalid source identity (source_type=\"runtime_imported\" source_system=\"elsewhere\" "
       "prompt_ownership=\"\"): refusing to exec"},
      {"a model that would read as a flag", "codex", [](Task& t) { t.Agent->Model = "--yolo"; },
       "invalid model \"--yolo\": a model name cannot begin with \"-\""},
      {"shared billing", "claude", [](Task& t) { t.Agent->BillingAccount = "shared"; },
       "shared billing unavailable: ", true},
      {"environment cannot be prepared", "claude", [](Task& t) { t.ID = "t-err/.."; },
       "prepare execution environment: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPtr task = MakeTask("t-err");
    c.edit(*task);
    handoff.reset();
    Result<TaskResult> r = Run(task, c.provider);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(HasPrefix(r.error().Message(), c.error)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_FALSE(handoff);
    // Checked as a total and not as a difference: none of the cases gets as far as a start report,
    // so the count stays 0 through the whole table.
    EXPECT_EQ(Count(kStart), 0u);
    ExpectReleased(*task);
  }
}

TEST_F(TaskRunnerFixture, CapabilityRunsLeaveThroughTheirNeighbours) {
  const std::string atlasCtx = R"({"capability":{"key":"code-atlas","run_id":"run-1"}})";
  struct Case {
    const char* name;
    std::function<void(fakeRunnerHooks&)> hook;
    std::string context;
    std::string error;   // empty: a result
    std::size_t starts;  // start reports
    bool withWorkspace = false;
  };
  const Case cases[] = {
      {"invalid capability context",
       [](fakeRunnerHooks& h) { h.validateCapabilityTask = [](const Task&) { return NewError("invalid_capability_context"); }; },
       atlasCtx, "invalid_capability_context", 0},
      {"source verification",
       [&](fakeRunnerHooks& h) {
         h.codeAtlasContext = atlasRun("source_verification");
         // This neighbour stands in for the agent. The runner reports the start once, hands the
         // task over and passes the result on, without preparing a root or reaching the launch.
         h.verifyAtlasRepository = [](const Context&, const Task&) -> Result<TaskResult> {
           TaskResult r;
           r.Status = "completed";
           r.Comment = "verified";
           return r;
         };
       },
       atlasCtx, "", 1},
      {"snapshot fails",
       [&](fakeRunnerHooks& h) {
         // The task keeps its workspace in this case, because the snapshot is taken after the
         // workspace check. An empty workspace ID would end the run with a different error.
         h.codeAtlasContext = atlasRun("analysis");
         h.prepareCodeAtlasSnapshot = [](const Context&, const Task&) -> Result<codeAtlasSnapshot> {
           return Fail(NewError("snapshot: not a git repository"));
         };
       },
       atlasCtx, "snapshot: not a git repository", 0, true},
      {"refinement baseline is no JSON",
       [&](fakeRunnerHooks& h) { h.codeAtlasContext = atlasRun("refine", "code-atlas-refinement-v1", "{oops"); },
       atlasCtx, "invalid_capability_context", 0, true},
      {"meeting minutes before any other check",
       [](fakeRunnerHooks& h) {
         // The whole task goes to this neighbour. The runner sends no start report of its own for
         // it, hence the 0, and returns the neighbour's result as it is.
         h.executeMeeting = [](const Context&, Task&, const std::string&, int) -> Result<TaskResult> {
           TaskResult r;
           r.Status = "completed";
           r.Comment = "minutes";
           return r;
         };
       },
       R"({"capability":{"key":"meeting-minutes"}})", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRunnerHooks hooks;
    c.hook(hooks);
    SetHooks(hooks);
    // Two cases share the ID t-cap-s. That does no harm as long as no case leaves a root behind,
    // which the last check of the loop makes sure of.
    TaskPtr task = MakeTask(std::string("t-cap-") + c.name[0]);
    task->Context = c.context;
    // A capability run that leaves early never gets to the workspace check.
    if (!c.withWorkspace) task->WorkspaceID.clear();
    // The source verification case sends a start report that stays in the fake API's list, so
    // later cases have to count from where they begin.
    const std::size_t starts = Count(kStart);
    Result<TaskResult> r = Run(task);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Status, "completed");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(Count(kStart) - starts, c.starts);
    EXPECT_FALSE(handoff);
    EXPECT_FALSE(PathExists(PredictedRoot(*task)));
  }
}

TEST_F(TaskRunnerFixture, CustomProfileRunsWithoutATableEntry) {
  // The entry is found through the runtime ID the task carries. Its path goes to the launch as it
  // is written here, although nothing in the test creates such a file, and the agent's own model
  // is used as no table names one.
  profiles["rt-prof"] = runtimeProfileLaunch{"/opt/kimi/bin/kimi", "0.9", {"--yolo"}};
  TaskPtr task = MakeTask("t-prof");
  task->RuntimeID = "rt-prof";
  task->Agent->Model = "k2";
  ASSERT_TRUE(Run(task, "kimi"));
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->executablePath, "/opt/kimi/bin/kimi");
  EXPECT_EQ(handoff->model, "k2");
}

TEST_F(TaskRunnerFixture, RuntimeOwnedAgentLosesWhatThePlatformWouldHaveGivenIt) {
  TaskPtr task = MakeTask("t-owned");
  // The run strips the task it was given in place, so the checks below read the same agent object
  // through this reference after the run has ended.
  AgentData& a = *task->Agent;
  a.SourceType = "runtime_imported";
  a.SourceSystem = "ziverer";
  a.ExternalAgentID = "ext-7";
  a.PromptOwnership = "runtime";
  a.EnvUnset = {"OPENAI_API_KEY"};
  a.CustomEnv = {{"FOO", "bar"}};
  a.Model = "opus";
  runtimeapps::ConnectedApp app;
  task->ConnectedApps = {app};
  ASSERT_TRUE(Run(task));
  ASSERT_TRUE(handoff);
  EXPECT_EQ(a.Instructions, "");
  EXPECT_TRUE(a.CustomEnv.empty());
  // The list of variables to take away is kept: it gives the agent nothing, unlike the
  // instructions, the custom variables, the model and the connected apps, which are all dropped.
  EXPECT_EQ(a.EnvUnset, std::vector<std::string>{"OPENAI_API_KEY"});
  EXPECT_EQ(a.Name, "Ada");
  EXPECT_TRUE(task->ConnectedApps.empty());
  EXPECT_EQ(handoff->model, "sonnet") << "the agent's model is dropped";
  EXPECT_EQ(handoff->briefFile.find("Keep answers short."), std::string::npos);
}

// The brief and the prompt are made while the start report is on the wire, but
// nothing is written and nothing else is reported before its answer: a start report
// that never comes back leaves no brief, no progress and no pin.
TEST_F(TaskRunnerFixture, NothingIsWrittenOrReportedWhileTheStartReportIsOnTheWire) {
  api.Script(std::string(kStart), Reply::Hang());
  TaskPtr task = MakeTask("t-held-start");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The run stops inside its start report, so it needs a thread of its own. It uses the task and
  // the runner by reference; both have to outlive it, which `run.get()` below sees to.
  std::future<Result<TaskResult>> run =
      std::async(std::launch::async, [&, ctx = ctx] { return runner->runTask(ctx, task, "claude", 0, log.logger); });
  ASSERT_TRUE(api.WaitForCalls(kStart, 1));
  const std::string workDir = JoinPath(PredictedRoot(*task), "workdir");
  EXPECT_TRUE(PathExists(workDir)) << "the environment is prepared before the start report";
  // These checks are made while the report is known to be unanswered. They are repeated after the
  // run has ended, so that a brief or a report sent late, on the way out, is caught as well.
  EXPECT_FALSE(PathExists(JoinPath(workDir, "CLAUDE.md")));
  EXPECT_EQ(Count(kProgress), 0u);
  EXPECT_EQ(Count(kSession), 0u);
  // Ending the context ends the hanging request. The run takes that for a failed start and
  // returns, which lets the future be collected.
  cancel();
  Result<TaskResult> r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().Message(), "start task failed: ")) << r.error().Message();
  EXPECT_FALSE(handoff);
  EXPECT_FALSE(PathExists(JoinPath(workDir, "CLAUDE.md")));
  EXPECT_EQ(Count(kProgress), 0u);
  EXPECT_EQ(Count(kSession), 0u);
  ExpectReleased(*task);
}

TEST_F(TaskRunnerFixture, FailedStartReportStopsTheLeaseAndWritesNoBrief) {
  api.Script(std::string(kStart), Reply::Status(409, R"({"error":"already started"})"));
  TaskPtr task = MakeTask("t-start");
  Result<TaskResult> r = Run(task);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().Message(), "start task failed: ")) << r.error().Message();
  EXPECT_FALSE(handoff);
  EXPECT_FALSE(PathExists(JoinPath(PredictedRoot(*task), "workdir/CLAUDE.md")));
  ExpectReleased(*task);
  ASSERT_TRUE(api.WaitForCalls(kStartup, 1));
  bool startFailed = false;
  const Json obs = api.Calls(kStartup)[0].Body();
  for (const Json& o : obs["observations"]) {
    // The error class is "network" although the server did answer, with a 409: the stage records a
    // failed start report, not the reason the server gave.
    if (o["stage"] == "daemon_claim_to_task_start") startFailed = o["result"] == "error" && o["error_class"] == "network";
  }
  EXPECT_TRUE(startFailed) << obs.dump();
}

TEST_F(TaskRunnerFixture, FailedPreparationIsReportedAsTheWorkDirectoryStage) {
  // The slash and the dots in the ID are what make the preparation fail, as in the table of early
  // errors.
  TaskPtr task = MakeTask("t-bad/..");
  ASSERT_FALSE(Run(task));
  ASSERT_TRUE(api.WaitForCalls(kStartup, 1));
  const Json body = api.Calls(kStartup)[0].Body();
  const Json& obs = body["observations"];
  // Exactly one observation: the run ended before the start report, so the claim to start stage
  // was never measured and must not be sent.
  ASSERT_EQ(obs.size(), 1u) << obs.dump();
  EXPECT_EQ(obs[0]["stage"], "workdir_prepare_or_reuse");
  EXPECT_EQ(obs[0]["result"], "error");
  EXPECT_EQ(obs[0]["error_class"], "invalid_state");
}

// The brief is written as well as the work directory allows: an instruction file
// that cannot be written is logged and the agent still starts with the brief in hand.
TEST_F(TaskRunnerFixture, FailedBriefInjectionDoesNotStopTheRun) {
  TaskPtr first = MakeTask("t-brief-first");
  ASSERT_TRUE(Run(first));
  const std::string workDir = handoff->workDir;
  const std::string briefPath = JoinPath(workDir, "CLAUDE.md");
  std::error_code ec;
  // The first run wrote a real file here. It has to go before a directory can be made under the
  // same name, and that directory is what stops the second run from writing its brief.
  fs::remove(briefPath, ec);
  ASSERT_TRUE(MkdirAll(briefPath, 0755) == Error{});  // no file can be written here now

  TaskPtr follow = MakeTask("t-brief-follow");
  follow->PriorWorkDir = workDir;
  handoff.reset();
  Result<TaskResult> r = Run(follow);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->workDir, workDir);
  EXPECT_FALSE(handoff->brief.empty());
  // The launch holds the brief as text although there is no instruction file to read; an agent
  // started from this handoff does not depend on the file.
  EXPECT_EQ(handoff->briefFile, "");
  bool warned = false;
  for (const auto& l : log.Lines()) {
    warned = warned || l.find("execenv: inject runtime config failed (non-fatal)") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  ExpectReleased(*follow);
}

// Cleanups run last-registered first: when the snapshot's cleanup runs, the store pin
// taken after it is gone while the root pin and the repo refs taken before it remain.
TEST_F(TaskRunnerFixture, CleanupsRunInReverseOrderOfRegistration) {
  const std::string store = home.Join("codex-store");
  struct Seen {
    bool ran = false;
    bool storeFree = false;
    bool rootPinned = false;
    std::string ref;
  };
  // Shared between the test and the cleanup stored with the snapshot. The cleanup runs while the
  // run is on its way out and fills this in, and the test reads it afterwards.
  auto seen = std::make_shared<Seen>();
  TaskPtr task = MakeTask("t-order");
  const std::string root = PredictedRoot(*task);
  fakeRunnerHooks hooks;
  // A fixed path in place of the computed one, so that the test can ask about the very store the
  // run pins.
  hooks.codexSessionStorePath = [store](const std::string&, const std::string&, const std::string&) { return store; };
  hooks.prepareCodeAtlasSnapshot = [this, seen, store, root](const Context&, const Task& t) -> Result<codeAtlasSnapshot> {
    return codeAtlasSnapshot{"", [this, seen, store, root, id = t.ID] {
                               seen->ran = true;
                               // Asking to reserve the store for deletion serves as a probe: it is
                               // granted when no run has the store pinned. The reservation is
                               // given back at once, so that the probe leaves no hold of its own.
                               auto [release, ok] = pins.reserveCodexStoreForDeletion(store);
                               seen->storeFree = ok;
                               if (release) release();
                               seen->rootPinned = pins.isActiveEnvRoot(root);
                               // The ref is still "main" while the run's entry exists. An empty
                               // answer would mean the repository refs had been cleared before the
                               // snapshot's cleanup, the wrong way round.
                               seen->ref = repos_.taskRepoDefaultRef("ws-1", id, "https://git.example/r.git");
                             }};
  };
  // The launch fails on purpose, so the order is seen on the error path, and it also shows that
  // the pin, free again in the cleanup, was there during the run.
  hooks.launch = [this, store](const Context&, Task&, preparedTask&, cleanupStack&) -> Result<TaskResult> {
    auto [release, ok] = pins.reserveCodexStoreForDeletion(store);
    EXPECT_FALSE(ok) << "the store must be pinned during the run";
    if (release) release();
    return Fail(NewError("launch failed"));
  };
  SetHooks(hooks);
  Result<TaskResult> r = Run(task, "codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "launch failed");
  ASSERT_TRUE(seen->ran);
  EXPECT_TRUE(seen->storeFree);
  EXPECT_TRUE(seen->rootPinned);
  EXPECT_EQ(seen->ref, "main");
  ExpectReleased(*task);
}

// Gives each test a directory like one of the user's own, with an instruction file and a source
// file in it, and tasks that work there in place. It lies outside the workspaces root, so the
// runner may not treat it as its own to replace.
class LocalDirectoryRun : public TaskRunnerFixture {
 protected:
  void SetUp() override {
    TaskRunnerFixture::SetUp();
    dir = home.Join("projects/app");
    ASSERT_TRUE(MkdirAll(dir, 0755) == Error{});
    ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, "CLAUDE.md"), "# My own notes\n", 0644) == Error{});
    ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, "main.go"), "package main\n", 0644) == Error{});
    // Taken last, when both files are in place: this is the state a run has to restore.
    before = snapshotDir(dir);
  }

  TaskPtr LocalTask(const std::string& id) {
    TaskPtr t = MakeTask(id);
    ProjectResourceData res;
    res.ID = "res-1";
    res.ResourceType = "local_directory";
    // The daemon ID is the one in the base settings. The reference ties the path to one daemon, so
    // the two have to agree for the directory to be used.
    res.ResourceRef = Json{{"local_path", dir}, {"daemon_id", "daemon-1"}}.dump();
    t->ProjectResources = {res};
    return t;
  }

  std::string dir;
  std::map<std::string, std::string> before;
};

TEST_F(LocalDirectoryRun, TheUsersDirectoryCarriesTheBriefDuringTheRunAndIsRestoredAfter) {
  TaskPtr task = LocalTask("t-local");
  ASSERT_TRUE(Run(task));
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->workDir, dir);
  EXPECT_TRUE(handoff->localDirectory);
  // The user's text stays at the top, and the brief follows in a marked block. The markers are
  // what let the runner tell its own part from the user's.
  EXPECT_TRUE(HasPrefix(handoff->briefFile, "# My own notes\n")) << handoff->briefFile;
  EXPECT_NE(handoff->briefFile.find(execenv::kRuntimeBlockBegin), std::string::npos);
  // Compares names as well as bytes, so a helper file left next to the instruction file would fail
  // here too.
  EXPECT_EQ(snapshotDir(dir), before);
}

TEST_F(LocalDirectoryRun, EveryWayOutAfterPreparationLeavesTheDirectoryAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Task&, fakeRunnerHooks&)> setup;
    std::string error;  // what the run ends with; empty: the blocked result
  };
  const Case cases[] = {
      {"start report fails",
       [this](Task&, fakeRunnerHooks&) { api.Script(kStart, {Reply::Status(500), Reply::JSON(200, Json::object())}); },
       "start task failed: "},
      {"temp dir cannot be made",
       [](Task&, fakeRunnerHooks& h) {
         h.ensureTaskTempDir = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
           return Fail(NewError("no space left on device"));
         };
       },
       "prepare task temp dir: no space left on device"},
      {"continuity blocked",
       [](Task& t, fakeRunnerHooks&) {
         t.ChannelID = "ch-1";
         t.PriorSessionID = "sess-gone";
       },
       ""},
      {"launch fails",
       [](Task&, fakeRunnerHooks& h) {
         h.launch = [](const Context&, Task&, preparedTask&, cleanupStack&) -> Result<TaskResult> {
           return Fail(NewError("agent crashed"));
         };
       },
       "agent crashed"},
  };
  // The first case scripts two start answers, a 500 for itself and a 200 for the next run that
  // reports a start. Without the second, a later case could end on the wrong error.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPtr task = LocalTask("t-local-" + std::to_string(n++));
    fakeRunnerHooks hooks;
    c.setup(*task, hooks);
    SetHooks(hooks);
    ExpectWayOut(Run(task), c.error);
    // The cases share one directory, so this is checked after each of them; otherwise a trace left
    // by one run would be blamed on the next.
    EXPECT_EQ(snapshotDir(dir), before);
    ExpectReleased(*task);
  }
}

// Every way out once the run holds something gives back what it took, the last taken
// first. Watched from outside: the per-task records, the repository refs, the root
// pins, the Codex store pin, the temp directory and what the run added to the user's
// directory; the test's own snapshot and code-atlas cleanups log themselves.
TEST_F(LocalDirectoryRun, EachWayOutGivesBackWhatItTookLastFirst) {
  const std::string store = home.Join("codex-store");
  std::string tempDir;
  // Made anew for each case, so that what one setup replaces does not carry over. The two cleanups
  // made here write to `released` themselves, because nothing outside shows that they ran.
  auto baseHooks = [&] {
    fakeRunnerHooks h;
    h.prepareCodeAtlasSnapshot = [this](const Context&, const Task&) -> Result<codeAtlasSnapshot> {
      return codeAtlasSnapshot{"", [this] { released.push_back("snapshot"); }};
    };
    h.cleanupCodeAtlasEnvironment = [this](const std::string&, const std::string&, const std::string&,
                                           const std::string&) {
      released.push_back("atlas env");
      return Error{};
    };
    h.codexSessionStorePath = [store](const std::string&, const std::string&, const std::string&) { return store; };
    // Calls the real function and keeps the path it returns, which the test could not know
    // beforehand. On an error the path stays empty, and the watch below takes that as nothing
    // held.
    h.ensureTaskTempDir = [this, &tempDir](const std::string& root, const std::string& ws, const std::string& id) {
      Result<std::string> made = tavix::daemon::ensureTaskTempDir(root, ws, id, home.env);
      if (made) tempDir = *made;
      return made;
    };
    return h;
  };
  auto launchFails = [](fakeRunnerHooks& h) {
    h.launch = [](const Context&, Task&, preparedTask&, cleanupStack&) -> Result<TaskResult> {
      return Fail(NewError("agent crashed"));
    };
  };
  using Setup = std::function<void(Task&, fakeRunnerHooks&)>;
  struct Case {
    const char* name;
    std::string provider;
    bool local;
    Setup setup;
    std::string error;  // a prefix of the run's error; empty: the blocked result
    std::vector<std::string> order;
    bool failStart = false;
  };
  // What a run holds by the time the snapshot is taken, in the order it lets go. The provider was
  // recorded first and so leaves last.
  const std::vector<std::string> ordinaryRun = {"snapshot", "predicted root", "repo refs", "provider"};
  // Puts what was taken later in front of the ordinary tail. For example, `after({"temp dir",
  // "sidecars"})` gives temp dir, sidecars, snapshot, predicted root, repo refs, provider.
  auto after = [&](std::vector<std::string> first) {
    first.insert(first.end(), ordinaryRun.begin(), ordinaryRun.end());
    return first;
  };
  // An order lists what the run held at its way out and nothing more, so a step that failed does
  // not appear: where the temp directory cannot be made there is no "temp dir", and where the
  // snapshot fails there is no "snapshot".
  const Case cases[] = {
      {"no workspace id", "claude", false,
       [](Task& t, fakeRunnerHooks&) {
         // This run ends before the repository refs and the roots are recorded, so just the
         // provider and the two channel records come back, the channel ones last because they were
         // taken first.
         t.ChannelID = "ch-1";
         t.ChannelMessageID = "m-1";
         t.ChannelContextSnapshot = R"({"repo_decision":{}})";
         t.WorkspaceID.clear();
       },
       "refusing to spawn agent: task has no workspace_id", {"provider", "channel context", "channel repo decision"}},
      {"unknown provider", "nope", false, [](Task&, fakeRunnerHooks&) {}, "no agent configured",
       {"repo refs", "provider"}},
      {"invalid source identity", "claude", false,
       [](Task& t, fakeRunnerHooks&) {
         t.Agent->SourceType = "runtime_imported";
         t.Agent->SourceSystem = "elsewhere";
       },
       "agent has invalid source identity", {"repo refs", "provider"}},
      {"snapshot fails", "claude", false,
       [this](Task& t, fakeRunnerHooks& h) {
         // The prior directory does not exist, yet its root is pinned before the runner finds that
         // out, and so it has to be released too.
         t.PriorWorkDir = home.Join("elsewhere/env-1/workdir");
         h.codeAtlasContext = atlasRun("analysis");
         h.prepareCodeAtlasSnapshot = [](const Context&, const Task&) -> Result<codeAtlasSnapshot> {
           return Fail(NewError("snapshot: not a git repository"));
         };
       },
       "snapshot: not a git repository", {"prior root", "predicted root", "repo refs", "provider"}},
      {"refinement baseline is no JSON", "claude", false,
       [](Task&, fakeRunnerHooks& h) { h.codeAtlasContext = atlasRun("refine", "code-atlas-refinement-v1", "{oops"); },
       "invalid_capability_context", ordinaryRun},
      {"shared billing unavailable", "claude", false,
       [](Task& t, fakeRunnerHooks&) { t.Agent->BillingAccount = "shared"; }, "shared billing unavailable: ",
       ordinaryRun},
      {"hermes profile unresolved", "hermes", false,
       [](Task&, fakeRunnerHooks& h) {
         h.resolveHermesProfile = [](const AgentData&) -> Result<hermesProfile> { return Fail(NewError("no profile")); };
       },
       "resolve hermes profile: no profile", ordinaryRun},
      {"environment cannot be prepared", "codex", false,
       [this](Task& t, fakeRunnerHooks&) {
         // A goal's directory where the task's root would be is never replaced.
         ASSERT_TRUE(MkdirAll(PredictedRoot(t), 0755) == Error{});
         // The Codex store is pinned ahead of the preparation, so it is in this order although no
         // environment was made.
         ASSERT_TRUE(WriteFileAtomic(JoinPath(PredictedRoot(t), ".goal_identity.json"), "{}", 0600) == Error{});
       },
       "prepare execution environment: execenv: refusing to replace goal environment", after({"codex store"})},
      {"temp dir cannot be made", "codex", true,
       [](Task&, fakeRunnerHooks& h) {
         h.ensureTaskTempDir = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
           return Fail(NewError("no space left on device"));
         };
       },
       "prepare task temp dir: no space left on device", after({"sidecars", "codex store"})},
      {"start report fails", "claude", true, [](Task&, fakeRunnerHooks&) {}, "start task failed: ",
       after({"temp dir", "sidecars"}), true},
      {"code atlas run whose start report fails", "claude", false,
       [](Task&, fakeRunnerHooks& h) { h.codeAtlasContext = atlasRun("analysis"); }, "start task failed: ",
       after({"temp dir", "atlas env"}), true},
      {"continuity blocked", "claude", true,
       [](Task& t, fakeRunnerHooks&) {
         // No "brief" in this order: a blocked run never writes one, while the sidecars and the
         // temp directory were already there when the lost session was noticed.
         t.ChannelID = "ch-1";
         t.PriorSessionID = "sess-gone";
       },
       "", {"temp dir", "sidecars", "snapshot", "predicted root", "repo refs", "provider", "channel context"}},
      {"launch fails", "claude", true, [&](Task&, fakeRunnerHooks& h) { launchFails(h); }, "agent crashed",
       after({"brief", "temp dir", "sidecars"})},
      // The reused root is pinned twice, as the prior work directory's parent and as the
      // environment's root; it is free only once the earlier pin goes too.
      {"launch fails in a reused directory", "claude", false,
       [&](Task& t, fakeRunnerHooks& h) {
         // The prior run needs a launch that works, so it gets plain base hooks. The failing
         // launch goes into `h`, which is installed after the setup returns.
         SetHooks(baseHooks());
         TaskPtr prior = MakeTask("t-ord-prior");
         ASSERT_TRUE(Run(prior));
         t.PriorWorkDir = handoff->workDir;
         t.PriorSessionID = "sess-1";
         launchFails(h);
       },
       "agent crashed", {"temp dir", "snapshot", "prior root", "predicted root", "repo refs", "provider"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t-ord-" + std::to_string(n++);
    TaskPtr task = c.local ? LocalTask(id) : MakeTask(id);
    fakeRunnerHooks hooks = baseHooks();
    c.setup(*task, hooks);
    // Just this run's start fails; the 200 behind the 500 is there for the next run that reports
    // one.
    if (c.failStart) api.Script(kStart, {Reply::Status(500), Reply::JSON(200, Json::object())});
    SetHooks(hooks);
    // Forgets the path of the case before, so that the watch does not look at a directory this run
    // never made.
    tempDir.clear();
    // Comes after the setup, which may itself run a task. The list compared below has to hold the
    // releases of this run alone.
    WatchRun(*task);
    if (c.provider == "codex") {
      // A watch answers true while the run holds the thing. A granted reservation means the store
      // is free, hence the negation, and it is returned at once so that the next look is not
      // misled by this one.
      WatchRelease("codex store", [this, store] {
        auto [release, free] = pins.reserveCodexStoreForDeletion(store);
        if (release) release();
        return !free;
      });
    }
    WatchRelease("temp dir", [&] { return !tempDir.empty() && PathExists(tempDir); });
    // This looks at the user's directory and nowhere else, so the case in a reused environment has
    // no "brief" in its order although a brief is written there.
    WatchRelease("brief", [this] { return ReadFile(JoinPath(dir, "CLAUDE.md")).value_or("") != "# My own notes\n"; });
    WatchRelease("sidecars", [this] {
      for (const auto& [path, text] : snapshotDir(dir)) {
        // Counts added paths and ignores changed text, so the brief put into the existing
        // instruction file is not taken for a sidecar and the two can be told apart in the order.
        if (!before.count(path)) return true;
      }
      return false;
    });
    ExpectWayOut(Run(task, c.provider), c.error);
    EXPECT_EQ(released, c.order);
    EXPECT_EQ(snapshotDir(dir), before);
    ExpectReleased(*task);
  }
}

TEST_F(TaskRunnerFixture, PrepareLeaseRenewsWhilePreparingAndStopsAtTheStartReport) {
  // The code-wiki step holds the run until the test has seen the lease renewed.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  fakeRunnerHooks hooks;
  // Stops the run in the middle of its preparation: it reports that it was reached and then waits
  // for `go`. It borrows the test's mutex and flags, so the run has to end before they go out of
  // scope.
  struct heldWiki final : codeWikiCopies {
    heldWiki(std::mutex& mu, std::condition_variable& cv, bool& held, bool& go) : mu(mu), cv(cv), held(held), go(go) {}
    std::string ensureCodeWikiCache(const Context&, const std::string&, const CodeWikiContextData&) override {
      std::unique_lock lk(mu);
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      return std::string();
    }
    void syncCodeWikiSnapshot(const Context&, const Task&) override {}
    std::mutex& mu;
    std::condition_variable& cv;
    bool& held;
    bool& go;
  };
  hooks.codeWiki = std::make_shared<heldWiki>(mu, cv, held, go);
  // Empty until the launch is reached, so a run that never got there is not mistaken for one whose
  // lease had ended.
  std::optional<bool> leaseAtLaunch;
  std::size_t startsAtLaunch = 0;
  hooks.launch = [&](const Context&, Task& t, preparedTask&, cleanupStack&) -> Result<TaskResult> {
    leaseAtLaunch = leases.running(t.RuntimeID, t.ID);
    startsAtLaunch = Count(kStart);
    return TaskResult{};
  };
  SetHooks(hooks);
  TaskPtr task = MakeTask("t-lease");
  task->CodeWikiContext = CodeWikiContextData{"wiki-1", "", "", {}, ""};
  auto running = std::async(std::launch::async, [&] { return Run(task); });
  {
    std::unique_lock lk(mu);
    // The flag is checked as well as the signal, so it does not matter whether the run got to the
    // code-wiki step before or after this wait began.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return held; }));
  }
  EXPECT_TRUE(leases.running("rt-1", "t-lease")) << "the lease is renewed while the run prepares";
  EXPECT_EQ(Count(kStart), 0u);
  {
    std::lock_guard lk(mu);
    // Set under the mutex, so the waiting run cannot check the flag, miss the signal and then
    // sleep on.
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(running.get());
  // One start report had gone out by the time of the launch and none while the run was held, so
  // the end of the lease falls between the two.
  EXPECT_EQ(startsAtLaunch, 1u);
  ASSERT_TRUE(leaseAtLaunch);
  EXPECT_FALSE(*leaseAtLaunch) << "the start report ends the lease";
  ExpectReleased(*task);
}

TEST_F(TaskRunnerFixture, StartingTheCodeWikiUploadDoesNotHoldTheLaunchUp) {
  // The upload's thread takes long to start (held by the services until the launch or
  // 5 s): the launch must not wait for it, and the upload still starts once.
  std::mutex mu;
  std::condition_variable cv;
  bool launched = false;
  int wikiStarts = 0;
  std::optional<bool> launchedBeforeWikiStart;
  fakeRunnerHooks hooks;
  struct quietWiki final : codeWikiCopies {
    std::string ensureCodeWikiCache(const Context&, const std::string&,
                                    const CodeWikiContextData&) override {
      return std::string();
    }
    void syncCodeWikiSnapshot(const Context&, const Task&) override {}
  };
  hooks.codeWiki = std::make_shared<quietWiki>();
  hooks.launch = [&](const Context&, Task&, preparedTask&, cleanupStack&) -> Result<TaskResult> {
    std::lock_guard lk(mu);
    launched = true;
    cv.notify_all();
    return TaskResult{};
  };
  SetHooks(hooks);
  services.setAfterStart([&](const std::string& name) {
    // Other threads the runner starts pass straight through; holding them as well would make the
    // test measure something else.
    if (!HasPrefix(name, "code wiki sync")) return;
    std::unique_lock lk(mu);
    ++wikiStarts;
    // The wait returns the state of the flag: true if the launch came within the 5 seconds, false
    // if they ran out. A launch that waited for this thread would thus show up as false and not as
    // a test that never ends.
    launchedBeforeWikiStart = cv.wait_for(lk, std::chrono::seconds(5), [&] { return launched; });
  });
  TaskPtr task = MakeTask("t-wiki-start");
  ASSERT_TRUE(Run(task));
  // The callback writes these values under the same mutex, so they are read under it too.
  std::lock_guard lk(mu);
  EXPECT_EQ(wikiStarts, 1);
  ASSERT_TRUE(launchedBeforeWikiStart);
  EXPECT_TRUE(*launchedBeforeWikiStart) << "the launch waited for the upload's thread to start";
  ExpectReleased(*task);
}

TEST_F(TaskRunnerFixture, HermesProfileAndMcpMergeGoThroughTheirHooks) {
  fakeRunnerHooks hooks;
  // Both hooks fail in one run, but not alike: the failed merge is logged and the run goes on,
  // while the failed profile ends it. Seeing the warning together with this error shows that the
  // merge comes first.
  hooks.resolveHermesProfile = [](const AgentData&) -> Result<hermesProfile> {
    return Fail(NewError("profile \"work\" not found"));
  };
  hooks.mergeRuntimeAndAgentMcpConfig = [](const std::string&, const std::string&) -> Result<std::string> {
    return Fail(NewError("bad runtime mcp"));
  };
  SetHooks(hooks);
  TaskPtr task = MakeTask("t-hermes");
  task->Agent->MCPConfig = R"({"mcpServers":{}})";
  Result<TaskResult> r = Run(task, "hermes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resolve hermes profile: profile \"work\" not found");
  bool warned = false;
  for (const auto& l : log.Lines()) warned = warned || l.find("mcp_config: runtime merge failed") != std::string::npos;
  EXPECT_TRUE(warned);
  ExpectReleased(*task);
}

TEST_F(TaskRunnerFixture, DefaultHermesProfileResolutionReadsTheAgentsArguments) {
  // With no hook set for it, the profile is resolved by the runner's own code, from the agent's
  // arguments.
  SetHooks(fakeRunnerHooks{});
  TaskPtr task = MakeTask("t-hermes-profile");
  // Given as "Root", while the error names "root": the name is put into lower case before it is
  // compared with the reserved ones, so a different spelling does not get past the check.
  task->Agent->CustomArgs = {"--profile=Root"};
  Result<TaskResult> r = Run(task, "hermes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resolve hermes profile: hermes profile name \"root\" is reserved");
  ExpectReleased(*task);
}

}  // namespace
}  // namespace tavix::daemon::runnertest
