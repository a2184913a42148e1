/*
 * Drives opencodeBackend against a fake program that replays scripted JSON events and directives
 * such as @exit, and checks the command line, the messages, the display events and the final
 * result. Several tests go through run, which loads a script into the shared fake, clears its
 * earlier records and drains one run to its end. What the child was given (arguments, environment,
 * pid) is read back from that same fake, so records are cleared before a run and read after it.
 * The cancellation test calls Execute itself, because it has to act while the run is still going.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/opencode/family_harness.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/processes.h"
#include "test_paths.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

std::string fixture(std::string_view name) {
  return std::string(TAVIX_AGENT_FIXTURES) + "/opencode/" + std::string(name);
}

// These events carry no newline. The stream is read line by line, so each script adds "\n" after
// every event it joins.
const char* const kStepStart = R"({"type":"step_start","sessionID":"s1"})";
// Closes the open step. Whether the run may end here depends on the tools called within the step,
// as the cases of OutcomesOfStreamEnds show.
const char* const kStop = R"({"type":"step_finish","part":{"reason":"stop"}})";
// extra is pasted into the part object right after callID, so it must be empty or begin with a
// comma, as in ,"metadata":{...}. The call ID is fixed at c1, so two of these events in one script
// are two states of the same call, not two calls.
std::string toolUse(const std::string& status, const std::string& extra = "") {
  return R"({"type":"tool_use","part":{"tool":"grep","callID":"c1")" + extra + R"(,"state":{"status":")" + status +
         R"(","input":{"pattern":"x"}}}})";
}

class OpencodeTest : public FamilyFixture {
 protected:
  OpencodeTest() : FamilyFixture("opencode") {}

  // The prompt is fixed, and the tests that look at the arguments expect it as the last one.
  // Clearing the records first makes whatever fake reports afterwards belong to this run, even
  // when a test calls run several times.
  FamilyRun run(const std::string& script, ExecOptions opts = {}, const Context& ctx = Context::Background()) {
    fake.Script(script);
    fake.ClearRecords();
    opencodeBackend backend(config());
    return drainFamilyRun(backend, "Fix the bug", std::move(opts), ctx);
  }
};

// Builds the arguments without starting a program. buildRunArgs also speaks through the trace
// callback, so each case checks the list and whether a notice came with it.
TEST_F(OpencodeTest, CommandLineByOptions) {
  struct Case {
    const char* name;
    ExecOptions opts;
    std::vector<std::string> want;
    // True only where the requested policy cannot be carried out and the backend has to announce
    // the weaker choice.
    bool degraded = false;
  };
  ExecOptions all;
  all.Cwd = "/w";
  all.Model = "prov/m1";
  all.ThinkingLevel = "high";
  all.SystemPrompt = "be brief";
  // Has no counterpart in the expected list: a turn limit adds no argument for this program.
  all.MaxTurns = 4;
  all.ResumeSessionID = "ses_old";
  all.ApprovalPolicy = "auto";
  // Covers both spellings of a blocked flag. "--dir=/elsewhere" is one element, while "--dir" "/x"
  // and "--format" "text" must lose their value along with the flag, or "/x" would be left behind
  // as a stray argument. "--model" "other" is not blocked and follows the backend's own "--model"
  // "prov/m1".
  all.CustomArgs = {"--dir=/elsewhere", "--dangerously-skip-permissions", "--dir", "/x", "--model", "other",
                    "--format", "text", "--log-level", "DEBUG"};
  all.ExtraArgs = {"--never-passed"};
  auto policy = [](const char* p) {
    ExecOptions o;
    o.ApprovalPolicy = p;
    return o;
  };
  const Case cases[] = {
      {"every option in its place; blocked custom flags dropped, the rest kept in order; extra args unused",
       all,
       {"run", "--format", "json", "--dangerously-skip-permissions", "--dir", "/w", "--model", "prov/m1", "--variant",
        "high", "--prompt", "be brief", "--session", "ses_old", "--model", "other", "--log-level", "DEBUG",
        "Fix the bug"}},
      {"no policy skips permissions", {}, {"run", "--format", "json", "--dangerously-skip-permissions", "Fix the bug"}},
      {"deny runs under OpenCode's own rules", policy("deny"), {"run", "--format", "json", "Fix the bug"}},
      {"prompt cannot be honoured: it runs as deny and says so", policy("prompt"),
       {"run", "--format", "json", "Fix the bug"}, true},
      {"an unknown policy never skips permissions", policy("Auto"), {"run", "--format", "json", "Fix the bug"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> display;
    ExecOptions o = c.opts;
    // Only the display channel is parsed. Other channels need not carry JSON, and parsing plain
    // text would throw. The callback refers to this iteration's display, so it must not be used
    // after the iteration.
    o.TraceCallback = [&](const std::string& ch, const std::string& content, const std::string&) {
      if (ch == "display_event") display.push_back(Json::parse(content));
    };
    opencodeBackend backend(config());
    EXPECT_EQ(backend.buildRunArgs("Fix the bug", o), c.want);
    // Stops the test on a mismatch, because display[0] is read next.
    ASSERT_EQ(display.size(), c.degraded ? 1u : 0u);
    if (c.degraded) {
      EXPECT_EQ(display[0]["type"], "approval_degraded");
      EXPECT_EQ(display[0]["title"], "OpenCode");
    }
  }
}

// Replays one recorded turn with three tool calls and compares its separate views: the result, the
// messages, the display events and what the child process was given.
TEST_F(OpencodeTest, ARecordedToolTurnBecomesMessagesDisplayAndResult) {
  ExecOptions opts;
  opts.Model = "prov/m1";
  // A directory that exists, since the child is really started in it. The "/w" of the command line
  // test is never entered.
  opts.Cwd = home.Path();
  FamilyRun r = run(ReadFile(fixture("tool_turn.jsonl")).value(), opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Error, "");
  EXPECT_EQ(r.result.Output, "Let me look. Done.");
  EXPECT_EQ(r.result.SessionID, "ses_turn1");
  // Reasoning tokens are not counted.
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"prov/m1", {130, 24, 6, 7}}}));

  // The messages have no closing status, because the end is told by the result. The display list
  // below does get a final "completed".
  EXPECT_EQ(r.messageTypes(), (std::vector<std::string>{"status", "text", "tool-use", "tool-result", "tool-use",
                                                        "tool-result", "tool-use", "tool-result", "status", "text"}));
  EXPECT_EQ(r.messages[2].Tool, "bash");
  EXPECT_EQ(r.messages[2].CallID, "call_ls");
  // The message keeps the command exactly as it was sent, spaces included. Only the display text
  // is trimmed, to "ls".
  EXPECT_EQ(r.messages[2].Input, Json::parse(R"({"command":"  ls  "})"));
  EXPECT_EQ(r.messages[3].Output, "a.go\nb.go\n");
  EXPECT_EQ(r.messages[5].Output, R"({"lines":3,"ok":true})") << "a non-string output is its compact JSON";

  // Flattens each event to its type and "title|content". A field that is absent reads as empty, so
  // "read: a.go|" is a title without content.
  std::vector<std::pair<std::string, std::string>> shown;
  for (const Json& d : r.display) shown.emplace_back(d["type"], d.value("title", "") + "|" + d.value("content", ""));
  // The second tool call shows only as a file change that started and completed. Its output, seen
  // in messages[5], does not appear here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"status", "OpenCode|running"},
      {"assistant_text", "OpenCode|Let me look. "},
      {"command_start", "Command|ls"},
      {"command_output", "Command output|a.go\nb.go\n"},
      {"file_change", "File change|started"},
      {"file_change", "File change|completed"},
      {"tool_call", "read: a.go|"},
      {"tool_result", "Tool result|package main"},
      {"status", "OpenCode|running"},
      {"assistant_text", "OpenCode|Done."},
      {"status", "OpenCode|completed"},
  };
  EXPECT_EQ(shown, want);
  // Index 2 is the command_start event. Its metadata carries the call ID and the untrimmed input,
  // which tie it to the tool-use message.
  EXPECT_EQ(r.display[2]["metadata"], Json::parse(R"({"call_id":"call_ls","tool":"bash","input":{"command":"  ls  "}})"));
  EXPECT_EQ(r.display.back()["metadata"], Json::parse(R"({"error":""})"));

  // The prompt is the last argument, nothing is written to the input, PWD follows
  // the working directory, and standard error reaches the trace.
  const std::vector<std::string> args = fake.Args();
  // Calling back() on an empty vector is undefined, so the test stops here if no arguments were
  // recorded.
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "Fix the bug");
  EXPECT_EQ(fake.EnvValue("PWD"), home.Path());
  // Without an McpConfig the variable is not set at all. The MCP test below covers the opposite
  // case.
  EXPECT_EQ(fake.EnvValue("OPENCODE_CONFIG_CONTENT"), "<unset>");
  EXPECT_TRUE(std::any_of(r.rawStderr.begin(), r.rawStderr.end(),
                          [](const std::string& s) { return Contains(s, "booting"); }));
}

// How the end of the stream, the step bookkeeping and the exit decide the outcome.
TEST_F(OpencodeTest, OutcomesOfStreamEnds) {
  // The two ways a stream can stop short: inside a step, or between steps when the last one called
  // for another.
  const std::string kNoStep = "opencode stream ended without a terminal signal (step still open at EOF)";
  const std::string kNoCont =
      "opencode stream ended without a terminal signal (last step required a continuation that never started)";
  struct Case {
    const char* name;
    std::string script;
    std::string status, error;
    std::size_t warnings = 0;
  };
  // A local tool's output has to go back to the model, so a "stop" after it still calls for a
  // further step; a tool marked providerExecuted, or a finish without a reason, does not. An exit
  // error is appended to the missing-continuation text, but an error event's own text stands
  // alone. The last case asks for 10485770 bytes, 10 more than the limit of 10 * 1024 * 1024 =
  // 10485760.
  const Case cases[] = {
      {"an empty stream completes", "", "completed", ""},
      {"a step still open at the end fails", std::string(kStepStart) + "\n", "failed", kNoStep},
      {"a step that asked for tool calls and no next step fails",
       std::string(kStepStart) + "\n" R"({"type":"step_finish","part":{"reason":"tool-calls"}})" "\n", "failed",
       kNoCont},
      {"the same with an exit error appends it",
       std::string(kStepStart) + "\n" R"({"type":"step_finish","part":{"reason":"tool-calls"}})" "\n@exit 2\n",
       "failed", kNoCont + "; opencode exited with error: exit status 2"},
      {"a step stopped after a tool we ran needs a further step",
       std::string(kStepStart) + "\n" + toolUse("completed") + "\n" + kStop + "\n", "failed", kNoCont},
      {"a tool the provider ran needs none",
       std::string(kStepStart) + "\n" + toolUse("completed", R"(,"metadata":{"providerExecuted":true})") + "\n" +
           kStop + "\n",
       "completed", ""},
      {"an empty reason never needs one",
       std::string(kStepStart) + "\n" + toolUse("completed") + "\n" R"({"type":"step_finish","part":{}})" "\n",
       "completed", ""},
      {"a tool call left in error only warns", toolUse("error") + "\n", "completed", "", 1},
      {"a running call completed later is not pending", toolUse("running") + "\n" + toolUse("completed") + "\n",
       "completed", ""},
      {"an error event fails even with a zero exit",
       R"({"type":"error","error":{"name":"APIError","data":{"message":"quota exceeded"}}})" "\n", "failed",
       "quota exceeded"},
      {"an error object without text has a default",
       R"({"type":"error","error":{}})" "\n" R"({"type":"error"})" "\n", "failed", "unknown opencode error"},
      {"the error's name stands in for a missing message", R"({"type":"error","error":{"name":"ProviderAuthError"}})" "\n",
       "failed", "ProviderAuthError"},
      {"a non-zero exit of a completed stream fails", "@exit 3\n", "failed", "opencode exited with error: exit status 3"},
      {"a stream that failed keeps its text over the exit",
       R"({"type":"error","error":{"name":"E"}})" "\n@exit 3\n", "failed", "E"},
      {"a line over 10 MiB is a read error", "@garbage 10485770\n", "failed",
       "stdout read error: line longer than 10485760 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FamilyRun r = run(c.script);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Error, c.error);
    // None of these scripts carries token counts, so no model may show up in the usage, whatever
    // the outcome.
    EXPECT_TRUE(r.result.Usage.empty());
    EXPECT_EQ(r.displayOf("warning").size(), c.warnings);
    ASSERT_FALSE(r.display.empty());
    // The display closes with a status for failures too, including the read error.
    EXPECT_EQ(r.display.back()["type"], "status");
  }
}

TEST_F(OpencodeTest, ToolMessagesAndUsageKeys) {
  FamilyRun r = run(toolUse("running") + "\n" + toolUse("completed") + "\n" +
                    R"({"type":"step_finish","part":{"tokens":{"input":1,"output":2}}})" "\n" +
                    R"({"type":"step_finish","part":{"tokens":{"input":3,"output":0,"cache":{"read":4}}}})" "\n");
  // Each of the two events gives a tool-use message, although both describe call c1. Only the
  // completed state adds a result.
  EXPECT_EQ(r.messageTypes(), (std::vector<std::string>{"tool-use", "tool-use", "tool-result"}));
  // The counts are input, output, cache read and cache write, summed over both steps: 1+3=4,
  // 2+0=2, 0+4=4, and no write.
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {4, 2, 4, 0}}}))
      << "an empty model reports its usage under \"unknown\"";

  r = run(R"({"type":"step_finish","part":{"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}}})" "\n");
  EXPECT_TRUE(r.result.Usage.empty()) << "all-zero counts give no usage";

  // The first input is already INT64_MAX, so adding 2 would overflow, which is undefined for
  // signed integers. Output still adds up normally to 1+3=4.
  r = run(R"({"type":"step_finish","part":{"tokens":{"input":9223372036854775807,"output":1,"cache":{"write":9223372036854775807}}}})" "\n"
          R"({"type":"step_finish","part":{"tokens":{"input":2,"output":3,"cache":{"write":4}}}})" "\n");
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {INT64_MAX, 4, 0, INT64_MAX}}}))
      << "sums past int64 are held at its bound";
}

TEST_F(OpencodeTest, TheMcpConfigurationReachesTheChildOrRefusesTheRun) {
  ExecOptions opts;
  opts.McpConfig = R"({"mcpServers":{"files":{"command":"npx","args":["-y","srv"]}}})";
  Config cfg = config();
  // A custom variable of the same name, with different content, so that the check can tell whose
  // value the child received.
  cfg.Env["OPENCODE_CONFIG_CONTENT"] = R"({"mcp":{}})";
  fake.Script("");
  {
    opencodeBackend backend(cfg);
    FamilyRun r = drainFamilyRun(backend, "p", opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
  }
  // The configuration is translated on the way: mcpServers becomes mcp, the command and its args
  // are joined into one array, and the type is filled in as local.
  EXPECT_EQ(fake.EnvValue("OPENCODE_CONFIG_CONTENT"),
            R"({"mcp":{"files":{"command":["npx","-y","srv"],"type":"local"}}})")
      << "the run's configuration wins over the custom variable";

  // Without this the pid of the first run would still be on record, and the check that nothing was
  // started would fail.
  fake.ClearRecords();
  // Already in the mcp form, but the command is a string where the translated form above has an
  // array. The run is refused before any process starts, with an error that names the server.
  opts.McpConfig = R"({"mcp":{"bad":{"type":"local","command":"npx"}}})";
  opencodeBackend backend(cfg);
  FamilyRun r = drainFamilyRun(backend, "p", opts);
  ASSERT_TRUE(r.startErr);
  EXPECT_TRUE(HasPrefix(r.startErr.Message(), "opencode mcp_config: server \"bad\": ")) << r.startErr.Message();
  EXPECT_EQ(fake.Record("pid"), "") << "nothing was started";
}

TEST_F(OpencodeTest, AMissingProgramIsReportedByName) {
  Config cfg = config();
  cfg.ExecutablePath = home.Join("no-such-opencode");
  opencodeBackend backend(cfg);
  FamilyRun r = drainFamilyRun(backend, "p", {});
  ASSERT_TRUE(r.startErr);
  // Only the beginning is compared, which leaves the cause after the colon free to differ.
  EXPECT_TRUE(HasPrefix(r.startErr.Message(), "opencode executable not found at \"" + cfg.ExecutablePath + "\": "))
      << r.startErr.Message();
}

// A cancelled run stops the whole group: SIGTERM, and SIGKILL after the grace for a
// program that ignores it, together with what it started.
TEST_F(OpencodeTest, CancellationAndTimeoutStopTheGroup) {
  for (bool timeout : {false, true}) {
    SCOPED_TRACE(timeout ? "deadline" : "cancel");
    auto [ctx, cancel] = WithCancel(Context::Background());
    ExecOptions opts;
    if (timeout) opts.Timeout = 1s;
    fake.Script(std::string(kStepStart) + "\n@ignore-term\n@spawn-sleeper\n@hang\n");
    fake.ClearRecords();
    opencodeBackend backend(config());
    // Execute is called directly, because drainFamilyRun would come back only after the run had
    // ended, too late to cancel it.
    auto session = backend.Execute(ctx, "p", opts);
    ASSERT_TRUE(session) << session.error().Message();
    // The first message shows the program is running and past its setup.
    auto first = (*session)->Messages->Recv(Context::Background());
    ASSERT_TRUE(first);
    // The program leads its own process group, so its pid also serves as the group ID in the check
    // at the end.
    const pid_t pid = static_cast<pid_t>(std::stol(fake.Record("pid")));
    // In the deadline round nothing is done here: the timeout alone has to end the run.
    if (!timeout) cancel();
    // Recv gives nothing once the message channel is closed, which ends the loop. The result is
    // taken after that.
    while ((*session)->Messages->Recv(Context::Background())) {
    }
    auto r = (*session)->Result->Recv(Context::Background());
    ASSERT_TRUE(r);
    if (timeout) {
      EXPECT_EQ(r->Status, "timeout");
      EXPECT_EQ(r->Error, "opencode timed out after 1s");
    } else {
      EXPECT_EQ(r->Status, "aborted");
      EXPECT_EQ(r->Error, "execution cancelled");
    }
    // Looked at as soon as the result is in, so the group has to be gone before the result is
    // delivered.
    EXPECT_TRUE(testsupport::LiveGroupMembers(pid).empty()) << "the group outlived the run";
    cancel();
  }
}

}  // namespace
}  // namespace tavix::agent
