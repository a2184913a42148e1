/*
 * Runs the mmx backend against a shell script that plays the executable, then checks the run's
 * result, its messages and what the script recorded. A test writes numbered answers with turn(),
 * run() starts a backend whose environment points the script at that directory, and record() reads
 * back the arguments and messages files of a turn. The directory is the only link between the two
 * sides, so answers must be in place before run(). The script keeps its turn number in a file
 * there, so another run in the same directory would go on counting.
 */
#include <gtest/gtest.h>

#include "agent/diagnostics.h"
#include "agent/mmx/mmx.h"
#include "agent/opencode/family_harness.h"
#include "base/fs.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// A stand-in for mmx that answers turn N with turn-N.json (and stderr-N, exit-N) and
// keeps a copy of each turn's messages file and arguments.
constexpr const char* kFakeMmx = R"SH(#!/bin/sh
dir="$MMX_FAKE_DIR"
n=$(cat "$dir/count" 2>/dev/null || echo 0)
n=$((n+1))
echo $n > "$dir/count"
printf '%s\n' "$@" > "$dir/args-$n"
while [ $# -gt 0 ]; do
  if [ "$1" = --messages-file ]; then cp "$2" "$dir/messages-$n.json"; echo "$2" > "$dir/path-$n"; fi
  shift
done
[ -f "$dir/stderr-$n" ] && cat "$dir/stderr-$n" >&2
[ -f "$dir/hang-$n" ] && exec sleep 1000
[ -f "$dir/turn-$n.json" ] && cat "$dir/turn-$n.json"
exit $(cat "$dir/exit-$n" 2>/dev/null || echo 0)
)SH";

class MmxTest : public ::testing::Test {
 protected:
  // Checks here use EXPECT_ because ASSERT_ macros return from the function, which a constructor
  // does not allow. turns_ has to be set first, since dir() only hands back that field.
  MmxTest() {
    turns_ = home.Join("turns");
    EXPECT_FALSE(MkdirAll(dir(), 0755));
    EXPECT_FALSE(MkdirAll(home.Join("tmp"), 0700));
    EXPECT_FALSE(WriteFileAtomic(home.Join("mmx"), kFakeMmx, 0755));
  }
  const std::string& dir() const { return turns_; }
  // The exit and stderr files are written only when they matter: the script takes a missing exit
  // file as 0 and prints no stderr without its file. An empty json still creates turn-N.json,
  // which makes the script print nothing.
  void turn(int n, const std::string& json, int exitCode = 0, const std::string& stderrText = "") {
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir(), "turn-" + std::to_string(n) + ".json"), json, 0644));
    if (exitCode) {
      ASSERT_FALSE(WriteFileAtomic(JoinPath(dir(), "exit-" + std::to_string(n)), std::to_string(exitCode), 0644));
    }
    if (!stderrText.empty()) {
      ASSERT_FALSE(WriteFileAtomic(JoinPath(dir(), "stderr-" + std::to_string(n)), stderrText, 0644));
    }
  }
  // A file the script never wrote reads as "", so a missing record shows up as a failed comparison
  // in the test.
  std::string record(const std::string& name) const { return ReadFile(JoinPath(dir(), name)).value_or(""); }
  // Each call builds a new backend, so nothing carries over between runs but the files. The prompt
  // is fixed because the history check compares with it, and TMPDIR is set so that the messages
  // files land in a place the test knows.
  FamilyRun run(ExecOptions opts = {}) {
    Config cfg;
    cfg.ExecutablePath = home.Join("mmx");
    cfg.Env = {{"MMX_FAKE_DIR", dir()}, {"TMPDIR", home.Join("tmp")}};
    mmxBackend backend(cfg);
    return drainFamilyRun(backend, "Fix the bug", std::move(opts));
  }

  testsupport::TempHome home;
  std::string turns_;  // the fake's directory of the current case
};

// Two turns: the first asks for two tools, and the backend answers both with a refusal and calls
// mmx again; the second has only text and so ends the run.
TEST_F(MmxTest, ATurnLoopAnswersToolCallsWithoutRunningThem) {
  // Long enough that the refusal has to shorten it, which the "...)" ending below proves.
  const std::string longInput(300, 'a');
  // The second tool call has no input key on purpose: the history and the refusal must both show
  // it as null.
  turn(1, R"({"model":"mx-1","usage":{"input_tokens":10,"output_tokens":2},"content":[)"
          R"({"type":"thinking","thinking":"hmm"},{"type":"text","text":"Looking. "},)"
          R"({"type":"tool_use","id":"t1","name":"bash","input":{"command":")" + longInput + R"("}},)"
          R"({"type":"tool_use","id":"t2","name":"list"}]})");
  turn(2, R"({"model":"mx-1","usage":{"input_tokens":30,"output_tokens":5},"content":[{"type":"output_text","text":"Done."}]})");
  ExecOptions opts;
  opts.Model = "mx-1";
  opts.SystemPrompt = "be brief";
  // Of these, only --temperature gets through; the key flag is dropped in its "=" form. In
  // CustomArgs, --model goes together with its value "other", so the configured mx-1 stays the
  // only model.
  opts.ExtraArgs = {"--api-key=secret", "--temperature", "0"};
  opts.CustomArgs = {"--model", "other", "--max-tokens", "9"};
  FamilyRun r = run(opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "Looking. Done.") << "thinking never reaches the output";
  EXPECT_EQ(r.result.SessionID, "");
  // Usage is added up over the turns under the model's name: 10 + 30 input and 2 + 5 output.
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"mx-1", {40, 7, 0, 0}}}));
  // Each tool use is followed at once by its own result, rather than both uses coming first.
  EXPECT_EQ(r.messageTypes(), (std::vector<std::string>{"thinking", "text", "tool-use", "tool-result", "tool-use",
                                                        "tool-result", "text"}));
  EXPECT_FALSE(r.displayOf("thinking").empty());
  EXPECT_FALSE(r.displayOf("assistant_text").empty());

  // The second turn's history: the prompt, then a call and its answer per tool.
  auto second = ParseJSON(record("messages-2.json"));
  ASSERT_TRUE(second) << record("messages-2.json");
  // One prompt plus two entries for each of the two tools gives 1 + 2 * 2 = 5. Calls are at 1 and
  // 3, answers at 2 and 4.
  ASSERT_EQ(second->size(), 5u) << second->dump();
  EXPECT_EQ((*second)[0], Json::parse(R"({"role":"user","content":"Fix the bug"})"));
  EXPECT_EQ((*second)[1]["content"][0]["id"], "t1");
  EXPECT_EQ((*second)[3]["content"][0], Json::parse(R"({"type":"tool_use","id":"t2","name":"list","input":null})"));
  const std::string answer1 = (*second)[2]["content"][0]["content"];
  const std::string answer2 = (*second)[4]["content"][0]["content"];
  EXPECT_TRUE(HasPrefix(answer1, "Tool \"bash\" is not available in this run and was not executed (input: "))
      << answer1;
  EXPECT_TRUE(HasSuffix(answer1, "...)")) << "a long input is cut";
  EXPECT_TRUE(HasSuffix(answer2, "(input: null)")) << answer2;
  EXPECT_FALSE(Contains(answer1 + answer2, "\" executed")) << "the model is never told a tool ran";
  // Index 3 is the first tool-result in the order checked above, so whoever watches the run sees
  // the same text as the model.
  EXPECT_EQ(r.messages[3].Output, answer1);

  // Each turn's file lived in the task's temporary directory only for its turn.
  for (const char* n : {"1", "2"}) {
    // The script noted the path while the file existed; the trim drops the newline that echo
    // added.
    const std::string path = TrimSpace(record(std::string("path-") + n));
    EXPECT_TRUE(HasPrefix(path, home.Join("tmp") + "/mmx-messages-")) << path;
    EXPECT_FALSE(PathExists(path)) << path;
  }
  const std::vector<std::string> args = Split(TrimSpace(record("args-1")), "\n");
  // Four arguments up to and including the messages path, then the ten compared below. The script
  // prints one argument per line, so "be brief" counts once, and the count holds only while no
  // argument contains a newline.
  ASSERT_EQ(args.size(), 14u) << record("args-1");
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"text", "chat", "--messages-file"}));
  // Index 3 is the path of the messages file, which differs from run to run, so the comparison
  // goes on from 4.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
            (std::vector<std::string>{"--output", "json", "--model", "mx-1", "--system", "be brief", "--temperature",
                                      "0", "--max-tokens", "9"}));
}

// How a turn's failure or the end of the turns decides the run.

TEST_F(MmxTest, TurnUsageSummedPastInt64IsHeldAtItsBound) {
  // The input count is already INT64_MAX, so adding the second turn's would overflow a signed sum.
  // Each counter is held on its own: output still adds up to 1 + 2 = 3.
  turn(1, R"({"model":"mx-1","usage":{"input_tokens":9223372036854775807,"output_tokens":1},"content":[)"
          R"({"type":"tool_use","id":"t1","name":"list"}]})");
  turn(2, R"({"model":"mx-1","usage":{"input_tokens":9223372036854775807,"output_tokens":2},"content":[)"
          R"({"type":"text","text":"Done."}]})");
  ExecOptions opts;
  opts.Model = "mx-1";
  FamilyRun r = run(opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"mx-1", {INT64_MAX, 3, 0, 0}}}));
}
// Every case is a single call of mmx that ends the run as failed; what differs is how the error
// text is chosen.
TEST_F(MmxTest, OutcomesOfFailedTurns) {
  const std::string toolCall = R"({"content":[{"type":"tool_use","id":"t1","name":"bash","input":{}}]})";
  struct Case {
    const char* name;
    std::string out;
    int exitCode;
    std::string stderrText;
    // 0 leaves the limit unset; 1 makes the only tool request also the last turn allowed.
    int maxTurns;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  // Codes 4 and 3 decide the kind by themselves, while for 7 and 9 the words of the message do. A
  // match must start at a word: "generate" contains "rate", "author" contains "auth" and 14290
  // contains 429, yet that case stays an execution error. An error object with an empty message is
  // passed over even with code 4, and the exit status and stderr are reported instead. An error
  // object also fails the run when mmx exits with 0.
  const Case cases[] = {
      {"rate limit by code, with the hint", R"({"error":{"code":4,"message":"slow down","hint":"retry later"}})", 1, "",
       0, "mmx rate limited: slow down (code 4). retry later"},
      {"authentication by code", R"({"error":{"code":3,"message":"bad key"}})", 1, "", 0,
       "mmx authentication error: bad key (code 3)"},
      {"a rate limit phrase after a zero exit", R"({"error":{"code":7,"message":"Too Many Requests"}})", 0, "", 0,
       "mmx rate limited: Too Many Requests (code 7)"},
      {"a phrase that goes on as a word", R"({"error":{"code":9,"message":"Rate limited by upstream"}})", 1, "", 0,
       "mmx rate limited: Rate limited by upstream (code 9)"},
      {"a stand-alone 401", R"({"error":{"code":9,"message":"HTTP 401 from upstream"}})", 1, "", 0,
       "mmx authentication error: HTTP 401 from upstream (code 9)"},
      {"parts of other words count for nothing",
       R"({"error":{"code":9,"message":"could not generate: author field 14290"}})", 1, "", 0,
       "mmx execution error: could not generate: author field 14290 (code 9)"},
      {"an error object without a message", R"({"error":{"code":4,"message":""}})", 2, "boom\n", 0,
       "mmx execution error: mmx exited with error: exit status 2\nstderr: boom"},
      {"empty output", "", 0, "", 0, "mmx execution error: mmx returned empty output"},
      {"an unreadable response", "not json", 0, "", 0, "mmx execution error: parse mmx response: "},
      {"tools still requested when the turns run out", toolCall, 0, "", 1, "turn limit reached"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case restarts the script's count at 1 and keeps an earlier exit or
    // stderr file from leaking in. It has to change before turn() and run(), which both read it
    // through dir().
    turns_ = home.Join("turns-" + std::to_string(++i));
    ASSERT_FALSE(MkdirAll(dir(), 0755));
    turn(1, c.out, c.exitCode, c.stderrText);
    ExecOptions opts;
    opts.MaxTurns = c.maxTurns;
    FamilyRun r = run(opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, "failed");
    // Only the start is compared where the JSON parser's own wording follows.
    if (HasSuffix(c.error, ": ")) {
      EXPECT_TRUE(HasPrefix(r.result.Error, c.error)) << r.result.Error;
    } else {
      EXPECT_EQ(r.result.Error, c.error);
    }
    // One call only: a failed turn is not tried again, and the turn limit stops the run before a
    // second request.
    EXPECT_EQ(TrimSpace(record("count")), "1");
  }
}

TEST_F(MmxTest, TheRunAlwaysHasALimit) {
  for (Duration t : {Duration(0), Duration(-1s)}) EXPECT_EQ(mmxRunLimit(t), 20min);
  EXPECT_EQ(compactDuration(mmxRunLimit(Duration(0))), "20m0s");
  // The script only tests that this file exists, then sleeps far longer than the timeout below. It
  // uses exec, so the sleeper is the very process the backend started and no child of a shell is
  // left behind.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir(), "hang-1"), "", 0644));
  ExecOptions opts;
  opts.Timeout = 1s;
  FamilyRun r = run(opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "mmx timed out after 1s");
  const std::string path = TrimSpace(record("path-1"));
  // The script copies the messages file before it hangs, so a path here shows that the turn had
  // really begun; with an empty one the next check would prove nothing.
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(PathExists(path)) << "the messages file goes with a stopped turn too";
}

}  // namespace
}  // namespace tavix::agent
