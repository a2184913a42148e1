/*
 * Runs the cursor backend against a replayed agent and checks its helper functions directly. The
 * fixture tests hand a script of JSON lines and @ directives to run(), which starts the backend,
 * drains its messages and returns them with the single result and the log. The table test compares
 * only the final result, while the other two also look at messages, the log or leftover processes.
 * The helper test starts no process at all.
 */
#include <gtest/gtest.h>

#include "agent/stream/harness.h"
#include "base/strings.h"
#include "support/captured_log.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

class CursorTest : public StreamFixture {
 protected:
  StreamRun runC(const std::string& script, ExecOptions opts = {}) {
    return run("cursor", "cursor-agent", script, std::move(opts));
  }
};

// Ends the diagnostics of a stream that finished without a result event. An error result does not
// carry it, and a stderr tail, when there is one, comes after it.
const std::string kDiagTail = "; actions completed before finalization may already have taken effect";

TEST_F(CursorTest, RecordedStreamsGiveTheirResults) {
  struct Case {
    const char* name;
    std::string script;
    // Both are inputs, passed on as options; the fields below them are what the run must report.
    std::string model, resume;
    std::string status, output, error, session;
    // Keyed by model. The four counts are input, output with reasoning added, cache read and cache
    // write: 3 in, 2 out, 1 reasoning, 4 read and 5 written become {3, 3, 4, 5}.
    std::map<std::string, TokenUsage> usage;
  };
  // Some rows pin which of two sources wins. A result's own inputTokens of 10 beats the 99 inside
  // its usage, and within usage input_tokens 3 beats inputTokens 5. Usage on the result replaces
  // the step totals, so a step input of 3 followed by a result input of 3 stays 3, not 6. At the
  // upper bound, 18446744073709551615 is held at INT64_MAX, and the next step's 1 leaves it there.
  const Case cases[] = {
      {"prefixed lines read as plain ones; assistant text stays the output",
       "STDOUT: {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\" c-1 \"}\n"
       "stdout={\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hello\"}]}}\n"
       "stderr {\"type\":\"result\",\"result\":\"ignored\"}\n",
       "", "", "completed", "Hello", "", "c-1", {}},
      {"the result text is the output when nothing came before",
       R"({"type":"result","result":"From result","inputTokens":10,"usage":{"input_tokens":99}})" "\n", "m1", "",
       "completed", "From result", "", "", {{"m1", {10, 0, 0, 0}}}},
      {"an error result without any text", R"({"type":"result","is_error":true})" "\n", "", "", "failed", "",
       "cursor-agent returned an error result without details", "", {}},
      {"an error detail is sanitised",
       R"({"type":"result","subtype":"error","error":"","detail":"upstream said {\"api_key\":\"sk-abc123\"}"})" "\n",
       "", "", "failed", "", "upstream said {\"api_key\":\"[REDACTED]\"}", "", {}},
      {"an error event as the last line, then a clean exit",
       R"({"type":"text","part":{"text":"partial"}})" "\n" R"({"type":"error","error":"network down"})"
       "\n@stderr retrying\n",
       "", "", "failed", "",
       "network down (result_seen=false, exit_code=0, scanner_error=false, event_count=2, invalid_event_count=0, "
       "last_event_type=error)" + kDiagTail + "; cursor stderr: retrying",
       "", {}},
      {"nothing at all", "", "", "", "failed", "",
       "cursor-agent stream ended without terminal result (result_seen=false, exit_code=0, scanner_error=false, "
       "event_count=0, invalid_event_count=0, last_event_type=none)" + kDiagTail,
       "", {}},
      {"a non-zero exit without a result", "garbage\n@exit 4\n", "", "", "failed", "",
       "cursor-agent exited with error: exit status 4 (result_seen=false, exit_code=4, scanner_error=false, "
       "event_count=0, invalid_event_count=1, last_event_type=none)" + kDiagTail,
       "", {}},
      {"step totals when no result has usage; blank model counted as cursor",
       R"({"type":"step_finish","part":{"tokens":{"input":3,"output":2,"reasoning":1,"cache":{"read":4,"write":5}}}})"
       "\n" R"({"type":"step_finish","model":"m2","part":{"tokens":{"input":1}}})" "\n"
       R"({"type":"result","result":"ok"})" "\n",
       "", "", "completed", "ok", "", "", {{"cursor", {3, 3, 4, 5}}, {"m2", {1, 0, 0, 0}}}},
      {"result usage drops the step totals",
       R"({"type":"step_finish","part":{"tokens":{"input":3}}})" "\n"
       R"({"type":"result","result":"ok","usage":{"input_tokens":3,"inputTokens":5,"reasoning_output_tokens":2,"output_tokens":4}})"
       "\n",
       "cfg", "", "completed", "ok", "", "", {{"cfg", {3, 6, 0, 0}}}},
      {"counts past int64 (an unsigned one) and their sums are held at its bound",
       R"({"type":"step_finish","part":{"tokens":{"input":18446744073709551615,"output":9223372036854775807,"reasoning":1,"cache":{"read":9223372036854775807}}}})"
       "\n" R"({"type":"step_finish","part":{"tokens":{"input":1,"cache":{"read":5}}}})" "\n"
       R"({"type":"result","result":"ok"})" "\n",
       "", "", "completed", "ok", "", "", {{"cursor", {INT64_MAX, INT64_MAX, INT64_MAX, 0}}}},
      {"a result's output and reasoning summed past int64 are held at its bound",
       R"({"type":"result","result":"ok","usage":{"output_tokens":9223372036854775807,"reasoning_output_tokens":9223372036854775807}})"
       "\n",
       "", "", "completed", "ok", "", "", {{"cursor", {0, INT64_MAX, 0, 0}}}},
      {"a failed resume keeps the reported session",
       R"({"type":"system","subtype":"init","session_id":"other"})" "\n" R"({"type":"result","is_error":true,"error":"x"})"
       "\n",
       "", "asked", "failed", "", "x", "other", {}},
  };
  // Every row reuses the fake of one fixture; run() gives it the new script and clears its records
  // first, so rows do not affect each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.Model = c.model;
    opts.ResumeSessionID = c.resume;
    StreamRun r = runC(c.script, opts);
    // A failed start returns an otherwise empty run, so the comparisons below would mean nothing;
    // this stops the whole table, not just the row.
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.result.SessionID, c.session);
    // Whole maps are compared, so a usage entry under an unexpected model fails as well.
    EXPECT_EQ(r.result.Usage, c.usage);
  }
}

// The agent lingers after its answer: it is stopped, and the run is still a success.
TEST_F(CursorTest, AnAgentThatKeepsRunningAfterItsResultIsStoppedAndTheRunCompletes) {
  // The result is written before the hang, so the status has to come from the result and not from
  // how the process ended.
  StreamRun r = runC("@spawn-sleeper\n@ignore-term\n" R"({"type":"result","result":"Done"})" "\n@hang\n");
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "Done");
  EXPECT_EQ(r.result.Error, "");
  // No assistant text came first, so the result text is also delivered as a message, and exactly
  // once.
  ASSERT_EQ(r.ofType("text").size(), 1u);
  EXPECT_EQ(r.ofType("text")[0]->Content, "Done");
  // Nothing of the agent's process group is left once the run has reported.
  const std::string pid = TrimSpace(fake("cursor-agent").Record("pid"));
  // std::stol throws on an empty string, so a missing record must end the test here.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(testsupport::LiveGroupMembers(static_cast<pid_t>(std::stol(pid))).empty());
}

TEST_F(CursorTest, MessagesOfEachEventKind) {
  // Replays a recorded turn, since the point here is the mix of events within one stream.
  StreamRun r = runFixture("cursor", "cursor-agent", "cursor_turn.jsonl", {});
  ASSERT_EQ(r.result.Status, "completed") << r.result.Error;
  // Texts are joined with nothing between them, hence no space after the first full stop.
  EXPECT_EQ(r.result.Output, "Let me look.Found it.");
  ASSERT_EQ(r.ofType("tool-use").size(), 2u);
  EXPECT_EQ(r.ofType("tool-use")[0]->Tool, "read_file");
  EXPECT_EQ(r.ofType("tool-use")[0]->Input, Json::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(r.ofType("tool-use")[1]->Tool, "grep");
  // A tool call may come without arguments; its input is then null rather than an empty object.
  EXPECT_TRUE(r.ofType("tool-use")[1]->Input.is_null());
  ASSERT_EQ(r.ofType("tool-result").size(), 1u);
  EXPECT_EQ(r.ofType("tool-result")[0]->Output, "contents");
  ASSERT_EQ(r.ofType("thinking").size(), 1u);
  ASSERT_EQ(r.ofType("status").size(), 1u);
  // The status message carries no session here; the id is reported through the result alone.
  EXPECT_EQ(r.ofType("status")[0]->SessionID, "");
  EXPECT_EQ(r.result.SessionID, "c-turn");
  // One tool_use event counted, not the block inside the assistant message.
  EXPECT_TRUE(Contains(r.log, "tool_use_count=1")) << r.log;
  EXPECT_TRUE(Contains(r.log, "assistant_event_count=2")) << r.log;
}

TEST(CursorHelpersTest, LinesTypesAndArguments) {
  struct Line {
    const char* raw;
    const char* want;
  };
  // The prefix is matched in any letter case and cut together with a following colon, equals sign
  // or blanks. No separator is required, which is why "stdoutish" leaves "ish".
  for (const Line& l : std::initializer_list<Line>{{"  {\"a\":1}  ", "{\"a\":1}"},
                                                   {"stdout: {}", "{}"},
                                                   {"StdErr={}", "{}"},
                                                   {"stdout   {}", "{}"},
                                                   {"   ", ""},
                                                   {"stdoutish", "ish"}}) {
    EXPECT_EQ(normalizeCursorStreamLine(l.raw), l.want) << l.raw;
  }
  // Names are trimmed, then limited to 64 characters without inner spaces, so 65 letters give
  // "invalid" and 64 pass unchanged. A blank name is "unknown", which keeps it apart from a
  // malformed one.
  EXPECT_EQ(observedCursorEventType(std::string(65, 'a')), "invalid");
  EXPECT_EQ(observedCursorEventType(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(observedCursorEventType("tool use"), "invalid");
  EXPECT_EQ(observedCursorEventType("  "), "unknown");
  EXPECT_EQ(observedCursorEventType(" step_finish "), "step_finish");

  testsupport::CapturedLog log;
  ExecOptions opts;
  opts.Cwd = "/w";
  opts.Model = "m";
  opts.ResumeSessionID = "r";
  opts.ExtraArgs = {"--ignored"};
  // Custom arguments cannot override what the builder sets itself: -p, --yolo and --output-format
  // with its value "json" are dropped, and only --force survives, at the end. ExtraArgs do not
  // reach the command line at all.
  opts.CustomArgs = {"--yolo", "-p", "--output-format", "json", "--force"};
  std::vector<std::string> want = {"-p",       "the prompt", "--output-format", "stream-json", "--yolo", "--workspace",
                                   "/w",       "--model",    "m",               "--resume",    "r",      "--force"};
  EXPECT_EQ(buildCursorArgs("the prompt", log.logger, opts), want);
}

}  // namespace
}  // namespace tavix::agent
