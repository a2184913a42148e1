// The launch half of the task runner: a real run of runTask with a scripted backend
// behind the daemon's backend factory, and the classification and trace rules alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "protocol/task_token.h"
#include "daemon/runner/exec_retry.h"
#include "task_runner_fixture.h"
#include "daemon/scripted_backend.h"
#include "support/captured_log.h"
#include "taskfailure/classify.h"

namespace tavix::daemon {
namespace {

using runnertest::TaskRunnerFixture;
using testing::Completed;
using testing::Outcome;
using testing::ScriptedBackend;
using testing::ScriptedRun;
using testing::Text;

// The factory hands out views of one shared scripted backend.
class sharedBackend final : public agent::Backend {
 public:
  // Shares ownership, so the scripts and recorded calls outlive the wrapper that a run owns and
  // drops.
  explicit sharedBackend(std::shared_ptr<ScriptedBackend> b) : b_(std::move(b)) {}
  tavix::Result<std::shared_ptr<agent::Session>> Execute(const Context& ctx, const std::string& prompt,
                                                         agent::ExecOptions opts) override {
    return b_->Execute(ctx, prompt, std::move(opts));
  }

 private:
  std::shared_ptr<ScriptedBackend> b_;
};

// Runs go through the real launch, and each backend the runner asks for adds one entry to `kinds`
// and one to `configs` at the same index. A test that runs several tasks finds them there in run
// order.
class LaunchTest : public TaskRunnerFixture {
 protected:
  void SetUp() override {
    TaskRunnerFixture::SetUp();
    taskRunnerHooks hooks;
    // The base fixture has installed a launch that only records what it is handed; clearing it
    // lets the run reach the backend factory.
    hooks.launch = nullptr;
    runner->setTaskRunnerHooks(hooks);
    runner->setBackendFactory([this](const std::string& kind, agent::Config cfg) -> Result<std::unique_ptr<agent::Backend>> {
      kinds.push_back(kind);
      configs.push_back(cfg);
      return std::unique_ptr<agent::Backend>(new sharedBackend(backend));
    });
  }

  // Replaces the fixture's token with one that carries the task token prefix. The tests compare
  // the agent's TAVIX_TOKEN with this field, not with the fixture's constant.
  TaskPtr TokenTask(const std::string& id) {
    TaskPtr t = MakeTask(id);
    t->AuthToken = std::string(protocol::kTaskTokenPrefix) + "secret";
    return t;
  }

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::vector<std::string> kinds;
  std::vector<agent::Config> configs;
};

// Usage is kept by model name, so results of two attempts on the same model can be added up. The
// last two token counts stay zero.
agent::Result WithUsage(agent::Result r, std::string model, std::int64_t in, std::int64_t out) {
  r.Usage[std::move(model)] = agent::TokenUsage{in, out, 0, 0};
  return r;
}

TEST_F(LaunchTest, ARunCompletesWithTheAgentsOutputSessionAndUsage) {
  backend->Add([](ScriptedRun& run) {
    run.Send(Text("working"));
    run.Finish(WithUsage(Completed("all done", "sess-1"), "sonnet", 10, 5));
  });
  TaskPtr task = TokenTask("t-run");
  Result<TaskResult> r = Run(task);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->Comment, "all done");
  EXPECT_EQ(r->SessionID, "sess-1");
  ASSERT_EQ(r->Usage.size(), 1u);
  // The backend reports usage by model only; the provider is filled in by the run.
  EXPECT_EQ(r->Usage[0].Provider, "claude");
  EXPECT_EQ(r->Usage[0].InputTokens, 10);

  ASSERT_EQ(kinds, std::vector<std::string>{"claude"});
  EXPECT_EQ(configs[0].Env.at("TAVIX_TOKEN"), task->AuthToken);
  EXPECT_EQ(configs[0].TaskID, "t-run");
  std::vector<ScriptedBackend::Call> calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].opts.Cwd, r->WorkDir);
  // The task names no model, so this is the default of the "claude" entry in the fixture's agent
  // table.
  EXPECT_EQ(calls[0].opts.Model, "sonnet");
  EXPECT_EQ(calls[0].opts.ApprovalPolicy, "auto");
  EXPECT_TRUE(calls[0].opts.StartupStageCallback);
  EXPECT_FALSE(calls[0].prompt.empty());
  // The transcript reached the server.
  EXPECT_FALSE(api.Calls("POST /api/daemon/tasks/{task}/messages").empty());
  // The work directory outlives the run, but the root's pin, the repository refs and the prepare
  // lease must not.
  ExpectReleased(*task);
}

// A Codex run gets its own Codex home, whose configuration holds the shell
// allowlist the run's options carry.
TEST_F(LaunchTest, ACodexRunGetsItsHomeAndShellAllowlist) {
  const std::optional<std::string> oldCodexHome = LookupEnv("CODEX_HOME");
  // Sets the variable to a path under the temporary home, so the outcome doesn't depend on a
  // CODEX_HOME of whoever runs the tests.
  Setenv("CODEX_HOME", home.Join("user-codex"));
  backend->Add([](ScriptedRun& run) { run.Finish(Completed("done", "thread-1")); });
  TaskPtr task = TokenTask("t-codex");
  Result<TaskResult> r = Run(task, "codex");
  // The variable belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early. An unset variable is unset again and not set to an empty string.
  if (oldCodexHome) {
    Setenv("CODEX_HOME", *oldCodexHome);
  } else {
    Unsetenv("CODEX_HOME");
  }
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "completed");
  ASSERT_EQ(configs.size(), 1u);
  const std::string codexHome = configs[0].Env.at("CODEX_HOME");
  // The user's home set above ends in "user-codex", so this name shows that the agent was pointed
  // at the run's own home.
  EXPECT_EQ(PathBase(codexHome), "codex-home");
  std::vector<ScriptedBackend::Call> calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The list holds variable names, not values. Both the token and the run's Codex home must be on
  // it, or commands in the agent's shell would start without them.
  const std::vector<std::string>& allow = calls[0].opts.CodexShellEnvIncludeOnly;
  EXPECT_NE(std::find(allow.begin(), allow.end(), "TAVIX_TOKEN"), allow.end());
  EXPECT_NE(std::find(allow.begin(), allow.end(), "CODEX_HOME"), allow.end());
  auto config = ReadFile(JoinPath(codexHome, "config.toml"));
  ASSERT_TRUE(config);
  EXPECT_TRUE(Contains(*config, "sandbox_mode = ")) << *config;
  // Matches the table header and its first key as one piece of text, so a key written between the
  // two would fail this check.
  EXPECT_TRUE(Contains(*config, "[shell_environment_policy]\ninherit = 'all'")) << *config;
  EXPECT_TRUE(Contains(*config, "'TAVIX_TOKEN'")) << *config;
  ExpectReleased(*task);
}

// Live input is offered to Codex issue runs outside goal and plan mode only.
TEST(LiveInputOffer, OnlyCodexIssueRunsWithoutGoalOutsidePlanMode) {
  struct Case {
    std::string provider;
    bool goal;
    std::string issueID;
    std::string runMode;
    bool offered;
  };
  // The first row is the offered case, and each refused row differs from it in a single field, so
  // a failure points at one condition. An empty run mode counts as not being plan mode.
  const Case cases[] = {
      {"codex", false, "iss-1", "normal", true},  {"codex", false, "iss-1", "", true},
      {"codex", true, "iss-1", "normal", false},  {"codex", false, "", "normal", false},
      {"codex", false, "iss-1", "plan", false},   {"claude", false, "iss-1", "normal", false},
      {"opencode", false, "iss-1", "normal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " goal=" + (c.goal ? "yes" : "no") + " issue=" + c.issueID + " mode=" + c.runMode);
    Task task;
    task.IssueID = c.issueID;
    // An engaged but otherwise empty goal is enough; only its presence matters here.
    if (c.goal) task.Goal = IssueGoalExecution{};
    EXPECT_EQ(offersLiveInput(c.provider, task, c.runMode), c.offered);
  }
}

// Through a run: the options carry the hook exactly when live input is offered, and
// each turn's registration starts live input for the task with the turn's ids and
// handler, handing back the starter's stop function.
TEST_F(LaunchTest, TheRunsLiveInputHookStartsLiveInputForItsTask) {
  const std::optional<std::string> oldCodexHome = LookupEnv("CODEX_HOME");
  Setenv("CODEX_HOME", home.Join("user-codex"));
  struct Started {
    std::string taskID, threadID, turnID, handed;
  };
  std::vector<Started> started;
  int stops = 0;
  // Stands in for the live-input starter. It calls the handler at once and keeps the answer, so
  // "in-1" and "hello" come back as "in-1:hello" and prove that the handler of this very turn was
  // passed on. The returned function counts how often the turn is stopped.
  startTaskInput = [&](const Context&, const std::string& taskID, const std::string& threadID,
                       const std::string& turnID, agent::LiveInputHandler handler) {
    started.push_back({taskID, threadID, turnID, handler(Context::Background(), "in-1", "hello")});
    return std::function<void()>([&stops] { ++stops; });
  };
  struct Case {
    std::string provider;
    std::string issueID;
    std::string context;
    bool hooked;
  };
  const Case cases[] = {
      {"codex", "iss-1", "", true},
      {"codex", "iss-1", R"({"run_mode":"plan"})", false},
      {"codex", "", "", false},
      {"claude", "iss-1", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " issue=" + c.issueID + " context=" + c.context);
    backend->Add([](ScriptedRun& run) { run.Finish(Completed("done", "thread-1")); });
    TaskPtr task = TokenTask("t-live-" + std::to_string(++n));
    task->IssueID = c.issueID;
    // Plan mode reaches the run through the task's context, as JSON text; an empty one leaves the
    // field unset.
    if (!c.context.empty()) task->Context = c.context;
    Result<TaskResult> r = Run(task, c.provider);
    ASSERT_TRUE(r) << r.error().Message();
    // Taken from the options the backend last received, so the hook is called after its run has
    // ended, in place of a backend that starts a turn.
    const agent::LiveInputRegistrar hook = backend->Calls().back().opts.OnLiveInput;
    ASSERT_EQ(static_cast<bool>(hook), c.hooked);
    // Runs without the hook have nothing to register, and the check above has already confirmed
    // that its absence is expected.
    if (!hook) continue;
    started.clear();
    std::function<void()> stop =
        hook(Context::Background(), "thread-7", "turn-3",
             [](const Context&, const std::string& id, const std::string& text) { return id + ":" + text; });
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].taskID, task->ID);
    EXPECT_EQ(started[0].threadID, "thread-7");
    EXPECT_EQ(started[0].turnID, "turn-3");
    EXPECT_EQ(started[0].handed, "in-1:hello");
    stop();
    // The counter isn't reset between cases. It is 1 because a single row is hooked; a second
    // hooked row would need a reset or a higher number here.
    EXPECT_EQ(stops, 1);
  }
  if (oldCodexHome) {
    Setenv("CODEX_HOME", *oldCodexHome);
  } else {
    Unsetenv("CODEX_HOME");
  }
}

// The scripts are used up in order: one by the first task, then two by the second, whose resume
// fails and is followed by a fresh attempt inside the same run.
TEST_F(LaunchTest, AFailedResumeIsRetriedOnceWithAFreshSessionAndUsageOfBoth) {
  // The first task leaves the work directory a follow-up may resume in.
  backend->Add([](ScriptedRun& run) { run.Finish(Completed("first", "sess-old")); });
  backend->Add([](ScriptedRun& run) { run.Finish(WithUsage(Outcome("failed", "no such session"), "sonnet", 3, 1)); });
  backend->Add([](ScriptedRun& run) { run.Finish(WithUsage(Completed("fresh answer", "sess-new"), "sonnet", 7, 2)); });
  Result<TaskResult> first = Run(TokenTask("t-first"));
  ASSERT_TRUE(first) << first.error().Message();
  TaskPtr task = TokenTask("t-resume");
  task->PriorSessionID = "sess-old";
  // The directory must be one that a real run left behind, which is why the first task is run at
  // all.
  task->PriorWorkDir = first->WorkDir;
  Result<TaskResult> r = Run(task);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->Comment, "fresh answer");
  EXPECT_EQ(r->SessionID, "sess-new");
  ASSERT_EQ(r->Usage.size(), 1u);
  // Input is 3 + 7 = 10 and output 1 + 2 = 3. The failed attempt's tokens still count, and they
  // share one row because both attempts used "sonnet".
  EXPECT_EQ(r->Usage[0].InputTokens, 10);
  EXPECT_EQ(r->Usage[0].OutputTokens, 3);
  std::vector<ScriptedBackend::Call> calls = backend->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].opts.ResumeSessionID, "sess-old");
  // The second attempt drops the session but sends the same prompt, so nothing of the task is lost
  // with the failed resume.
  EXPECT_EQ(calls[2].opts.ResumeSessionID, "");
  EXPECT_EQ(calls[2].prompt, calls[1].prompt);
}

// A failed agent result is not an error of the run: it comes back as a "blocked" task whose
// comment is the agent's error text. Without a prior session there is nothing a fresh attempt
// would change, so the backend is called once.
TEST_F(LaunchTest, AFailureWithoutPriorSessionIsNotRetried) {
  backend->Add([](ScriptedRun& run) { run.Finish(Outcome("failed", "boom")); });
  Result<TaskResult> r = Run(TokenTask("t-fail"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "blocked");
  EXPECT_EQ(r->Comment, "boom");
  EXPECT_EQ(backend->Calls().size(), 1u);
}

TEST_F(LaunchTest, ABackendThatCannotBeCreatedFailsTheRun) {
  // Replaces the factory SetUp installed. In contrast to a failed agent, a backend that can't be
  // built makes the run itself return an error, and the cleanups must still have run.
  runner->setBackendFactory([](const std::string&, agent::Config) -> Result<std::unique_ptr<agent::Backend>> {
    return Fail(NewError("no program"));
  });
  TaskPtr task = TokenTask("t-nobackend");
  Result<TaskResult> r = Run(task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create agent backend: no program");
  ExpectReleased(*task);
}

TEST(ClassifyAgentResult, EveryRowOfTheTable) {
  struct Row {
    const char* name;
    agent::Result result;
    std::string provider;
    const char* status;
    const char* comment;
    // An empty string expects no reason, while a null pointer expects whatever the general
    // classifier gives for the comment. That keeps the row from repeating the classifier's own
    // rules.
    const char* reason;
  };
  auto res = [](std::string status, std::string output, std::string error) {
    agent::Result r;
    r.Status = std::move(status);
    r.Output = std::move(output);
    r.Error = std::move(error);
    return r;
  };
  const std::vector<Row> rows = {
      {"cancelled", res("cancelled", "x", "y"), "claude", "cancelled", "task cancelled by server", ""},
      {"completed", res("completed", "the answer", ""), "claude", "completed", "the answer", ""},
      {"completed empty", res("completed", "", ""), "claude", "completed", "", ""},
      {"idle watchdog default", res("idle_watchdog", "", ""), "claude", "blocked",
       "agent produced no new messages for 5m0s and message queue was empty; force-stopped by idle watchdog",
       "idle_watchdog"},
      {"idle watchdog text", res("idle_watchdog", "", "stopped"), "claude", "blocked", "stopped", "idle_watchdog"},
      {"timeout default", res("timeout", "", ""), "codex", "blocked", "codex timed out after 2h0m0s", "timeout"},
      {"poisoned api error", res("failed", "", "invalid_request_error: status 400"), "claude", "blocked",
       "invalid_request_error: status 400", "upstream_failure"},
      {"other status without text", res("rate_limited", "", ""), "claude", "blocked", "claude execution rate_limited",
       nullptr},
  };
  testsupport::CapturedLog log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The two durations feed the default texts: two hours appears as "2h0m0s" in the timeout
    // comment and five minutes as "5m0s" in the idle watchdog's. They are used only when the
    // result brings no text of its own.
    TaskResult r = classifyAgentResult(row.result, {row.provider, std::chrono::hours(2), std::chrono::minutes(5)},
                                       log.logger);
    EXPECT_EQ(r.Status, row.status);
    EXPECT_EQ(r.Comment, row.comment);
    if (row.reason) {
      EXPECT_EQ(r.FailureReason, row.reason);
    } else {
      EXPECT_EQ(r.FailureReason, taskfailure::Classify(row.comment));
    }
  }
  // A poisoned fallback output and a resume-unsafe timeout take the classifiers' reasons.
  auto [poisonReason, poisoned] = classifyPoisonedOutput("I have reached the maximum number of iterations");
  if (poisoned) {
    TaskResult r = classifyAgentResult(res("completed", "I have reached the maximum number of iterations", ""),
                                       {"claude", {}, {}}, log.logger);
    // The agent said "completed", but output recognised as poisoned overrides that status, so the
    // fallback text isn't delivered as an answer.
    EXPECT_EQ(r.Status, "blocked");
    EXPECT_EQ(r.FailureReason, poisonReason);
  }
}

TEST(MapToTaxonomy, MapsPoisonedReasons) {
  EXPECT_EQ(mapToTaxonomy("api_invalid_request"), "upstream_failure");
  EXPECT_EQ(mapToTaxonomy("deny"), "cancelled");
  EXPECT_EQ(mapToTaxonomy("timed_out"), "timeout");
  EXPECT_EQ(mapToTaxonomy("iteration_limit"), "parse_error");
  EXPECT_EQ(mapToTaxonomy("runtime_recovery"), "runtime_offline");
  EXPECT_EQ(mapToTaxonomy("agent_error"), "unknown");
  // A reason the table doesn't know falls back to "unknown", the same value that "agent_error"
  // maps to.
  EXPECT_EQ(mapToTaxonomy("whatever"), "unknown");
}

// Keeps appended lines; fails every append when told to.
class memoryTraceStore final : public trace::TraceStore {
 public:
  Result<std::int64_t> Append(const Context&, trace::TraceLine line) override {
    std::lock_guard lk(mu);
    // Checked before the line is stored, so a failed append leaves `lines` as it was. A successful
    // one returns the new count, which makes 1 the first number given out.
    if (failing) return Fail(NewError("disk full"));
    lines.push_back(std::move(line));
    return static_cast<std::int64_t>(lines.size());
  }
  Error Close() override { return {}; }
  // The read side answers empty, since the tests look at `lines` directly.
  Result<std::vector<std::string>> ListRuns(const Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<trace::TraceLine>> ListSince(const Context&, std::string_view, std::string_view,
                                                  std::int64_t) override {
    return std::vector<trace::TraceLine>{};
  }
  Result<std::vector<trace::TraceLine>> Tail(const Context&, std::string_view, std::string_view, int) override {
    return std::vector<trace::TraceLine>{};
  }
  std::mutex mu;
  bool failing = false;
  std::vector<trace::TraceLine> lines;
};

TEST(TraceCallback, ChannelsAndFailures) {
  auto store = std::make_shared<memoryTraceStore>();
  // The last argument leaves out the raw channels: of the four calls below, "raw_stdout" and
  // "provider_event" are dropped. An empty channel name is stored as "normalized", so two lines
  // remain.
  agent::TraceCallback hook = BuildTraceCallback(store, "t-1", "run-1", "claude", true);
  hook("", "plain", "{}");
  hook("raw_stdout", "dropped", "");
  hook("provider_event", "dropped", "");
  hook("display_event", "shown", "");
  ASSERT_EQ(store->lines.size(), 2u);
  EXPECT_EQ(store->lines[0].Channel, "normalized");
  EXPECT_EQ(store->lines[0].TaskID, "t-1");
  EXPECT_EQ(store->lines[0].RunID, "run-1");
  EXPECT_EQ(store->lines[0].Provider, "claude");
  EXPECT_EQ(store->lines[0].RawPayload, "{}");
  EXPECT_EQ(store->lines[1].Channel, "display_event");

  // Writes to the same store with the raw channels let through, so its line is the third.
  agent::TraceCallback raw = BuildTraceCallback(store, "t-1", "run-1", "claude", false);
  raw("raw_stdout", "kept", "");
  EXPECT_EQ(store->lines.back().Channel, "raw_stdout");
  store->failing = true;
  raw("normalized", "lost quietly", "");  // no throw, nothing stored
  // Still the two lines from the first hook and one from the second. A store that fails costs the
  // trace line but never disturbs the caller.
  EXPECT_EQ(store->lines.size(), 3u);
}

}  // namespace
}  // namespace tavix::daemon

namespace tavix::daemon {
namespace {

TEST_F(LaunchTest, TheThinkingLevelIsCheckedAgainstTheCatalogue) {
  struct Case {
    std::string level;
    // The flag says whether the level is valid, the error whether the lookup worked. An error
    // outweighs a false flag: the level is passed on with a warning, while a plain false drops it.
    std::pair<bool, Error> verdict;
    std::string passed;   // what the backend is given
    std::string warning;  // the log line, empty for none
  } cases[] = {
      {"high", {true, {}}, "high", ""},
      {"max", {false, {}}, "", "thinking_level: not valid for this (provider, model); skipping injection"},
      {"max", {false, NewError("catalogue down")}, "max", "thinking_level: catalog lookup failed; passing through"},
      {"", {false, {}}, "", ""},  // no level: nothing to ask
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + " " + c.warning);
    std::vector<std::string> asked;
    // Set anew for each case before its run, because it records into that case's `asked` and
    // answers with its verdict.
    validateThinkingLevel = [&](const Context&, const std::string& provider, const std::string& path,
                                const std::string& model, const std::string& level) {
      asked.push_back(provider + "|" + path + "|" + model + "|" + level);
      return c.verdict;
    };
    backend->Add([](ScriptedRun& run) { run.Finish(Completed("ok", "s")); });
    TaskPtr task = TokenTask("t-think-" + std::to_string(n++));
    task->Agent->ThinkingLevel = c.level;
    // The log keeps growing over all cases, so the search below starts at the first line this run
    // added.
    const std::size_t logged = log.Lines().size();
    ASSERT_TRUE(Run(task));
    EXPECT_EQ(backend->Calls().back().opts.ThinkingLevel, c.passed);
    if (c.level.empty()) {
      EXPECT_TRUE(asked.empty());
    } else {
      // One question per run, made up of the provider, the program's path, the table's default
      // model and the level asked for.
      EXPECT_EQ(asked, std::vector<std::string>{"claude|" + claudePath + "|sonnet|" + c.level});
    }
    bool warned = false;
    const std::vector<std::string> lines = log.Lines();
    for (std::size_t i = logged; i < lines.size(); ++i) {
      // Any line with this prefix counts, expected or not, so the cases without a warning also
      // prove that the run stayed quiet. The colon keeps the "thinking_level=" field of other
      // lines from matching.
      warned = warned || (lines[i].find("thinking_level:") != std::string::npos);
      if (!c.warning.empty() && lines[i].find(c.warning) != std::string::npos) {
        EXPECT_NE(lines[i].find("thinking_level=" + c.level), std::string::npos) << lines[i];
      }
    }
    EXPECT_EQ(warned, !c.warning.empty());
  }
}

}  // namespace
}  // namespace tavix::daemon
