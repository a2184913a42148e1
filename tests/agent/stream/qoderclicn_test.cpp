/*
 * Checks the qoderclicn backend on scripted and recorded streams. Results are compared through a
 * table, raw and display traces through a recorded turn, and the command line both by calling its
 * builder and by reading what the fake was started with. The last test covers the deadline, first
 * in the helper that picks it and then in a run that hangs.
 */
#include <gtest/gtest.h>

#include "agent/stream/harness.h"
#include "base/strings.h"
#include "support/captured_log.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

class QoderclicnTest : public StreamFixture {
 protected:
  StreamRun runQ(const std::string& script, ExecOptions opts = {}, const Context& ctx = Context::Background()) {
    return run("qoderclicn", "qoderclicn", script, std::move(opts), ctx);
  }
};

// Builds one assistant line without its newline, which callers add. The text goes into the JSON
// unescaped, so it must not contain quotes or backslashes. Rows that use it expect session "q-1"
// for that reason.
std::string text(const std::string& t) {
  return R"({"type":"assistant","session_id":"q-1","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":")" +
         t + R"("}]}})";
}

TEST_F(QoderclicnTest, RecordedStreamsGiveTheirResults) {
  // Both spellings are present and differ, so the sum shows which was read: 5 for camelCase, 7 for
  // snake_case.
  const std::string usageBoth =
      R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[],"usage":{"inputTokens":5,"input_tokens":7,"output_tokens":2}}})";
  // Here the camelCase count is 0, which counts as absent, so 7 is taken from the other spelling.
  const std::string usageSnake =
      R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[],"usage":{"inputTokens":0,"input_tokens":7,"cache_read_input_tokens":9}}})";
  struct Case {
    const char* name;
    std::string script;
    std::string status, output, error, session;
    std::map<std::string, TokenUsage> usage;
  };
  // Usage adds up over assistant events: 5 from the first and 7 from the second give 12. A result
  // whose modelUsage holds only zeros leaves that total alone, while one with tokens replaces it,
  // so m1 disappears in favour of m9. Unlike cursor, a stream that ends cleanly without a result
  // is a success. Failure sticks: after an error event, a good result still supplies the output
  // but not the status.
  const Case cases[] = {
      {"assistant texts join when the result has none",
       text("A") + "\n" + text("B") + "\n" + R"({"type":"result","result":""})" + "\n", "completed", "AB", "", "q-1",
       {}},
      {"a result text replaces them", text("A") + "\n" + R"({"type":"result","result":"Final"})" + "\n", "completed",
       "Final", "", "q-1", {}},
      {"no result and a clean exit completes", text("A") + "\n", "completed", "A", "", "q-1", {}},
      {"camelCase counts win unless they are 0",
       usageBoth + "\n" + usageSnake + "\n" +
           R"({"type":"result","modelUsage":{"m9":{"inputTokens":0,"outputTokens":0}}})" + "\n",
       "completed", "", "", "", {{"m1", {12, 2, 9, 0}}}},
      {"result usage with tokens replaces the assistant usage",
       usageBoth + "\n" + R"({"type":"result","modelUsage":{"m9":{"inputTokens":3,"output_tokens":4}}})" + "\n",
       "completed", "", "", "", {{"m9", {3, 4, 0, 0}}}},
      {"an error result of subtype error with its error text",
       R"({"type":"result","subtype":"error","is_error":false,"result":"","error":"model unavailable"})" "\n",
       "failed", "", "model unavailable", "", {}},
      {"an error event is not undone by a successful result",
       R"({"type":"error","error":"tool crashed"})" "\n" R"({"type":"result","result":"fine"})" "\n", "failed",
       "fine", "tool crashed", "", {}},
      {"a non-zero exit fails, with the stderr tail", text("A") + "\n@stderr bad things\n@exit 2\n", "failed", "A",
       "qoderclicn exited with error: exit status 2; qoderclicn stderr: bad things", "q-1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun r = runQ(c.script);
    // Ends the table at the first backend that does not start, as there is no result to compare.
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.result.SessionID, c.session);
    EXPECT_EQ(r.result.Usage, c.usage);
  }
}

TEST_F(QoderclicnTest, TracesRawTrafficAndANormalisedView) {
  StreamRun r = runFixture("qoderclicn", "qoderclicn", "qoderclicn_turn.jsonl", {});
  ASSERT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "Listed the files");
  std::vector<std::string> channels;
  // Flags are collected over the whole trace, so the test does not depend on how the channels
  // interleave.
  bool rawInvalid = false, providerInvalid = false, toolCall = false, toolResult = false, stderrTraced = false;
  for (const StreamTrace& t : r.trace) {
    if (t.channel == "raw_stdout" && t.content == "{not json") rawInvalid = true;
    if (t.channel == "provider_event" && t.raw == "{not json") providerInvalid = true;
    if (t.channel == "raw_stderr" && Contains(t.content, "warming up")) stderrTraced = true;
    if (t.channel == "display_event") {
      // Display events must hold valid JSON, as a parse failure throws and fails the test.
      Json j = Json::parse(t.content);
      // Assigned rather than accumulated, so the last tool call in the trace decides; the same
      // goes for tool results.
      if (j["type"] == "tool_call") toolCall = j["metadata"]["provider"] == "qoderclicn";
      if (j["type"] == "tool_result") toolResult = j["metadata"]["call_id"] == "tu-1";
    }
  }
  EXPECT_TRUE(rawInvalid && providerInvalid) << "an undecodable line is still traced";
  EXPECT_TRUE(toolCall);
  EXPECT_TRUE(toolResult);
  EXPECT_TRUE(stderrTraced);
  ASSERT_EQ(r.ofType("thinking").size(), 1u);
  EXPECT_EQ(r.ofType("thinking")[0]->Content, "from text") << "an empty thinking falls back to text";
  ASSERT_EQ(r.ofType("tool-result").size(), 1u);
  // Structured tool output is passed on as its JSON text, not flattened to "a b".
  EXPECT_EQ(r.ofType("tool-result")[0]->Output, R"([{"type":"text","text":"a b"}])");
  // The undecodable line shows up in the traces only and does not become an error message.
  ASSERT_EQ(r.ofType("error").size(), 0u);
  ASSERT_FALSE(r.ofType("status").empty());
  EXPECT_EQ(r.ofType("status")[0]->SessionID, "q-turn");
}

TEST_F(QoderclicnTest, ThePromptComesLastAfterTheSeparatorAndNothingIsOnStdin) {
  testsupport::CapturedLog log;
  ExecOptions opts;
  opts.Model = "m1";
  // Needs cleaning on purpose: the double slash, the dot and "sub/.." must collapse to /work/proj.
  opts.Cwd = "/work//proj/./sub/..";
  opts.SystemPrompt = "sys";
  opts.ResumeSessionID = "s-1";
  // A stray "--" here would end option parsing early and turn the rest into prompt text, so none
  // of these may appear in the result.
  opts.ExtraArgs = {"--", "stolen", "-c"};
  // --cwd is dropped along with its value because the builder sets it, while --max-turns 3 is kept
  // and placed before the separator.
  opts.CustomArgs = {"--cwd", "/elsewhere", "--max-turns", "3"};
  std::vector<std::string> want = {"-p",         "--output-format", "stream-json", "--permission-mode",
                                   "bypass_permissions", "--dangerously-skip-permissions",
                                   "--model",    "m1",              "--cwd",       "/work/proj",
                                   "--append-system-prompt", "sys", "--resume",    "s-1",
                                   "--mcp-config", "/tmp/x.json",   "--strict-mcp-config",
                                   "--max-turns", "3",              "--",          "-rf everything"};
  // The prompt starts with a dash, so without the "--" before it the command could take it for
  // options.
  EXPECT_EQ(buildQoderclicnArgs("-rf everything", "/tmp/x.json", log.logger, opts), want);

  StreamRun r = runQ("@eof\n" + text("ok") + "\n");
  EXPECT_EQ(r.result.Status, "completed") << "standard input is at its end from the start";
  std::vector<std::string> args = fake("qoderclicn").Args();
  // Guards the index below, since size() - 2 would wrap around on a shorter list.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--");
  // This is the default prompt of run(), as runQ passes none.
  EXPECT_EQ(args.back(), "Say hello");
}

TEST_F(QoderclicnTest, TheRunAlwaysHasADeadline) {
  // Zero and negative values both mean no limit was given, and fall back to 20 minutes instead of
  // running unbounded.
  for (Duration t : {Duration::zero(), Duration(-5s)}) EXPECT_EQ(qoderclicnEffectiveTimeout(t), 20min);
  EXPECT_EQ(qoderclicnEffectiveTimeout(90s), 90s);

  // A deadline after a successful result still ends the run "timeout", output kept.
  ExecOptions opts;
  opts.Timeout = 1s;
  // The deadline outranks the result here: the status is "timeout" although a result arrived, but
  // its text "done" still replaces "partial" as the output.
  StreamRun r = runQ(text("partial") + "\n" + R"({"type":"result","result":"done"})" + "\n@hang\n", opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "qoderclicn timed out after 1s");
  EXPECT_EQ(r.result.Output, "done");
}

}  // namespace
}  // namespace tavix::agent
