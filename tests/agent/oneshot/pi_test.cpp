/*
 * Tests the pi backend in parts and as a whole. Text deltas go through a buffer that strips tool
 * markup and control tokens and holds back any tail that may be the start of one; it is flushed
 * when a turn starts or ends and at the end of the run. Full runs feed a scripted pi that prints
 * JSON events, and check that the output is the last turn's text, that usage adds up over all
 * turns and that the session file lies in the sessions directory. The session path check and the
 * argument builder are called directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/stream/harness.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/captured_log.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

const std::string Q = "<|\"|>";  // pi's quote token

// Deltas fed one after the other, what each releases, and what the flush at the end
// gives.
TEST(PiSanitizerTest, MarkupAndControlTokensAcrossDeltas) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::vector<std::string> released;
    std::string flushed;
  };
  // In the first split case "ca" may begin "call:", so it waits until "rry on" rules that out. In
  // the split markup, "ep{q:{x:1}" opens two braces and closes one, so nothing is released until
  // the next delta closes the other. Removed markup leaves the spaces on both sides, hence the
  // double space in "Lead  rest". The flush gives back held text that never became markup, but
  // still strips a token such as <eot|> from it.
  const Case cases[] = {
      {"plain text passes", {"Hello ", "world"}, {"Hello ", "world"}, ""},
      {"a beginning of a prefix is held back, then released", {"I will ca", "rry on"}, {"I will ", "carry on"}, ""},
      {"all but the last byte of the longer prefix", {"see respons", "e."}, {"see ", "response."}, ""},
      {"token, markup with braces in quotes, closing tag, word",
       {"Lead <|channel>call:read_file{path:" + Q + "a{b}c" + Q + "}<tool_call|>word rest"},
       {"Lead  rest"},
       ""},
      {"markup split over deltas is withheld until its brace closes",
       {"Before call:gr", "ep{q:{x:1}", "} after."},
       {"Before ", "", " after."},
       ""},
      {"a prefix without a tool name and brace waits for the flush",
       {"note: call: me later <eot|>"},
       {"note: "},
       "call: me later "},
      {"second-form token alone, spaces kept", {"a <end|> b"}, {"a  b"}, ""},
      {"first-form token takes the name bytes after it", {"x <|im_start>assistant y"}, {"x  y"}, ""},
      {"a tag-like tail waits one delta", {"text <|ch", "annel>final answer."}, {"text ", " answer."}, ""},
      {"a tag-like tail released once another byte follows", {"a <b", " x"}, {"a ", "<b x"}, ""},
      {"a last byte that may begin a prefix waits for the flush", {"done with r"}, {"done with "}, "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One buffer for all deltas of a case, since it carries the held-back tail from one call to
    // the next.
    std::string buffer;
    std::vector<std::string> got;
    // There is one entry per delta, "" included, so the test also pins down when text is released,
    // not just the total.
    for (const std::string& d : c.deltas) got.push_back(drainPiTextBuffer(buffer, d));
    EXPECT_EQ(got, c.released);
    EXPECT_EQ(flushPiTextBuffer(buffer), c.flushed);
    // Anything left after the flush would turn up at the front of the next turn's text.
    EXPECT_TRUE(buffer.empty());
  }
  EXPECT_TRUE(looksLikePiControlTokenPrefix("<|x|>"));
  EXPECT_FALSE(looksLikePiControlTokenPrefix("<a b"));
  // A tail of this length no longer counts as a possible token, so a stray "<" cannot hold back
  // text without end.
  EXPECT_FALSE(looksLikePiControlTokenPrefix("<" + std::string(64, 'a')));
  EXPECT_EQ(safePiTextEmitLen("abd"), 3u);
  EXPECT_EQ(safePiTextEmitLen("abc"), 2u);  // "c" may begin "call:"
}

// A resume value may be a bare file name or the full path in the directory; anything else gives
// nullopt, and the caller then has to start a new session.
TEST(PiSessionTest, AResumeMayOnlyPointIntoTheSessionsDirectory) {
  testsupport::TempHome home;
  const std::string dir = home.Join(".tavix/pi-sessions");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  const std::string name = "20250314T093015.123456789.jsonl";
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, name), "{}\n", 0644));
  ASSERT_FALSE(WriteFileAtomic(home.Join("secret.txt"), "x", 0600));
  // The link and the directory below have names of the accepted form, so only the kind of entry
  // can get them refused.
  std::filesystem::create_symlink(home.Join("secret.txt"), JoinPath(dir, "20250314T093015.000000001.jsonl"));
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "20250314T093015.000000002.jsonl"), 0755));
  struct Case {
    std::string resume;
    std::optional<std::string> want;
  };
  // A well-formed name is accepted although no such file exists yet. The path with a doubled slash
  // leads to the same file as the second case and is still refused: the path has to be written
  // exactly as the directory plus a name.
  const Case cases[] = {
      {name, JoinPath(dir, name)},
      {JoinPath(dir, name), JoinPath(dir, name)},
      {"20250314T093015.999999999.jsonl", JoinPath(dir, "20250314T093015.999999999.jsonl")},  // created later
      {"notes.jsonl", std::nullopt},
      {dir + "/../secret.txt", std::nullopt},
      {home.Join("secret.txt"), std::nullopt},
      {dir + "//" + name, std::nullopt},
      {"20250314T093015.000000001.jsonl", std::nullopt},  // a link
      {"20250314T093015.000000002.jsonl", std::nullopt},  // a directory
      {"../" + name, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(confinedPiSessionPath(c.resume, dir), c.want) << c.resume;
  }
}

class PiTest : public StreamFixture {
 protected:
  StreamRun runPi(const std::string& script, ExecOptions opts = {}) {
    return run("pi", "pi", script, std::move(opts));
  }
  // One message_update event as a script line; another kind, such as thinking_delta, sends the
  // same text down a different way.
  static std::string delta(const std::string& text, const char* kind = "text_delta") {
    return Json{{"type", "message_update"}, {"assistantMessageEvent", {{"type", kind}, {"delta", text}}}}.dump() +
           "\n";
  }
  // cacheRead is fixed at 1, so in the expected usage it equals the number of turn ends built
  // here. totalTokens matches no sum and must not show up anywhere.
  static std::string turnEnd(const std::string& model, int in, int out) {
    Json msg = {{"role", "assistant"}, {"usage", {{"input", in}, {"output", out}, {"cacheRead", 1}, {"totalTokens", 9}}}};
    // An empty model leaves the key out altogether, which is the case where the backend has to
    // find another name for the usage.
    if (!model.empty()) msg["model"] = model;
    return Json{{"type", "turn_end"}, {"message", msg}}.dump() + "\n";
  }
};

// Each case checks the final result and the streamed texts side by side, because they differ: the
// stream keeps the text of all turns, the output only that of the last.
TEST_F(PiTest, RunsGiveTheLastTurnsCleanTextUsageAndTheSessionFile) {
  const std::string start = R"({"type":"agent_start"})" "\n";
  const std::string turn = R"({"type":"turn_start"})" "\n";
  struct Case {
    const char* name;
    std::string script;
    std::string model;
    std::string status, output, error;
    std::map<std::string, TokenUsage> usage;
    std::vector<std::string> texts;
  };
  // Usage is listed as input, output, cache read, cache write: in the first case 3 + 4, 1 + 2, 1 +
  // 1 and 0. The held "ca" is streamed by the turn end, and "call: x" by the next turn start,
  // before the output is cleared. In the overflow case input stops at INT64_MAX while output still
  // adds 1 + 3. The first error event sets the error, and the second, whose message is an object,
  // does not replace it. Text received before a failure stays in the output.
  const Case cases[] = {
      {"the last turn is the output; held-back text reaches the stream at turn ends",
       start + turn + delta("First turn, ca") + turnEnd("m1", 3, 1) + turn + delta("Second ") + delta("answer.") +
           turnEnd("m1", 4, 2),
       "", "completed", "Second answer.", "", {{"m1", {7, 3, 2, 0}}}, {"First turn, ", "ca", "Second ", "answer."}},
      {"held-back text at a turn start is streamed, then the output starts afresh",
       turn + delta("old call: x") + turn + delta("new"), "", "completed", "new", "", {},
       {"old ", "call: x", "new"}},
      {"usage without a model goes to the configured one, else unknown",
       turnEnd("", 2, 2) + delta("ok"), "cfg/m", "completed", "ok", "", {{"cfg/m", {2, 2, 1, 0}}}, {"ok"}},
      {"unknown", turnEnd("", 5, 0), "", "completed", "", "", {{"unknown", {5, 0, 1, 0}}}, {}},
      {"sums past int64 are held at its bound",
       std::string(R"({"type":"turn_end","message":{"role":"assistant","model":"m1","usage":{"input":9223372036854775807,"output":1,"cacheWrite":9223372036854775807}}})" "\n")
           + turnEnd("m1", 2, 3),
       "", "completed", "", "", {{"m1", {INT64_MAX, 4, 1, INT64_MAX}}}, {}},
      {"an error event fails once; an exit 0 keeps it",
       delta("partial") + R"({"type":"error","message":"model overloaded"})" "\n" +
           R"({"type":"error","message":{"code":1}})" "\n",
       "", "failed", "partial", "model overloaded", {}, {"partial"}},
      {"retries exhausted", R"({"type":"auto_retry_end","success":false})" "\n", "", "failed", "",
       "pi exhausted automatic retries", {}, {}},
      {"retries that succeeded", R"({"type":"auto_retry_end","success":true})" "\n" + delta("fine"), "", "completed",
       "fine", "", {}, {"fine"}},
      {"a non-zero exit", delta("x") + "@exit 2\n", "", "failed", "x", "pi exited with error: exit status 2", {},
       {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.Model = c.model;
    StreamRun r = runPi(c.script, opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.result.Usage, c.usage);
    std::vector<std::string> texts;
    for (const Message* m : r.ofType("text")) texts.push_back(m->Content);
    EXPECT_EQ(texts, c.texts);
    // A fresh session file in ~/.tavix/pi-sessions, passed to pi and reported.
    EXPECT_EQ(PathDir(r.result.SessionID), home.Join(".tavix/pi-sessions"));
    EXPECT_TRUE(PathExists(r.result.SessionID));
    std::vector<std::string> args = fake("pi").Args();
    auto s = std::find(args.begin(), args.end(), "--session");
    // Stops the test when the flag is missing, as s[1] would then read past the end.
    ASSERT_NE(s, args.end());
    EXPECT_EQ(s[1], r.result.SessionID);
  }
}

TEST_F(PiTest, ToolEventsAndThinking) {
  // The end event for c2 has no start before it and must still give a tool result.
  StreamRun r = runPi(delta("mulling", "thinking_delta") +
                      R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":{"cmd":"ls"}})" "\n"
                      R"({"type":"tool_execution_end","toolCallId":"c1","result":{"out":"a"}})" "\n"
                      R"({"type":"tool_execution_end","toolCallId":"c2","result":"plain"})" "\n");
  ASSERT_EQ(r.result.Status, "completed");
  ASSERT_EQ(r.ofType("thinking").size(), 1u);
  ASSERT_EQ(r.ofType("tool-use").size(), 1u);
  EXPECT_EQ(r.ofType("tool-use")[0]->Input, Json::parse(R"({"cmd":"ls"})"));
  ASSERT_EQ(r.ofType("tool-result").size(), 2u);
  // An object result is passed on as compact JSON, while a plain string comes through without
  // quotes.
  EXPECT_EQ(r.ofType("tool-result")[0]->Output, R"({"out":"a"})");
  EXPECT_EQ(r.ofType("tool-result")[1]->Output, "plain");
  // Neither thinking nor tool results count as the answer.
  EXPECT_EQ(r.result.Output, "");
}

TEST_F(PiTest, AResumeOutsideTheSessionsDirectoryStartsAFreshSession) {
  const std::string outside = home.Join("notes.jsonl");
  ASSERT_FALSE(WriteFileAtomic(outside, "keep\n", 0644));
  ExecOptions opts;
  opts.ResumeSessionID = outside;
  StreamRun r = runPi(delta("hi"), opts);
  ASSERT_EQ(r.result.Status, "completed");
  EXPECT_NE(r.result.SessionID, outside);
  EXPECT_EQ(PathDir(r.result.SessionID), home.Join(".tavix/pi-sessions"));
  EXPECT_TRUE(Contains(r.log, "starting a fresh session")) << r.log;
  // The refused file must be left as it was, neither written to nor replaced.
  EXPECT_EQ(*ReadFile(outside), "keep\n");

  // Its own session file is resumed as given, and created when missing.
  const std::string own = home.Join(".tavix/pi-sessions/20250101T000000.000000000.jsonl");
  // runPi takes the options by value, so opts can be changed and used again here.
  opts.ResumeSessionID = own;
  StreamRun again = runPi(delta("hi"), opts);
  EXPECT_EQ(again.result.SessionID, own);
  EXPECT_TRUE(PathExists(own));
}

// The model is trimmed and split at its first slash only, so "or/vendor/m" gives the provider "or"
// and the model "vendor/m". An empty half leaves out its flag instead of passing an empty value.
TEST(PiArgsTest, ModelSplitAndBlockedArguments) {
  testsupport::CapturedLog log;
  struct Case {
    const char* model;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"anthropic/claude-x", {"--provider", "anthropic", "--model", "claude-x"}},
      {" gpt-9 ", {"--model", "gpt-9"}},
      {"or/vendor/m", {"--provider", "or", "--model", "vendor/m"}},
      {"/m", {"--model", "m"}},
      {"p/", {"--provider", "p"}},
  };
  for (const Case& c : cases) {
    ExecOptions opts;
    opts.Model = c.model;
    std::vector<std::string> want = {"-p", "--mode", "json", "--session", "/s.jsonl"};
    want.insert(want.end(), c.flags.begin(), c.flags.end());
    // The prompt comes last, after all flags.
    want.push_back("go");
    EXPECT_EQ(buildPiArgs("go", "/s.jsonl", log.logger, opts), want) << c.model;
  }
  ExecOptions opts;
  opts.SystemPrompt = "sys";
  // --session goes with its value, --mode in its "=" form, and the repeated -p alone. Without this
  // a caller could change the session file or the JSON output that the backend reads. --thinking
  // passes with its value.
  opts.CustomArgs = {"--session", "other.jsonl", "--mode=text", "-p", "--thinking", "high"};
  EXPECT_EQ(buildPiArgs("go", "/s.jsonl", log.logger, opts),
            (std::vector<std::string>{"-p", "--mode", "json", "--session", "/s.jsonl", "--append-system-prompt", "sys",
                                      "--thinking", "high", "go"}));
}

// The error event arrives first and would give "failed" if pi then exited by itself. Since the
// process hangs until the deadline, the timeout replaces both the status and the error text.
TEST_F(PiTest, ADeadlineWinsOverAnErrorEvent) {
  ExecOptions opts;
  opts.Timeout = 1s;
  StreamRun r = runPi(R"({"type":"error","message":"boom"})" "\n@hang\n", opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "pi timed out after 1s");
}

}  // namespace
}  // namespace tavix::agent
