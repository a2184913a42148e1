/*
 * Runs the codebuddy backend against a scripted fake agent and checks how its JSON events become a
 * result, messages, token usage, answers to permission requests and log lines. runCB replays a
 * script put together in the test and runFixture a recorded one; both return a StreamRun with the
 * result, messages, trace and log. The arguments and input lines the agent received are read from
 * fake("codebuddy") after the run. The rate-limit phrases and the argument list are also tested
 * directly, without a process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "agent/stream/harness.h"
#include "base/strings.h"
#include "support/captured_log.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

class CodebuddyTest : public StreamFixture {
 protected:
  StreamRun runCB(const std::string& script, ExecOptions opts = {}, const Context& ctx = Context::Background()) {
    return run("codebuddy", "codebuddy", script, std::move(opts), ctx);
  }
};

// Names session cb-1 before any result arrives. It is the same id that result() uses by default,
// so a case that is about the session has to choose another or leave it out.
const std::string kInit = R"({"type":"system","subtype":"init","session_id":"cb-1"})";
// The text is pasted in unescaped, here and in result(), so it must not contain quotes,
// backslashes or line breaks.
std::string assistantText(const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":")" +
         text + R"("}]}})";
}
// An empty session leaves the key out altogether instead of sending an empty id, which is how a
// case gets a result that names no session.
std::string result(const std::string& text, bool isError, const std::string& session = "cb-1") {
  std::string sid = session.empty() ? "" : R"("session_id":")" + session + R"(",)";
  return R"({"type":"result",)" + sid + R"("result":")" + text + R"(","is_error":)" + (isError ? "true" : "false") +
         "}";
}
// Holds a tool call and no text. It therefore marks the run as one that used tools and, as the
// last assistant event, leaves no text to fall back on.
const std::string kToolUse =
    R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})";

// How the end of a stream becomes the Result.
TEST_F(CodebuddyTest, RecordedStreamsGiveTheirResults) {
  // 19 + 310 = 329 bytes, just past the 320 up to which a successful answer is examined for being
  // a rate limit.
  const std::string padded = "rate limit exceeded" + std::string(310, '.');
  struct Case {
    const char* name;
    std::string script;
    // The session the run is asked to resume; empty for a fresh run.
    std::string resume;
    std::string status, output, error, session;
  };
  // The result's text comes first, then the text of the last assistant event, then a fixed
  // sentence. A failed run gives no output, even if the assistant had spoken or a result had
  // succeeded before the exit error. A successful answer recognised as a rate limit is the
  // exception: it stands as both output and error. The session is cleared only when a resumed run
  // fails under another id than the one asked for: cb-old answered by cb-new gives "", while
  // cb-old answered by cb-old is kept.
  const Case cases[] = {
      {"a result gives its text", "@read\n" + kInit + "\n" + assistantText("Thinking aloud") + "\n" +
                                      result("All done", false) + "\n",
       "", "completed", "All done", "", "cb-1"},
      {"an empty result falls back to the last assistant text", "@read\n" + kInit + "\n" + assistantText("Hi there") +
                                                                    "\n" + result("", false) + "\n",
       "", "completed", "Hi there", "", "cb-1"},
      {"a last assistant event that used a tool leaves no text",
       "@read\n" + kInit + "\n" + assistantText("Hi") + "\n" + kToolUse + "\n" + result("", false) + "\n", "",
       "completed", "The agent completed without a final response.", "", "cb-1"},
      {"no result event fails", "@read\n" + kInit + "\n" + assistantText("Hi") + "\n", "", "failed", "",
       "codebuddy stream ended without terminal result", "cb-1"},
      {"no result, with the stderr tail", "@read\n@stderr boom: disk full\n", "", "failed", "",
       "codebuddy stream ended without terminal result; codebuddy stderr: boom: disk full", ""},
      {"an empty error result", "@read\n" + kInit + "\n" + result("", true) + "\n", "", "failed", "",
       "codebuddy returned an error result without details", "cb-1"},
      {"an error result that is a rate limit", "@read\n" + result("Error: Too Many Requests", true) + "\n", "",
       "rate_limited", "", "Error: Too Many Requests", "cb-1"},
      {"quota exceeded", "@read\n" + result("quota exceeded for today", true) + "\n", "", "rate_limited", "",
       "quota exceeded for today", "cb-1"},
      {"a short successful answer that is a rate limit",
       "@read\n" + result("Sorry, rate limit exceeded.", false) + "\n", "", "rate_limited",
       "Sorry, rate limit exceeded.", "Sorry, rate limit exceeded.", "cb-1"},
      {"the same answer padded past 320 bytes", "@read\n" + result(padded, false) + "\n", "", "completed", padded, "",
       "cb-1"},
      {"a short answer with only the loose phrase", "@read\n" + result("I hit a rate limit once.", false) + "\n", "",
       "completed", "I hit a rate limit once.", "", "cb-1"},
      {"a run that used tools is not suspected for its summary",
       "@read\n" + kToolUse + "\n" + result("Added retry on rate limit exceeded.", false) + "\n", "", "completed",
       "Added retry on rate limit exceeded.", "", "cb-1"},
      {"an exit error after a successful result", "@read\n" + result("ok", false) + "\n@exit 3\n", "", "failed", "",
       "codebuddy exited with error: exit status 3", "cb-1"},
      {"a result without a session id keeps the known one",
       "@read\n" + kInit + "\n" + result("done", false, "") + "\n", "", "completed", "done", "", "cb-1"},
      {"a failed resume that landed elsewhere clears the session",
       std::string("@read\n") + R"({"type":"system","session_id":"cb-new"})" + "\n@exit 1\n", "cb-old", "failed", "",
       "codebuddy exited with error: exit status 1", ""},
      {"a failed resume that kept its session keeps it",
       std::string("@read\n") + R"({"type":"system","session_id":"cb-old"})" + "\n@exit 1\n", "cb-old", "failed", "",
       "codebuddy exited with error: exit status 1", "cb-old"},
      {"a completed resume keeps what it reported",
       std::string("@read\n") + R"({"type":"system","session_id":"cb-new"})" + "\n" + result("ok", false, "cb-new") + "\n",
       "cb-old", "completed", "ok", "", "cb-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.ResumeSessionID = c.resume;
    StreamRun r = runCB(c.script, opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.result.SessionID, c.session);
  }
}

TEST_F(CodebuddyTest, PromptGoesInAsOneLineAndControlRequestsAreAllowedWithTheirInput) {
  StreamRun r = runFixture("codebuddy", "codebuddy", "codebuddy_control.jsonl", {});
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "Wrote notes.txt");
  std::vector<std::string> in = fake("codebuddy").StdinLines();
  // Makes the indexes below valid. The exact count is checked after them, where a fourth line
  // would mean that the request without a body had been answered.
  ASSERT_GE(in.size(), 3u);
  // Keys are written in alphabetical order, so a whole line can be compared as text.
  EXPECT_EQ(in[0], R"({"message":{"content":[{"text":"Say hello","type":"text"}],"role":"user"},"type":"user"})");
  EXPECT_EQ(in[1],
            R"({"response":{"request_id":"req-1","response":{"behavior":"allow","updatedInput":{"content":"hi",)"
            R"("file_path":"notes.txt"}},"subtype":"success"},"type":"control_response"})");
  // No input: an empty object; a request without a body gets no answer at all.
  EXPECT_EQ(in[2],
            R"({"response":{"request_id":"req-2","response":{"behavior":"allow","updatedInput":{}},)"
            R"("subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(in.size(), 3u) << ::testing::PrintToString(in);

  // Messages: status, text, tool use, tool result with its raw content.
  ASSERT_FALSE(r.ofType("status").empty());
  EXPECT_EQ(r.ofType("status")[0]->SessionID, "cb-ctl");
  ASSERT_EQ(r.ofType("tool-use").size(), 1u);
  EXPECT_EQ(r.ofType("tool-use")[0]->Tool, "Write");
  EXPECT_EQ(r.ofType("tool-use")[0]->Input, Json::parse(R"({"file_path":"notes.txt","content":"hi"})"));
  ASSERT_EQ(r.ofType("tool-result").size(), 1u);
  EXPECT_EQ(r.ofType("tool-result")[0]->CallID, "tu-1");
  // The quotes belong to the value: the content is handed on as JSON text, not as the string it
  // encodes.
  EXPECT_EQ(r.ofType("tool-result")[0]->Output, R"("File written")");
  ASSERT_EQ(r.ofType("thinking").size(), 1u);
  EXPECT_EQ(r.ofType("thinking")[0]->Content, "Let me think");
  ASSERT_EQ(r.ofType("log").size(), 1u);
  EXPECT_EQ(r.ofType("log")[0]->Level, "warn");
  // The backend traces nothing of its own.
  EXPECT_TRUE(r.trace.empty());
}

// Permissions are skipped only for unattended runs; every other policy lets the agent
// ask and answers its questions by the policy, never by bypassing them.
TEST_F(CodebuddyTest, ApprovalPoliciesDecideTheModeAndTheAnswers) {
  struct Case {
    const char* policy;
    int approver;  // 0: none, 1: approves, -1: refuses
    std::string mode;
    std::string answers;  // behaviours of req-1 (Write) and req-2 (Bash)
    bool degraded;
    int asked;
  };
  // "auto" has an approver here and still asks 0 times, because bypassing needs no questions. An
  // unknown policy such as "ask-me" is treated like "deny". "prompt" without an approver also
  // refuses, but is the only case reported as degraded; with one, both requests reach it, hence 2.
  const Case cases[] = {
      {"", 0, "bypassPermissions", "allow allow", false, 0},
      {"auto", 1, "bypassPermissions", "allow allow", false, 0},
      {"deny", 1, "default", "deny deny", false, 0},
      {"ask-me", 0, "default", "deny deny", false, 0},
      {"prompt", 0, "default", "deny deny", true, 0},
      {"prompt", 1, "default", "allow allow", false, 2},
      {"prompt", -1, "default", "deny deny", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " approver " + std::to_string(c.approver));
    // The callback holds its own reference, so the counter lives as long as the callback does. It
    // is atomic because the callback need not run on the test's thread.
    auto asked = std::make_shared<std::atomic<int>>(0);
    ExecOptions opts;
    opts.ApprovalPolicy = c.policy;
    // Every case passes the bypass flag as a custom argument, and the check below shows under
    // which policies it survives.
    opts.CustomArgs = {"--dangerously-skip-permissions", "--add-dir", "/x"};
    // Leaving OnApproval unset is what "no approver" means to the backend.
    if (c.approver != 0) {
      const bool approve = c.approver > 0;
      opts.OnApproval = [asked, approve](const Context&, const ApprovalRequest& req) -> tavix::Result<ApprovalAnswer> {
        ++*asked;
        EXPECT_EQ(req.Type, "permission_request");
        return ApprovalAnswer{approve ? "allow" : "deny", approve};
      };
    }
    StreamRun r = runFixture("codebuddy", "codebuddy", "codebuddy_control.jsonl", opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    const std::vector<std::string> args = fake("codebuddy").Args();
    auto mode = std::find(args.begin(), args.end(), "--permission-mode");
    // Stops the test if the flag is missing, since the value after it is read through the
    // iterator.
    ASSERT_NE(mode, args.end());
    EXPECT_EQ(*(mode + 1), c.mode);
    const bool skipPassed =
        std::find(args.begin(), args.end(), "--dangerously-skip-permissions") != args.end();
    EXPECT_EQ(skipPassed, c.mode == "bypassPermissions") << "a custom bypass flag only where the run bypasses anyway";
    std::string answers;
    // The input also holds the prompt, which is skipped by its type. The behaviours are joined in
    // the order they were written, so "allow allow" is req-1 followed by req-2.
    for (const std::string& line : fake("codebuddy").StdinLines()) {
      auto j = ParseJSON(line);
      if (!j || j->value("type", "") != "control_response") continue;
      if (!answers.empty()) answers += " ";
      answers += (*j)["response"]["response"].value("behavior", "");
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(asked->load(), c.asked);
    // The downgrade has to show in two places, an event on the trace and a line in the log. Both
    // are compared with the same flag, so neither may appear in the other cases.
    bool degraded = false;
    for (const StreamTrace& t : r.trace) degraded = degraded || Contains(t.content, "approval_degraded");
    EXPECT_EQ(degraded, c.degraded);
    EXPECT_EQ(Contains(r.log, "codebuddy approval degraded"), c.degraded);
  }
}

// The counts are input, output, cache read and cache write. The reported input includes the cached
// tokens, which are taken off so that nothing is counted twice.
TEST_F(CodebuddyTest, UsageIsNetOfCachesAndAssistantUsageWinsOverTheResult) {
  struct Case {
    const char* name;
    std::string script;
    std::string model, resume;
    std::map<std::string, TokenUsage> usage;
    bool clampWarning, overcountWarning;
  };
  // 100 - 80 - 30 = -10, which is below zero and is held at 0 with a warning.
  const std::string assistantUsage = R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[],)"
                                     R"("usage":{"input_tokens":100,"output_tokens":5,"cache_read_input_tokens":80,)"
                                     R"("cache_creation_input_tokens":30}}})";
  // 50 - 10 = 40 net. Sent twice, it gives 80 input, 10 output and 20 cache read.
  const std::string assistantNet = R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[],)"
                                   R"("usage":{"input_tokens":50,"output_tokens":5,"cache_read_input_tokens":10}}})";
  // Must not pass for assistant usage, or the counts in the result would be ignored in favour of
  // nothing.
  const std::string zeros = R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[],)"
                            R"("usage":{"input_tokens":0,"output_tokens":0}}})";
  // Names its own model and uses other key spellings than the assistant events. Net input is 40 -
  // 15 = 25.
  const std::string modelUsage =
      R"({"type":"result","session_id":"s","result":"ok","modelUsage":{"m2":{"inputTokens":40,"outputTokens":4,)"
      R"("cacheReadInputTokens":15}}})";
  // Gives no model name, so its counts can only be booked under the model set in the options.
  const std::string plainUsage = R"({"type":"result","session_id":"s","result":"ok","usage":{"input_tokens":9,)"
                                 R"("output_tokens":2}})";
  // The last case resumes a session. The totals in a result may then include earlier turns, so
  // they are skipped with a warning rather than counted again.
  const Case cases[] = {
      {"cache above gross input clamps to 0", "@read\n" + assistantUsage + "\n" + modelUsage + "\n", "", "",
       {{"m1", {0, 5, 80, 30}}}, true, false},
      {"two assistant events add up and the result's usage is ignored",
       "@read\n" + assistantNet + "\n" + assistantNet + "\n" + modelUsage + "\n", "", "", {{"m1", {80, 10, 20, 0}}},
       false, false},
      {"all zeros count nothing; the result's modelUsage is taken", "@read\n" + zeros + "\n" + modelUsage + "\n", "",
       "", {{"m2", {25, 4, 15, 0}}}, false, false},
      {"a result's plain usage goes to the configured model", "@read\n" + plainUsage + "\n", "cfg-model", "",
       {{"cfg-model", {9, 2, 0, 0}}}, false, false},
      {"a resumed run without assistant usage takes none", "@read\n" + modelUsage + "\n", "", "s", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.Model = c.model;
    opts.ResumeSessionID = c.resume;
    StreamRun r = runCB(c.script, opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Usage, c.usage);
    // Compared both ways: a warning that is missing fails the case, and so does one that appears
    // without cause.
    EXPECT_EQ(Contains(r.log, "canonical input clamped to 0"), c.clampWarning) << r.log;
    EXPECT_EQ(Contains(r.log, "skipping uncertain cumulative result usage"), c.overcountWarning) << r.log;
  }
}

TEST(CodebuddyRateLimitTest, PhrasesAndStatusCodes) {
  struct Case {
    const char* text;
    bool loose, strict;
  };
  // The two tests overlap, but neither contains the other: "rate limit" alone is only loose, and
  // "usage limit reached" only strict. The loose one is for error results. The strict one is for
  // successful answers, where an agent may simply be writing about rate limits.
  const Case cases[] = {
      {"Too Many Requests", true, true},
      {"HTTP 429: too many", true, true},
      {"status 429", false, false},       // a bare code without a context word
      {"error 4291 rate", false, false},  // part of a longer number: never a status code
      {"429 quota", true, true},
      {"rate limit", true, false},
      {"RateLimit hit", true, false},
      {"usage limit reached", false, true},
      {"rpmlimit", true, true},
      {"all good", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codebuddyLooksRateLimited(c.text), c.loose);
    EXPECT_EQ(codebuddyStrictlyLooksRateLimited(c.text), c.strict);
  }
  EXPECT_FALSE(codebuddyShortOutputLooksRateLimited("   "));
  // Surrounding spaces are ignored; the blank text above has nothing left to match.
  EXPECT_TRUE(codebuddyShortOutputLooksRateLimited("  limit exceeded  "));
  // 321 + 14 = 335 bytes. The strict phrase is there, but the text is too long to be a bare
  // refusal.
  EXPECT_FALSE(codebuddyShortOutputLooksRateLimited(std::string(321, 'x') + "limit exceeded"));

  // Only error results and tool-free successful runs are reclassified.
  EXPECT_TRUE(codebuddyRunRateLimited("failed", true, 3, "rate limit"));
  EXPECT_TRUE(codebuddyRunRateLimited("completed", false, 0, "limit exceeded"));
  // A single tool use is enough for the answer to be taken as a summary of work done. The error
  // result above is reclassified in spite of its 3.
  EXPECT_FALSE(codebuddyRunRateLimited("completed", false, 1, "limit exceeded"));
  // A timeout keeps its own status, whatever the text says.
  EXPECT_FALSE(codebuddyRunRateLimited("timeout", false, 0, "limit exceeded"));
}

// Checks the order as well as the content: the fixed head, then the options, then the extra
// arguments, and the custom ones last.
TEST(CodebuddyArgsTest, FixedHeadOptionsAndBlockedCustomArguments) {
  testsupport::CapturedLog log;
  ExecOptions opts;
  opts.Model = "m1";
  opts.ThinkingLevel = "high";
  opts.MaxTurns = 7;
  opts.SystemPrompt = "be brief";
  opts.ResumeSessionID = "s-1";
  // "--effort" is dropped together with its value "low", because the thinking level already set it
  // to "high". "--verbose" passes, which is why it appears a second time in the expected list.
  opts.ExtraArgs = {"--effort", "low", "--verbose"};
  // "--output-format=json" and "-p" are removed, as the backend depends on its own stream format.
  // The second "--model" is kept, and the quotes around the last argument are stripped.
  opts.CustomArgs = {"--output-format=json", "-p", "--model", "other", "'--add-dir=/x'"};
  // No approval policy is set, so the head carries bypassPermissions.
  std::vector<std::string> want = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--verbose",
                                   "--strict-mcp-config",
                                   "--permission-mode",
                                   "bypassPermissions",
                                   "--disallowedTools",
                                   "AskUserQuestion",
                                   "--model",
                                   "m1",
                                   "--effort",
                                   "high",
                                   "--max-turns",
                                   "7",
                                   "--append-system-prompt",
                                   "be brief",
                                   "--resume",
                                   "s-1",
                                   "--verbose",
                                   "--model",
                                   "other",
                                   "--add-dir=/x"};
  EXPECT_EQ(buildCodebuddyArgs(log.logger, opts), want);
}

// The agent's recorded arguments still give the path of the file after the run, which is how the
// test can look for something that should no longer exist.
TEST_F(CodebuddyTest, McpConfigIsPassedAsATemporaryFileAndRemovedAfterwards) {
  ExecOptions opts;
  opts.McpConfig = R"({"mcpServers":{"a":{"command":"x"}}})";
  StreamRun r = runCB("@read\n" + result("ok", false) + "\n", opts);
  ASSERT_EQ(r.result.Status, "completed") << r.result.Error;
  std::vector<std::string> args = fake("codebuddy").Args();
  ASSERT_GE(args.size(), 2u);
  // The option and its path come last on the command line, after everything else.
  ASSERT_EQ(args[args.size() - 2], "--mcp-config");
  // Only the file name is fixed; the directory is left open.
  EXPECT_TRUE(HasSuffix(args.back(), "/mcp-config.json"));
  EXPECT_FALSE(std::filesystem::exists(args.back()));
}

TEST_F(CodebuddyTest, DeadlineAndCancellationStopTheAgent) {
  {
    // The agent announces itself and then hangs, so only the deadline can end this run.
    ExecOptions opts;
    opts.Timeout = 1s;
    StreamRun r = runCB("@read\n" + kInit + "\n@hang\n", opts);
    EXPECT_EQ(r.result.Status, "timeout");
    EXPECT_EQ(r.result.Error, "codebuddy timed out after 1s");
  }
  {
    // Built by hand rather than with runCB, which returns only when the run is over and leaves no
    // moment at which to cancel.
    auto [ctx, cancel] = WithCancel(Context::Background());
    testsupport::ReplayAgent& f = fake("codebuddy");
    // Cancel once the agent has said it is running: bound the ordering, not a time.
    ExecOptions opts;
    opts.TraceCallback = nullptr;
    Config cfg;
    cfg.ExecutablePath = f.Path();
    cfg.Env = f.Env();
    // Declared before the backend that logs through it, so it is destroyed after it.
    testsupport::CapturedLog quiet;
    cfg.Logger = quiet.logger;
    auto b = New("codebuddy", cfg);
    ASSERT_TRUE(b);
    // The script has to be in place before Execute starts the program.
    f.Script("@read\n" + kInit + "\n@hang\n");
    auto s = (*b)->Execute(ctx, "hi", opts);
    ASSERT_TRUE(s);
    auto first = (*s)->Messages->Recv(Context::Background());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Type, "status");
    cancel();
    // Reads on until the channel is closed, so that the run can finish and deliver its result.
    while ((*s)->Messages->Recv(Context::Background())) {
    }
    auto res = (*s)->Result->Recv(Context::Background());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, "aborted");
    EXPECT_EQ(res->Error, "execution cancelled");
  }
}

TEST_F(CodebuddyTest, AMissingExecutableFailsTheStart) {
  Config cfg;
  cfg.ExecutablePath = home.Join("no-such-codebuddy");
  // A path that leads nowhere is accepted here and noticed only when a run is started.
  auto b = New("codebuddy", cfg);
  ASSERT_TRUE(b);
  auto s = (*b)->Execute(Context::Background(), "hi", {});
  // The failure comes back from Execute itself, so there is no session and no result to wait for.
  ASSERT_FALSE(s);
  EXPECT_TRUE(HasPrefix(s.error().Message(), "codebuddy executable not found at \"" + home.Join("no-such-codebuddy")))
      << s.error().Message();
}

}  // namespace
}  // namespace tavix::agent
