/*
 * Tests the openclaw backend on two levels: free functions fed with literal input, and whole runs
 * through openclawBackend against a scripted fake program. The run tests share a fixture that
 * scripts a passing answer to --version, because Execute asks for the version before it starts the
 * program. drainFamilyRun then collects the messages and the single result, or the start error
 * when the gate refuses. The version cache of the ziverer flavour lives outside the backend
 * object, so the fixture resets it before and after each test.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/openclaw/openclaw.h"
#include "agent/opencode/family_harness.h"
#include "base/strings.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The prompt is "P" and the session "S" throughout, so each `want` shows where they land: the
// session behind the fixed flags, the prompt last behind --message. Whole vectors are compared, so
// order counts too.
TEST(OpenclawArgs, CommandLinesByKeyAndOptions) {
  const tavix::Logger log = DefaultLogger();
  struct Case {
    const char* name;
    bool ziverer;
    ExecOptions opts;
    Args want;
  };
  // Starts from default options, so a case names just the fields it changes. With the default
  // Timeout, for instance, no --timeout is expected.
  auto opts = [](auto&& fill) {
    ExecOptions o;
    fill(o);
    return o;
  };
  const Case cases[] = {
      {"local mode, timeout, model as agent", false, opts([](ExecOptions& o) {
         o.Timeout = 30min;
         o.Model = "coder";
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--timeout", "1800", "--agent", "coder", "--message", "P"}},
      {"gateway drops --local; seconds are truncated", false, opts([](ExecOptions& o) {
         o.OpenclawMode = "gateway";
         // Cut, not rounded: 1900 ms gives "1". The 500 ms case below gives "0" and still passes
         // the flag, so its presence depends on the duration and not on the whole seconds.
         o.Timeout = 1900ms;
       }),
       {"agent", "--json", "--session-id", "S", "--timeout", "1", "--message", "P"}},
      {"only the exact word gateway", false, opts([](ExecOptions& o) { o.OpenclawMode = "Gateway"; }),
       {"agent", "--local", "--json", "--session-id", "S", "--message", "P"}},
      {"half a second passes 0", false, opts([](ExecOptions& o) { o.Timeout = 500ms; }),
       {"agent", "--local", "--json", "--session-id", "S", "--timeout", "0", "--message", "P"}},
      {"system prompt before the prompt; blocked flags dropped", false, opts([](ExecOptions& o) {
         o.SystemPrompt = "rules";
         // A blocked flag takes its value along: dropping --message alone would leave a stray "x".
         // The joined form --session-id=zz is caught as well, while --thinking high passes
         // through.
         o.CustomArgs = {"--json", "--message", "x", "--thinking", "high", "--session-id=zz"};
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--thinking", "high", "--message", "rules\n\nP"}},
      {"a custom --agent= suppresses the model", false, opts([](ExecOptions& o) {
         // This program receives the model through --agent, so passing both would name two agents;
         // the custom argument wins.
         o.Model = "coder";
         o.CustomArgs = {"--agent=reviewer"};
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--agent=reviewer", "--message", "P"}},
      {"so does --agent with a value", false, opts([](ExecOptions& o) {
         o.Model = "coder";
         o.CustomArgs = {"--agent", "reviewer"};
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--agent", "reviewer", "--message", "P"}},
      {"external agent wins over model, custom agent and system prompt", false, opts([](ExecOptions& o) {
         // Four settings compete here. "ext-1" takes --agent, "coder" is not passed, the custom
         // --agent goes together with its value, and "rules" is not put before the prompt. The
         // unrelated --verbose survives.
         o.Model = "coder";
         o.SystemPrompt = "rules";
         o.ExternalAgentID = "ext-1";
         o.CustomArgs = {"--agent", "reviewer", "--verbose"};
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--agent", "ext-1", "--verbose", "--message", "P"}},
      {"ziverer always passes the model after --model", true, opts([](ExecOptions& o) {
         // Here the model has a flag of its own, so a custom --agent does not suppress it. The
         // custom --model is dropped with its value, which leaves "m-2" as the one model.
         o.Model = "m-2";
         o.CustomArgs = {"--agent=reviewer", "--model", "other"};
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--model", "m-2", "--agent=reviewer", "--message", "P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ziverer ? buildZiverERArgs("P", "S", log, c.opts) : buildOpenclawArgs("P", "S", log, c.opts), c.want);
  }
}

TEST(OpenclawVersion, GatesAndComparison) {
  struct Case {
    bool ziverer;
    std::string output;
    std::string error;  // "" passes
  };
  // Versions are found inside surrounding text and compared number by number: 2026.10.0 passes
  // against 2026.5.5 because 10 > 5, though it would sort lower as text. A suffix such as -beta
  // does not lower the version, so 2026.5.5-beta passes.
  const Case cases[] = {
      {false, "2026.4.30\n",
       "openclaw 2026.4.30 is below the minimum supported version 2026.5.5. Run `openclaw update` to upgrade and "
       "try again."},
      {false, "openclaw 2026.5.5\n", ""},
      {false, "2026.10.0", ""},
      {false, "OpenClaw v2026.5.5-beta (build 7)", ""},
      {false, "  nightly build \n", "could not parse openclaw version from output: \"nightly build\""},
      {true, "1.4.9",
       "ziverer 1.4.9 is below the minimum supported version 1.5.0. Install or update ZiverER Desktop and try "
       "again."},
      {true, "ZiverER 1.5.0", ""},
      {true, "dev", "could not parse tavixai version from output: \"dev\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    tavix::Error err = c.ziverer ? ziverERVersionGate(c.output, {}) : openclawVersionGate(c.output, {});
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  // An error from running the program is reported ahead of the output; otherwise the empty string
  // would give the "could not parse" message.
  EXPECT_EQ(openclawVersionGate("", NewError("exit status 2")).Message(), "openclaw --version failed: exit status 2");
  EXPECT_EQ(ziverERVersionGate("", NewError("exit status 2")).Message(), "ziverer --version failed: exit status 2");

  struct Cmp {
    const char *a, *b;
    int want;
  };
  // A part that is no number counts as 0, so 1.x.0 equals 1.0.0. Versions of different length
  // compare as well: "2" beats "1.9.9" on its first part.
  for (const Cmp& c : {Cmp{"2026.10.0", "2026.5.5", 1}, Cmp{"2026.4.30", "2026.5.5", -1}, Cmp{"1.5.0", "1.5.0", 0},
                       Cmp{"1.x.0", "1.0.0", 0}, Cmp{"2", "1.9.9", 1}}) {
    EXPECT_EQ(compareOpenclawVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

struct OutputCase {
  const char* name;
  // The program's standard output, which is the input of the case; the fields after it are what
  // the parser must return.
  std::string out;
  std::string status, output, error, sessionID, model;
  // In the order input, output, cache read, cache write.
  TokenUsage usage;
  std::vector<std::string> messages;  // type and content/output
};

// Flattens a message to one comparable line. Empty fields are left out, so a tool call reads
// `tool-use bash c1 {"cmd":"ls"}` with no gaps for its missing content and status.
std::string describe(const Message& m) {
  std::string s = m.Type;
  for (const std::string* part : {&m.Tool, &m.CallID, &m.Content, &m.Output, &m.Status}) {
    if (!part->empty()) s += " " + *part;
  }
  if (!m.Input.is_null()) s += " " + m.Input.Doc().dump();
  return s;
}

// Standard output may be one JSON object spread over several lines, one JSON event per line, or
// plain text. Lines that are not valid events are ignored once events are found, but become the
// output when there are none.
TEST(OpenclawOutput, TheThreeFormsAndTheirDetails) {
  const OutputCase cases[] = {
      {"one pretty-printed object after log lines",
       "loading plugins\nready\n{\n  \"payloads\": [{\"text\": \"Hello \"}, {\"text\": \"\"}, {\"text\": \"world\"}],\n"
       "  \"meta\": {\"durationMs\": 12, \"agentMeta\": {\"sessionId\": \"s-9\", \"model\": \" m1 \",\n"
       "    \"usage\": {\"input\": 0, \"input_tokens\": 12, \"output\": 3.9, \"cacheRead\": \"7\"}}}\n}\n",
       "completed", "Hello world", "", "s-9", "m1", {12, 3, 0, 0}, {"text Hello ", "text world"}},
      {"event lines then a result line",
       R"({"type":"step_start","sessionId":"s-1"})" "\n"
       R"({"type":"tool_use","tool":"bash","callId":"c1","input":{"cmd":"ls"}})" "\n"
       R"({"type":"tool_result","tool":"bash","callId":"c1","text":"a.txt"})" "\n"
       R"({"type":"text","text":"Streamed. "})" "\n"
       R"({"type":"step_finish","usage":{"input":5,"output":1}})" "\n"
       R"({"type":"step_finish","usage":{"inputTokens":5,"outputTokens":1,"cache_write":2}})" "\n"
       R"({"type":"lifecycle","phase":"end"})" "\n"
       "not json at all\n"
       R"({"payloads":[{"text":"Final."}],"meta":{"agentMeta":{"sessionId":"s-2","model":"m2"}}})" "\n",
       "completed", "Streamed. Final.", "", "s-2", "m2", {10, 2, 0, 2},
       {"status running", "tool-use bash c1 {\"cmd\":\"ls\"}", "tool-result bash c1 a.txt", "text Streamed. ",
        "text Final."}},
      {"a result line with usage replaces the summed counts",
       R"({"type":"step_finish","usage":{"input":5,"output":1}})" "\n"
       R"({"payloads":[],"meta":{"agentMeta":{"usage":{"input_tokens":40}}}})" "\n",
       "completed", "", "", "", "", {40, 0, 0, 0}, {}},
      {"counters past int64 are held at its bound, also when summed",
       R"({"type":"step_finish","usage":{"input":18446744073709551615,"output":9223372036854775807}})" "\n"
       R"({"type":"step_finish","usage":{"input":9223372036854775808,"output":9223372036854775807,"cacheRead":3}})" "\n",
       "completed", "", "", "", "", {INT64_MAX, INT64_MAX, 3, 0}, {}},
      {"plain text", "  Just words\nmore words  \n\n", "completed", "Just words\nmore words", "", "", "", {}, {}},
      {"nothing usable", "\n  \n", "failed", "", "openclaw returned no parseable output", "", "", {}, {}},
      {"error event, last one wins",
       R"({"type":"error","error":{"name":"E","data":{"message":"quota"}}})" "\n"
       R"({"type":"lifecycle","phase":"start"})" "\n"
       R"({"type":"lifecycle","phase":"cancelled","message":"stopped by user"})" "\n",
       "failed", "", "stopped by user", "", "", {}, {"error quota", "error stopped by user"}},
      {"error texts fall back to name, text and a fixed text",
       R"({"type":"error","error":{"name":"Boom","data":{"message":""}}})" "\n"
       R"({"type":"error","text":"from text"})" "\n" R"({"type":"error"})" "\n",
       "failed", "", "unknown openclaw error", "", "", {}, {"error Boom", "error from text", "error unknown openclaw error"}},
      {"wrong member types make a line plain", R"({"type":"text","text":5})" "\n" R"({"text":"no type"})" "\n",
       "completed", "{\"type\":\"text\",\"text\":5}\n{\"text\":\"no type\"}", "", "", "", {}, {}},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    openclawEventResult r =
        processOpenclawOutput(c.out, [&](Message m) { seen.push_back(describe(m)); }, DefaultLogger());
    // Missing text alone is no failure: a run of nothing but step_finish events completes with an
    // empty output. Blank output fails because nothing at all could be parsed.
    EXPECT_EQ(r.status, c.status);
    // Texts are joined without a separator: "Streamed. " from an event and "Final." from the
    // result line give "Streamed. Final.".
    EXPECT_EQ(r.output, c.output);
    // The last error decides the result, yet each error event is still sent as a message of its
    // own, as `messages` shows.
    EXPECT_EQ(r.errMsg, c.error);
    // The result line has the last word: s-2 replaces the s-1 of the first event.
    EXPECT_EQ(r.sessionID, c.sessionID);
    EXPECT_EQ(r.model, c.model);
    // Usage of step_finish events is summed: input 5 + 5 = 10. A result line with usage replaces
    // the whole sum, so 5 and 1 become 40 and 0. Within one object a zero `input` gives way to
    // input_tokens 12, 3.9 is cut to 3, and the string "7" counts as 0.
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_EQ(seen, c.messages);
  }
}

TEST(OpenclawOutput, AnOverlongLineFailsTheRead) {
  // 11 MiB without a newline is one line longer than the reader accepts. It must surface as a read
  // error and not pass as plain text.
  std::string out(11u << 20, 'x');
  openclawEventResult r = processOpenclawOutput(out, {}, DefaultLogger());
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(HasPrefix(r.errMsg, "read stdout: ")) << r.errMsg;
}

TEST(OpenclawStderr, TailIsTheLastCleanLineCutAt200Bytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::string tail;
  };
  // Colour codes and outer blanks are removed before the tail is taken. The cut counts text only:
  // 300 letters become 200 plus the ellipsis. In the last case 3005 bytes come in and 2048 stay,
  // which are 2043 letters, the newline and "last".
  const Case cases[] = {
      {{"first\n", "\x1b[31mError: no model\x1b[0m \n"}, "Error: no model"},
      {{"  \n"}, ""},
      {{std::string(300, 'a')}, std::string(200, 'a') + "\u2026"},
      {{std::string(3000, 'b') + "\nlast"}, "last"},  // only the last 2048 bytes are kept
  };
  for (const Case& c : cases) {
    capturingLogWriter w(DefaultLogger(), "[openclaw:stderr] ", 2048);
    for (const std::string& chunk : c.chunks) EXPECT_FALSE(w.Write(chunk));
    EXPECT_EQ(w.tail(), c.tail);
  }
}

class OpenclawRunTest : public FamilyFixture {
 protected:
  OpenclawRunTest() : FamilyFixture("openclaw") {
    // The cache is shared by the process: a passing version remembered by one test would let the
    // next skip the question it scripts.
    resetZiverERVersionCache();
    fake.SubcommandScript("--version", "openclaw 2026.5.5\n");
  }
  ~OpenclawRunTest() override { resetZiverERVersionCache(); }
};

TEST_F(OpenclawRunTest, ARunCompletesFromEventsAndReportsTheProgramsSession) {
  fake.Script(R"({"type":"text","sessionId":"oc-7","text":"Patched"})" "\n"
              R"({"type":"step_finish","usage":{"input":12,"output":3}})" "\n");
  openclawBackend backend(config(), "");
  ExecOptions opts;
  opts.Cwd = home.Path();
  opts.Model = "coder";
  FamilyRun r = drainFamilyRun(backend, "fix it", opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed");
  EXPECT_EQ(r.result.Output, "Patched");
  EXPECT_EQ(r.result.SessionID, "oc-7");
  // The events name no model, so the counts are filed under the requested one.
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"coder", {12, 3, 0, 0}}}));
  const Args args = fake.Args();
  // Guards the index and the iterator arithmetic below. The session id differs from run to run, so
  // the arguments before and after it are compared exactly and the id by its prefix.
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(Args(args.begin(), args.begin() + 4), (Args{"agent", "--local", "--json", "--session-id"}));
  EXPECT_TRUE(HasPrefix(args[4], "tavix-")) << args[4];
  EXPECT_EQ(Args(args.end() - 4, args.end()), (Args{"--agent", "coder", "--message", "fix it"}));
}

TEST_F(OpenclawRunTest, ExitsAndStandardErrorShapeTheFailure) {
  struct Case {
    const char* name;
    std::string script, status, error, output;
  };
  // Script lines starting with @ steer the fake: @stderr writes to standard error and @exit sets
  // the exit status. The detail in the message depends on what was printed: plain text or a JSON
  // failure is quoted as output, events alone make it quote standard error, and an error event is
  // reported without the exit status. The JSON failure is condensed to its message and issues in
  // the error, while Output keeps the full text with each line's indentation removed.
  const Case cases[] = {
      {"plain text then a failed exit", "Half done\n@exit 1\n", "failed",
       "openclaw exited with error: exit status 1 (output: Half done)", "Half done"},
      // What the current program writes when its configuration is refused.
      {"a JSON failure on standard output",
       "{\n  \"ok\": false,\n  \"error\": {\"type\": \"cli_error\", \"message\": \"OpenClaw config is invalid: /t/c.json\"},\n"
       "  \"issues\": [{\"path\": \"agents\", \"message\": \"Unrecognized key: \\\"list\\\"\"}]\n}\n"
       "@stderr OpenClaw config is invalid\n@exit 1\n",
       "failed",
       "openclaw exited with error: exit status 1 (output: OpenClaw config is invalid: /t/c.json; agents: "
       "Unrecognized key: \"list\")",
       "{\n\"ok\": false,\n\"error\": {\"type\": \"cli_error\", \"message\": \"OpenClaw config is invalid: /t/c.json\"},\n"
       "\"issues\": [{\"path\": \"agents\", \"message\": \"Unrecognized key: \\\"list\\\"\"}]\n}"},
      {"events, then standard error and a failed exit",
       "{\"type\":\"step_start\"}\n@stderr \x1b[31mgateway closed: token=abc123secret\x1b[0m\n@exit 1\n", "failed",
       "openclaw exited with error: exit status 1 (stderr: gateway closed: [REDACTED CREDENTIAL])", ""},
      {"nothing, a failed exit and a coloured last line",
       "@stderr starting\n@stderr \x1b[31mgateway unreachable\x1b[0m\n@exit 3\n", "failed",
       "openclaw returned no parseable output (stderr: gateway unreachable)", ""},
      {"an error event keeps its own text", "{\"type\":\"error\",\"message\":\"denied\"}\n@exit 1\n", "failed",
       "denied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Script(c.script);
    openclawBackend backend(config(), "");
    FamilyRun r = drainFamilyRun(backend, "go", {});
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.SessionID, "") << "no session id unless the program reported one";
  }
}

TEST_F(OpenclawRunTest, TheGateStopsAnOldProgramBeforeItRuns) {
  fake.SubcommandScript("--version", "openclaw 2026.4.30\n");
  fake.Script("should not run\n");
  // Forgets earlier calls, so that the arguments read below can only come from this run.
  fake.ClearRecords();
  openclawBackend backend(config(), "");
  FamilyRun r = drainFamilyRun(backend, "go", {});
  ASSERT_TRUE(r.startErr);
  EXPECT_TRUE(Contains(r.startErr.Message(), "below the minimum supported version 2026.5.5")) << r.startErr.Message();
  EXPECT_EQ(fake.Args(), (Args{"--version"})) << "only the version was asked";

  // The same backend sees the new answer, so the earlier refusal was not kept. The message carries
  // the exit status, not the "boom" from standard error.
  fake.SubcommandScript("--version", "@stderr boom\n@exit 4\n");
  r = drainFamilyRun(backend, "go", {});
  ASSERT_TRUE(r.startErr);
  EXPECT_EQ(r.startErr.Message(), "openclaw --version failed: exit status 4");
}

TEST_F(OpenclawRunTest, TheDesktopAgentRemembersOnlyPassingVersions) {
  fake.Script("{\"payloads\":[{\"text\":\"ok\"}]}\n");
  Config cfg = config();
  // One backend serves all three runs, and their order matters: refused, passed, then a version
  // call that would fail.
  openclawBackend backend(cfg, "ziverer");
  fake.SubcommandScript("--version", "1.4.9\n");
  FamilyRun r = drainFamilyRun(backend, "go", {});
  ASSERT_TRUE(r.startErr);
  EXPECT_TRUE(HasPrefix(r.startErr.Message(), "ziverer 1.4.9 is below")) << r.startErr.Message();

  // Upgraded in place: seen at once, because the failure was not remembered.
  fake.SubcommandScript("--version", "1.5.0\n");
  r = drainFamilyRun(backend, "go", {});
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Output, "ok");

  // The passing version is remembered: the program is not asked again.
  fake.SubcommandScript("--version", "@exit 9\n");
  // Were the version asked for, exit status 9 would come back as a start error.
  r = drainFamilyRun(backend, "go", {});
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed");
}

TEST_F(OpenclawRunTest, DeadlineAndCancellationEndTheRun) {
  // The sleeper gives the program a child process, so the test can tell whether stopping reaches
  // more than the program itself.
  fake.Script("@spawn-sleeper\n@hang\n");
  fake.ClearRecords();
  openclawBackend backend(config(), "");
  ExecOptions opts;
  opts.Timeout = 1s;
  FamilyRun r = drainFamilyRun(backend, "go", opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "openclaw timed out after 1s");
  // The program's pid serves as its group id, so an empty list means that the sleeper is gone too.
  const pid_t pid = static_cast<pid_t>(std::stol(fake.Record("pid")));
  EXPECT_TRUE(testsupport::LiveGroupMembers(pid).empty());

  auto [ctx, cancel] = WithCancel(Context::Background());
  fake.Script("@hang\n");
  // Execute is called directly because drainFamilyRun returns only after the run has ended, which
  // leaves no moment to cancel.
  auto session = backend.Execute(ctx, "go", {});
  ASSERT_TRUE(session) << session.error().Message();
  cancel();
  // Waits under a fresh context, since `ctx` is already cancelled.
  auto res = (*session)->Result->Recv(Context::Background());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, "aborted");
  EXPECT_EQ(res->Error, "execution cancelled");
}

TEST_F(OpenclawRunTest, AMissingProgramIsNamed) {
  Config cfg = config();
  cfg.ExecutablePath = "no-such-openclaw-program";
  openclawBackend backend(cfg, "");
  FamilyRun r = drainFamilyRun(backend, "go", {});
  ASSERT_TRUE(r.startErr);
  EXPECT_TRUE(HasPrefix(r.startErr.Message(), "openclaw executable not found at \"no-such-openclaw-program\": "))
      << r.startErr.Message();
}

}  // namespace
}  // namespace tavix::agent
