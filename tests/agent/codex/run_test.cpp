// The Codex backend end to end against the scripted app-server stand-in: the results
// of a run, its timeouts, retries and process endings, threads and plan hand-over.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "agent/codex/harness.h"
#include "base/fs.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

class CodexRunTest : public CodexFixture {};

// Builds a callback that answers from `choices` in order and then repeats the last one: {"a", "b"}
// answers a, b, b and so on. `choices` must not be empty, since back() is taken from it. `seen`
// may be null; otherwise it receives a copy of every request and must outlive the callback.
ApprovalCallback answering(std::vector<std::string> choices, std::vector<ApprovalRequest>* seen,
                           bool approved = true) {
  // The position, the list and the mutex sit behind shared pointers because the lambda captures by
  // value and is not mutable. Copies of the callback therefore advance one common position instead
  // of starting again from the first choice.
  auto next = std::make_shared<std::size_t>(0);
  auto list = std::make_shared<std::vector<std::string>>(std::move(choices));
  auto mu = std::make_shared<std::mutex>();
  return [=](const Context&, const ApprovalRequest& r) -> tavix::Result<ApprovalAnswer> {
    // One lock covers both the record and the position, so the n-th entry of `seen` is the request
    // that got the n-th answer.
    std::lock_guard lk(*mu);
    if (seen) seen->push_back(r);
    std::string c = *next < list->size() ? (*list)[*next] : list->back();
    ++*next;
    return ApprovalAnswer{c, approved};
  };
}

TEST_F(CodexRunTest, CompletesWithOutputUsageAndOrderedRequests) {
  ExecOptions opts;
  opts.ThreadName = "  Fix the login bug ";
  opts.Cwd = home.Path();
  std::vector<std::tuple<std::string, std::string>> stages;
  std::mutex stageMu;
  // Stages are kept in the order they are reported, with the session mode where the attributes
  // have one and an empty string otherwise, so one comparison below covers both the order and the
  // mode.
  opts.StartupStageCallback = [&](const std::string& s, auto, auto, const std::map<std::string, std::string>& a) {
    std::lock_guard lk(stageMu);
    stages.emplace_back(s, a.contains("session_mode") ? a.at("session_mode") : "");
  };
  std::vector<std::string> activity;
  opts.OnActivity = [&](const std::string& a) { activity.push_back(a); };
  CodexRun r = run("complete.script", opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "Hello from Codex");
  EXPECT_EQ(r.result.SessionID, "th-1");
  // One completion counted once: 120 input of which 20 cached, 30 output.
  ASSERT_TRUE(r.result.Usage.contains("unknown"));
  // The cached part is taken out of the input, 120 - 20 = 100, so that no token is counted under
  // two fields.
  EXPECT_EQ(r.result.Usage["unknown"], (TokenUsage{100, 30, 20, 0}));

  std::vector<std::string> methods;
  std::vector<std::int64_t> ids;
  for (const Json& f : r.frames) {
    methods.push_back(f.value("method", ""));
    // "initialized" is a notification and has no id, which is why five methods go with the four
    // ids 1 to 4.
    if (f.contains("id")) ids.push_back(f["id"].get<std::int64_t>());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/start", "thread/name/set",
                                               "turn/start"}));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(r.framesOf("thread/start").size(), 1u);
  const Json start = r.framesOf("thread/start").at(0)["params"];
  // These members must be sent as explicit nulls, so an absent one fails too. contains() has to
  // come first: `start` is const, and operator[] on a const object must not be asked for a missing
  // key.
  for (const char* k : {"modelProvider", "profile", "baseInstructions", "compactPrompt", "includeApplyPatchTool",
                        "model", "approvalPolicy", "approvalsReviewer", "sandbox", "config"}) {
    EXPECT_TRUE(start.contains(k) && start[k].is_null()) << k << " in " << start.dump();
  }
  EXPECT_EQ(start["persistExtendedHistory"], true);
  EXPECT_EQ(start["experimentalRawEvents"], false);
  // The blanks around the name given in the options are gone, while those inside it stay.
  EXPECT_EQ(r.framesOf("thread/name/set").at(0)["params"]["name"], "Fix the login bug");
  const Json turn = r.framesOf("turn/start").at(0)["params"];
  EXPECT_EQ(turn["input"], Json::parse(R"([{"type":"text","text":"Say hello"}])"));
  EXPECT_TRUE(turn["approvalPolicy"].is_null());
  // Unlike the approval policy, which is sent as null, the sandbox policy is left out of an
  // ordinary turn altogether. The plan runs below are where it appears.
  EXPECT_FALSE(turn.contains("sandboxPolicy"));

  EXPECT_EQ(r.messageTypes(), (std::vector<std::string>{"status", "tool-use", "tool-result", "tool-use", "tool-result",
                                                        "codex-progress", "text"}));
  EXPECT_EQ(r.messages[1].Input, Json({{"command", "ls -la"}}));
  EXPECT_EQ(r.messages[2].Output, "a.txt");
  EXPECT_EQ(r.messages[0].SessionID, "th-1");
  // Looks for one entry among the activity reports and leaves their number and order open.
  EXPECT_NE(std::find(activity.begin(), activity.end(), "generating"), activity.end());
  std::vector<std::tuple<std::string, std::string>> want = {
      {"provider_process_start", ""}, {"app_server_initialize", ""}, {"thread_resume_or_start", "new"}, {"turn_send", ""}};
  EXPECT_EQ(stages, want);
}

TEST_F(CodexRunTest, SilentInitializeIsRetriedOnceThenReported) {
  ExecOptions opts;
  // Long enough for a loaded machine's stand-in to record each initialize it reads.
  opts.HandshakeTimeout = 1s;
  CodexRun r = run("initialize_silent.script", opts);
  // The process did start, so the silence is reported through the result and not as an error from
  // Execute.
  ASSERT_FALSE(r.startErr);
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_TRUE(HasPrefix(r.result.Error,
                        "codex initialize failed: codex app-server handshake timeout: initialize did not respond after "
                        "1s"))
      << r.result.Error;
  EXPECT_EQ(r.framesOf("initialize").size(), 2u) << "one retry, no more";
  // The handshake failed before a thread was opened, so there is no id to hand back.
  EXPECT_EQ(r.result.SessionID, "");
}

TEST_F(CodexRunTest, CancelledBeforeTheRetryDeliversTheFirstFailure) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ExecOptions opts;
  opts.HandshakeTimeout = 100ms;
  // The first attempt's failure is in flight when the caller gives up.
  opts.StartupStageCallback = [c = cancel](const std::string& stage, auto, auto,
                                           const std::map<std::string, std::string>& a) {
    if (stage == "app_server_initialize" && a.contains("result")) c();
  };
  CodexRun r = run("initialize_silent.script", opts, ctx);
  // The failure that already happened wins over the cancellation, so the status is "failed" and
  // not "aborted", and the single initialize frame shows that the retry was dropped.
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_EQ(r.framesOf("initialize").size(), 1u);
}

TEST_F(CodexRunTest, InactivityTimeoutsNameTheirTimerAndLastSignOfLife) {
  struct row {
    const char* script;
    Duration semantic;
    const char* want;
  };
  // The same 300ms setting ends in two different timers. With a turn started and nothing after it,
  // the no-progress timer reports 240ms, which is shorter than the semantic limit and so fires
  // ahead of it. In the first row there has been activity, and the full 300ms applies.
  for (const row& c : std::vector<row>{
           {"turn_silent.script", 300ms,
            "codex semantic inactivity timeout after 300ms without agent progress (last activity: "
            "item/agentMessage/delta:unknown; codex_version=\"codex-cli 0.177.3\" thread_id=\"th-s\" turn_id=\"unknown\" "
            "model=\"default(empty)\"); diagnosis: Codex stderr shows the model catalog refresh timed out."},
           {"turn_started_silent.script", 300ms,
            "codex app-server no progress timeout after 240ms: received turn start but no item, message, tool, "
            "turn/completed, or error event (codex_version=\"codex-cli 0.177.3\" thread_id=\"th-n\" turn_id=\"tu-n\" "
            "model=\"default(empty)\")"},
       }) {
    SCOPED_TRACE(c.script);
    ExecOptions opts;
    opts.SemanticInactivityTimeout = c.semantic;
    CodexRun r = run(c.script, opts);
    EXPECT_EQ(r.result.Status, "timeout");
    EXPECT_TRUE(HasPrefix(r.result.Error, c.want)) << r.result.Error;
    // Picks the expected thread by script: "turn_silent.script" strips to "silent" and gives th-s,
    // while "turn_started_silent.script" strips to "started_silent" and gives th-n. The thread's
    // id is kept in the result even though the run timed out.
    EXPECT_EQ(r.result.SessionID, TrimSuffix(TrimPrefix(c.script, "turn_"), ".script") == "silent" ? "th-s" : "th-n");
  }
}

TEST_F(CodexRunTest, ProcessEndingsAndTheirResults) {
  struct row {
    const char* script;
    const char* status;
    const char* output;
  };
  // How the process ends does not decide the status by itself: a turn that completed stays
  // completed whether the agent then exits at once or ignores the end of its input. Text received
  // before a crash is kept as output although the run failed.
  for (const row& c : std::vector<row>{{"exit_after_completion.script", "completed", "raced"},
                                       {"ignores_eof.script", "completed", "done"},
                                       {"crash_mid_turn.script", "failed", "partial"},
                                       {"turn_failed.script", "failed", ""}}) {
    SCOPED_TRACE(c.script);
    CodexRun r = run(c.script, {});
    EXPECT_EQ(r.result.Status, c.status) << r.result.Error;
    EXPECT_EQ(r.result.Output, c.output);
  }
}

TEST_F(CodexRunTest, AChildIgnoringEndOfInputIsKilledWithItsGroup) {
  CodexRun r = run("ignores_eof.script", {});
  EXPECT_EQ(r.result.Status, "completed");
  // The script leaves the pid of its sleeping child in a record, which lets the test look for a
  // process that the backend did not start itself.
  std::string sleeper = TrimSpace(fake.Record("sleeper.pid"));
  ASSERT_FALSE(sleeper.empty());
  pid_t pid = static_cast<pid_t>(std::stol(sleeper));
  // The group was killed and the leader reaped; the sleeper, a child of the leader,
  // is gone or a zombie waiting for init.
  bool gone = ::kill(pid, 0) != 0;
  // Signal 0 delivers nothing and just tests for the pid, and a zombie still passes that test, so
  // a pid that answers needs a closer look.
  if (!gone) {
    std::string stat = ReadFile("/proc/" + sleeper + "/stat").value_or("");
    // In /proc the state letter follows the command name in parentheses, as in "123 (name) Z 1".
    // An empty read means that the process vanished between the two checks.
    gone = stat.find(") Z ") != std::string::npos || stat.empty();
  }
  EXPECT_TRUE(gone);
}

TEST_F(CodexRunTest, ACrashReportsTheSanitisedTailOfStandardError) {
  CodexRun r = run("crash_mid_turn.script", {});
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_TRUE(HasPrefix(r.result.Error, "codex process exited; codex stderr: ")) << r.result.Error;
  std::string tail = r.result.Error.substr(std::string("codex process exited; codex stderr: ").size());
  EXPECT_FALSE(Contains(tail, "sekrit-value")) << tail;
  EXPECT_TRUE(Contains(tail, "[REDACTED]")) << tail;
  // 5000 digits and one 35-byte header line were written; the last 2048 bytes are kept.
  std::string digits;
  for (int i = 0; i < 5000; ++i) digits.push_back(static_cast<char>('0' + i % 10));
  // The cut is made on the raw bytes, before the header is redacted, so the header counts with its
  // full 35 bytes: 2048 - 35 = 2013 digits remain. They start at offset 5000 - 2013 = 2987, which
  // is a '7'. Counting the shorter redacted header instead would expect too many digits.
  const std::size_t kept = 2048 - std::string("Authorization: Bearer sekrit-value\n").size();
  // The header's newline was part of the 2048 bytes but is trimmed from the reported text.
  EXPECT_EQ(tail, digits.substr(5000 - kept) + "Authorization: [REDACTED]");
}

TEST_F(CodexRunTest, AResumeFallsBackOnARefusalButNotOnATransportError) {
  ExecOptions opts;
  // Both runs below use these options, so the difference in outcome comes from how thread/resume
  // fails.
  opts.ResumeSessionID = "th-old";
  opts.ResumeExpected = true;
  opts.FreshThreadPrompt = "the original task";
  CodexRun fellBack = run("resume_rejected.script", opts);
  EXPECT_EQ(fellBack.result.Status, "completed") << fellBack.result.Error;
  EXPECT_EQ(fellBack.result.SessionID, "th-new");
  const std::string text = fellBack.framesOf("turn/start").at(0)["params"]["input"][0]["text"];
  // The new thread knows nothing of the old conversation, so its first turn gets a notice followed
  // by the fresh-thread prompt in place of the prompt the run was given.
  EXPECT_TRUE(HasPrefix(text, "[System notice] You were expected to continue")) << text;
  EXPECT_TRUE(HasSuffix(text, "\n\nthe original task")) << "a fresh thread never gets a bare continue";

  CodexRun broken = run("resume_transport.script", opts);
  EXPECT_EQ(broken.result.Status, "failed");
  EXPECT_TRUE(HasPrefix(broken.result.Error, "codex thread/resume failed: codex process exited")) << broken.result.Error;
  // A refusal is an answer from a live server, which can still open another thread. Here the
  // process is gone, so no thread/start may follow and the resume error is the result.
  EXPECT_TRUE(broken.framesOf("thread/start").empty());
}

TEST_F(CodexRunTest, ARealResumeGetsThePromptAsGiven) {
  ExecOptions opts;
  opts.ResumeSessionID = "th-old";
  opts.ResumeExpected = true;
  opts.FreshThreadPrompt = "the original task";
  std::string script = "@expect initialize\n{\"id\":$ID,\"result\":{}}\n@expect thread/resume\n"
                       "{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"th-old\"}}}\n" +
                       codexTurn(1, "th-old", "") + "@eof\n";
  CodexRun r = runScript(script, opts);
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  // Although a fresh-thread prompt is set, the resumed thread gets neither it nor the notice,
  // since its own history already holds the task.
  EXPECT_EQ(r.framesOf("turn/start").at(0)["params"]["input"][0]["text"], "Say hello");
  EXPECT_TRUE(r.framesOf("thread/name/set").empty());
}

TEST_F(CodexRunTest, ApprovalsDuringATurn) {
  ExecOptions opts;
  std::vector<ApprovalRequest> seen;
  opts.OnApproval = answering({"accept_once", "decline"}, &seen);
  opts.ApprovalPolicy = "prompt";
  CodexRun r = run("approvals.script", opts);
  // The unsupported request fails the turn with its own message.
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_EQ(r.result.Error, "unsupported codex app-server request: tool/unknownThing");
  std::map<std::int64_t, Json> replies;
  for (const Json& f : r.frames) {
    // A frame with an id but no method is a reply to one of the server's requests; the backend's
    // own requests have both. The ids of the two directions are independent, so the method is what
    // tells them apart.
    if (f.contains("id") && !f.contains("method")) replies[f["id"].get<std::int64_t>()] = f;
  }
  EXPECT_EQ(replies[70]["result"], Json({{"decision", "accept"}}));
  EXPECT_EQ(replies[71]["result"], Json({{"decision", "accept"}})) << "the platform's own command is not asked";
  EXPECT_EQ(replies[72]["result"], Json({{"decision", "accept"}}));
  // -32601 is JSON-RPC's "method not found".
  EXPECT_EQ(replies[73]["error"]["code"], -32601);
  // Of the four requests two reach the callback: 71 is accepted without asking, and 73 is refused
  // as unsupported.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Type, "command_approval");
  EXPECT_EQ(seen[0].Title, "Run: touch made.txt");
  EXPECT_EQ(seen[1].Type, "file_change_approval");
  // The option's "prompt" goes out under the app-server's own name for that policy.
  EXPECT_EQ(r.framesOf("turn/start").at(0)["params"]["approvalPolicy"], "on-request");
}

// A plan run whose question comes from the app-server.
std::string planQuestionScript(const std::string& afterApproval) {
  // The first turn sends a text and then the question, and waits for the reply to request 90
  // before it can complete. The message and the question differ on purpose, "PLAN TEXT" against
  // "1. do it", so that a test can tell which of them ends up in the output and which in the
  // hand-over. `afterApproval` scripts whatever follows that turn.
  return codexOpening("th-p") + codexTurn(1, "th-p",
                                          "{\"method\":\"item/completed\",\"params\":{\"threadId\":\"th-p\",\"item\":{"
                                          "\"type\":\"agentMessage\",\"id\":\"p\",\"text\":\"PLAN TEXT\"}}}\n"
                                          "{\"id\":90,\"method\":\"item/tool/requestUserInput\",\"params\":{"
                                          "\"questions\":[{\"id\":\"q1\",\"header\":\"Proposed Plan\",\"question\":"
                                          "\"1. do it\",\"options\":[{\"label\":\"Yes, implement this plan\"},{"
                                          "\"label\":\"Yes, clear context and implement\"},{\"label\":\"No, keep "
                                          "planning\"}]}]}}\n@await-reply 90\n") +
         afterApproval;
}

// Either choice runs the plan in the sandbox the task's configuration gives a thread,
// read back from the app-server, not in the planning turns' read-only one (which stays
// with the thread) and not in more than the configuration gives.
TEST_F(CodexRunTest, PlanHandOverRunsInTheTasksSandboxAndDropsThePlanFromOutput) {
  struct row {
    const char* choice;
    const char* label;
    bool freshThread;
  };
  const std::string configRead =
      "@expect config/read\n{\"id\":$ID,\"result\":{\"config\":{\"model\":\"m\",\"sandbox_mode\":"
      "\"workspace-write\",\"sandbox_workspace_write\":{\"writable_roots\":[\"/env/home\"],\"network_access\":"
      "true,\"exclude_tmpdir_env_var\":false,\"exclude_slash_tmp\":false}},\"origins\":{}}}\n";
  for (const row& c : std::vector<row>{{"allow", "Yes, implement this plan", false},
                                       {"allow_clear_context", "Yes, clear context and implement", true}}) {
    SCOPED_TRACE(c.choice);
    // The script fixes the order of the hand-over: the configuration is read first, then a new
    // thread is opened if the context is to be cleared, and then the second turn starts on
    // whichever thread is current.
    std::string after = configRead;
    if (c.freshThread) after += "@expect thread/start\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"th-exec\"}}}\n";
    const std::string thread = c.freshThread ? "th-exec" : "th-p";
    after += codexTurn(2, thread,
                       "{\"method\":\"item/completed\",\"params\":{\"threadId\":\"" + thread +
                           "\",\"item\":{\"type\":\"agentMessage\",\"id\":\"e\",\"text\":\"EXECUTED\"}}}\n") +
             "@eof\n";
    ExecOptions opts;
    opts.RunMode = "plan";
    std::vector<ApprovalRequest> seen, normal;
    // The plan question must go to this callback; the normal one is a separate object with its own
    // record, so a plan question sent there would leave `seen` empty.
    opts.OnApproval = answering({c.choice}, &seen);
    opts.NormalApproval = answering({"accept_once"}, &normal);
    std::atomic<int> turnSends{0};
    opts.StartupStageCallback = [&](const std::string& s, auto, auto, const std::map<std::string, std::string>&) {
      if (s == "turn_send") ++turnSends;
    };
    CodexRun r = runScript(planQuestionScript(after), opts);
    EXPECT_EQ(turnSends.load(), 1) << "start-up keeps the first turn's send only";
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(r.result.Output, "EXECUTED");
    EXPECT_EQ(r.result.SessionID, thread);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Type, "plan_approval");
    // The user is offered four options although the app-server's question lists three.
    EXPECT_EQ(seen[0].Options.size(), 4u);
    Json reply;
    for (const Json& f : r.frames) {
      // Frames without an id yield null here, which does not equal 90, so notifications drop out
      // without a separate test.
      if (f.value("id", Json()) == 90) reply = f;
    }
    // The reply must carry the app-server's label, not the choice's own name:
    // "allow_clear_context" goes back as "Yes, clear context and implement".
    EXPECT_EQ(reply["result"]["answers"]["q1"]["answers"], Json::array({c.label}));
    auto turns = r.framesOf("turn/start");
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0]["params"]["sandboxPolicy"], Json({{"type", "readOnly"}, {"networkAccess", false}}));
    // Same values as in the config reply above, with the snake_case members renamed to the
    // camelCase ones a turn's policy uses.
    EXPECT_EQ(turns[1]["params"]["sandboxPolicy"], Json::parse(R"({"type":"workspaceWrite","writableRoots":["/env/home"],
        "networkAccess":true,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})"));
    auto reads = r.framesOf("config/read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["params"]["includeLayers"], false);
    EXPECT_EQ(r.framesOf("thread/start").at(0)["params"]["sandbox"], "read-only");
    if (c.freshThread) {
      // The fresh thread is opened with a null sandbox, unlike the planning thread's "read-only",
      // so it takes what the configuration gives.
      EXPECT_TRUE(r.framesOf("thread/start").at(1)["params"]["sandbox"].is_null());
      // Clearing the context loses the plan too, so it has to travel in the prompt, taken from the
      // question's text. On the same thread a short go-ahead is enough.
      EXPECT_TRUE(HasSuffix(turns[1]["params"]["input"][0]["text"].get<std::string>(), "Approved plan:\n\n1. do it"));
    } else {
      EXPECT_EQ(turns[1]["params"]["input"][0]["text"],
                "The proposed plan has been approved. Switch out of planning and execute the approved plan now.");
    }
  }
}

TEST(CodexSandboxFromConfig, EachModeAndWhatIsNotAMode) {
  struct row {
    const char* config;
    const char* policy;  // null: none
  };
  // A null workspace section still gives a full policy with no extra roots and all flags false,
  // and a root that is not a string is skipped, so ["/a",3,"/b"] becomes ["/a","/b"]. A null,
  // unknown or absent mode, or a config that is not an object, gives no policy at all instead of a
  // default one.
  const row rows[] = {
      {R"({"sandbox_mode":"read-only"})", R"({"type":"readOnly","networkAccess":false})"},
      {R"({"sandbox_mode":"danger-full-access"})", R"({"type":"dangerFullAccess"})"},
      {R"({"sandbox_mode":"workspace-write","sandbox_workspace_write":null})",
       R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})"},
      {R"({"sandbox_mode":"workspace-write","sandbox_workspace_write":{"writable_roots":["/a",3,"/b"],"exclude_slash_tmp":true}})",
       R"({"type":"workspaceWrite","writableRoots":["/a","/b"],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":true})"},
      {R"({"sandbox_mode":null})", nullptr},
      {R"({"sandbox_mode":"elsewhere"})", nullptr},
      {R"({})", nullptr},
      {R"([])", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.config);
    std::optional<Json> got = codexSandboxPolicyFromConfig(Json::parse(r.config));
    if (!r.policy) {
      EXPECT_FALSE(got) << got->dump();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Json::parse(r.policy));
    }
  }
}

TEST_F(CodexRunTest, FiveRevisionsAreHonouredAndTheSixthEndsTheRun) {
  std::string script = codexOpening("th-v");
  // Six turns are scripted: the first plan and five revisions of it.
  for (int i = 1; i <= 6; ++i) {
    script += codexTurn(i, "th-v",
                        "{\"method\":\"item/completed\",\"params\":{\"threadId\":\"th-v\",\"item\":{\"type\":"
                        "\"agentMessage\",\"id\":\"v" +
                            std::to_string(i) + "\",\"text\":\"plan " + std::to_string(i) + "\"}}}\n");
  }
  script += "@eof\n";
  ExecOptions opts;
  opts.RunMode = "plan";
  std::vector<ApprovalRequest> seen;
  // A single choice is enough, because the callback repeats its last answer for all six plans. The
  // encoded choice carries the feedback text, which must come back at the end of the next turn's
  // prompt.
  opts.OnApproval = answering({EncodeApprovalChoice("revise", "shorter please")}, &seen);
  CodexRun r = runScript(script, opts);
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  auto turns = r.framesOf("turn/start");
  ASSERT_EQ(turns.size(), 6u);
  EXPECT_TRUE(HasSuffix(turns[1]["params"]["input"][0]["text"].get<std::string>(), ":\n\nshorter please"));
  // The sixth plan is still put to the user, but asking for a revision of it opens no seventh
  // turn, and the run ends as completed.
  EXPECT_EQ(seen.size(), 6u);
  // With no plan approved there is no hand-over to drop earlier text, so the output joins the text
  // of all six turns.
  EXPECT_EQ(r.result.Output, "plan 1plan 2plan 3plan 4plan 5plan 6");
}

TEST_F(CodexRunTest, UsageFallsBackToTheRolloutOfTheThread) {
  std::string dir = codexHome + "/sessions/2026/12/16";
  ASSERT_FALSE(MkdirAll(dir, 0700));
  // Written before the run's start: the baseline; appended by the "turn": growth.
  std::string path = dir + "/rollout-2026-12-16T00-00-00-th-u.jsonl";
  // The year 2020 here and 2099 in the lines appended later put the entries clearly before and
  // after the run's start, whatever the clock of the machine says.
  ASSERT_FALSE(WriteFileAtomic(
      path,
      "{\"timestamp\":\"2020-01-01T00:00:00Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"th-u\"}}\n"
      "{\"timestamp\":\"2020-01-01T00:00:01Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
      "\"total_token_usage\":{\"input_tokens\":1000,\"output_tokens\":100}}}}\n",
      0644));
  // The completion carries no usage, which is what makes the backend turn to the rollout. The two
  // appended lines name the model and raise the running totals while the turn is open.
  std::string script = codexOpening("th-u") +
                       "@expect turn/start\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
                       "@to-arg-file --rollout {\"timestamp\":\"2099-01-01T00:00:00Z\",\"type\":\"turn_context\","
                       "\"payload\":{\"model\":\"gpt-rollout\"}}\n"
                       "@to-arg-file --rollout {\"timestamp\":\"2099-01-01T00:00:01Z\",\"type\":\"event_msg\","
                       "\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":1500,"
                       "\"output_tokens\":180}}}}\n"
                       "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-u\",\"turn\":{\"id\":\"tu-1\","
                       "\"status\":\"completed\"}}}\n@eof\n";
  ExecOptions opts;
  opts.CustomArgs = {"--rollout", path};
  CodexRun r = runScript(script, opts);
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  ASSERT_TRUE(r.result.Usage.contains("gpt-rollout")) << r.result.Usage.size();
  // The totals are cumulative, so the run's share is the growth over the baseline: 1500 - 1000 =
  // 500 input and 180 - 100 = 80 output. It is filed under the model from the appended
  // turn_context line.
  EXPECT_EQ(r.result.Usage["gpt-rollout"], (TokenUsage{500, 80, 0, 0}));
}

// File times come from a clock that lags the one the run reads at its start, so a rollout
// written at once can look a few milliseconds older than the run; one left by an earlier
// run, seconds older and untouched since, is not this run's.
TEST_F(CodexRunTest, TheRolloutIsTheRunsWhenItsTimeIsATickBeforeTheStartButNotWhenOlder) {
  std::string dir = codexHome + "/sessions/2026/12/17";
  ASSERT_FALSE(MkdirAll(dir, 0700));
  std::string path = dir + "/rollout-2026-12-17T00-00-00-th-m.jsonl";
  ASSERT_FALSE(WriteFileAtomic(path,
                               "{\"type\":\"session_meta\",\"payload\":{\"id\":\"th-m\"}}\n"
                               "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
                               "\"last_token_usage\":{\"input_tokens\":70,\"output_tokens\":7}}}}\n",
                               0644));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Takes the file's own time as the fixed point, so the test moves the supposed start of the run
  // and does not have to alter the file or sleep. The cast is needed because the clock's tick may
  // be coarser than a nanosecond.
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  struct Case {
    std::chrono::milliseconds writtenBeforeStart;
    bool used;
  } cases[] = {{0ms, true}, {6ms, true}, {20ms, true}, {2000ms, false}, {60000ms, false}};
  // The age at which a rollout stops counting lies somewhere between 20ms and 2s; the cases leave
  // the exact limit open.
  for (const Case& c : cases) {
    auto u = scanCodexSessionUsage(written + c.writtenBeforeStart, codexHome, "th-m", false);
    EXPECT_EQ(u.has_value(), c.used) << c.writtenBeforeStart.count() << " ms";
    if (u && c.used) {
      EXPECT_EQ(u->usage, (TokenUsage{70, 7, 0, 0}));
    }
  }
}

TEST_F(CodexRunTest, GoalRunsAreRefusedBeforeAnythingStarts) {
  ExecOptions opts;
  // The working directory below is relative, so the goal's preconditions are not met, and the
  // refusal must come from Execute itself and not from a failed result.
  opts.Goal = std::make_shared<GoalExecution>();
  opts.Cwd = "relative/dir";
  CodexRun r = run("complete.script", opts);
  ASSERT_TRUE(r.startErr);
  EXPECT_EQ(r.startErr.Message(),
            "codex goal requires execution mode and explicit absolute work directory and CODEX_HOME");
  EXPECT_EQ(fake.Record("pid"), "");
}

TEST_F(CodexRunTest, AMissingProgramIsAnExecuteError) {
  Config cfg = config();
  cfg.ExecutablePath = home.Join("no-such-codex");
  codexBackend backend(cfg);
  auto s = backend.Execute(Context::Background(), "x", {});
  // The path is checked before a session exists, so there is no result to wait for.
  ASSERT_FALSE(s);
  EXPECT_TRUE(HasPrefix(s.error().Message(), "codex executable not found at ")) << s.error().Message();
}

}  // namespace
}  // namespace tavix::agent
