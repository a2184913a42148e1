/*
 * Runs the antigravity backend against a scripted agy and checks how a result is put together from
 * several sources. Standard output gives the answer, while the log file named by --log-file gives
 * the conversation id, print timeouts and provider errors. When standard output is empty, the
 * answer comes from a transcript whose place is worked out from two log lines. In the scripts,
 * plain lines are output and lines that start with @ tell the fake what to do; the argument
 * builder and the model check are also called directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/stream/harness.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/captured_log.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

const std::string kConv1 = "11111111-2222-3333-4444-555555555555";
const std::string kConv2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class AntigravityTest : public StreamFixture {
 protected:
  StreamRun runAgy(const std::string& script, ExecOptions opts = {}) {
    return run("antigravity", "agy", script, std::move(opts));
  }
  // Takes the path from the arguments the fake recorded, because the backend picks the name
  // itself. It gives "" when the flag is missing or has no value after it, so it[1] is never read
  // past the end.
  std::string logFileOfLastRun() {
    std::vector<std::string> args = fake("agy").Args();
    auto it = std::find(args.begin(), args.end(), "--log-file");
    return it == args.end() || it + 1 == args.end() ? "" : it[1];
  }
  // Makes the fake write the line to the file given with --log-file instead of to its output. The
  // newline ends the instruction, so several can be joined with other script lines.
  static std::string log(const std::string& line) { return "@to-arg-file --log-file " + line + "\n"; }
};

TEST_F(AntigravityTest, OutputAndLogGiveTheResult) {
  struct Case {
    const char* name;
    std::string script;
    // 0s in every case, meaning no limit of our own; the 24h0m0s in the print timeout error is
    // what that becomes for agy.
    Duration timeout;
    std::string status, output, error, session;
  };
  // The last matching log line counts: kConv2 replaces kConv1, and "quota gone", trimmed, replaces
  // "first". A non-zero exit is reported ahead of anything the log says, but a print timeout in
  // the log turns an exit of 0 into "timeout" and keeps the partial output.
  const Case cases[] = {
      {"plain text; the later conversation id wins; inner blank lines kept, a leading one leaves no trace",
       log("started conversation=" + kConv1) + "\nFirst line\n   \nLast line\n" + log("resumed conversation=" + kConv2),
       0s, "completed", "First line\n   \nLast line", "", kConv2},
      {"agy's print timeout", "partial\n" + log("Print mode: timed out after 40 polls"), 0s, "timeout", "partial",
       "agy --print-timeout elapsed after 24h0m0s waiting for the agent response; a long-running command likely "
       "outlived the print timeout",
       ""},
      {"a failed exit wins over the log", log("Print mode: timed out after 40 polls") + "@exit 1\n", 0s, "failed", "",
       "agy exited with error: exit status 1", ""},
      {"a provider error, with the stderr tail",
       log("agent executor error: first") + log("agent executor error:   quota gone  ") + "@stderr oops\n", 0s,
       "failed", "", "agy provider error: quota gone; agy stderr: oops", ""},
      {"no log lines at all", "answer\n", 0s, "completed", "answer", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.Timeout = c.timeout;
    StreamRun r = runAgy(c.script, opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.result.SessionID, c.session);
    EXPECT_TRUE(r.result.Usage.empty());
    const std::string logFile = logFileOfLastRun();
    EXPECT_TRUE(HasPrefix(PathBase(logFile), "tavix-agy-log-")) << logFile;
    EXPECT_FALSE(PathExists(logFile)) << "the log file goes with the run";
  }
}

// The blank lines inside an answer stay in the result's output, but none of them is streamed as a
// message.
TEST_F(AntigravityTest, OnlyNonBlankLinesBecomeMessages) {
  StreamRun r = runAgy("one\n\n  \ntwo\n");
  ASSERT_EQ(r.result.Status, "completed");
  std::vector<std::string> texts;
  for (const Message* m : r.ofType("text")) texts.push_back(m->Content);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
  ASSERT_FALSE(r.ofType("status").empty());
  // The running status comes before any text.
  EXPECT_EQ(r.messages.front().Status, "running");
}

TEST_F(AntigravityTest, AnEmptyAnswerIsRecoveredFromTheTranscript) {
  const std::string appData = home.Join("agy-data");
  // The path is built from the app data directory and the conversation id, so the script below has
  // to log both for the transcript to be found.
  const std::string logs = JoinPath(appData, "brain", kConv1, ".system_generated", "logs");
  ASSERT_FALSE(MkdirAll(logs, 0755));
  // User inputs get the source MODEL here too, so only type, status and content tell these records
  // apart.
  auto rec = [](const std::string& type, const std::string& content, const std::string& status = "DONE") {
    return Json{{"type", type}, {"source", "MODEL"}, {"status", status}, {"content", content}}.dump();
  };
  // Only what follows the last USER_INPUT counts, so "old answer" and "older" are dropped. After
  // it, the unfinished RUNNING record and the blank one are skipped, which leaves two answers
  // joined by an empty line. The empty line and the one that is not JSON must not stop the
  // reading.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(logs, "transcript.jsonl"),
                               rec("USER_INPUT", "first question") + "\n" + rec("PLANNER_RESPONSE", "old answer") +
                                   "\n" + rec("PLANNER_RESPONSE", "older") + "\n\nnot json\n" +
                                   rec("USER_INPUT", "second question") + "\n" +
                                   rec("PLANNER_RESPONSE", "still thinking", "RUNNING") + "\n" +
                                   rec("PLANNER_RESPONSE", "  ") + "\n" + rec("PLANNER_RESPONSE", "The answer") + "\n" +
                                   rec("PLANNER_RESPONSE", "And more") + "\n",
                               0644));
  // The script prints nothing to standard output, which is what starts the recovery. The two
  // spaces after the directory must be trimmed or the path would not exist.
  StreamRun r = runAgy(log("CLI app data directory: " + appData + "  ") + log("conversation=" + kConv1));
  ASSERT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "The answer\n\nAnd more");
  EXPECT_EQ(r.result.SessionID, kConv1);
  // The recovered text is streamed as one message, so someone following the stream sees the same
  // answer as the result.
  ASSERT_EQ(r.ofType("text").size(), 1u);
  EXPECT_EQ(r.ofType("text")[0]->Content, "The answer\n\nAnd more");
  EXPECT_TRUE(Contains(r.log, "agy recovered empty stdout from transcript")) << r.log;
}

TEST_F(AntigravityTest, ArgumentsAndTheModelCheck) {
  testsupport::CapturedLog captured;
  ExecOptions opts;
  opts.Model = "gem-pro";
  opts.ResumeSessionID = kConv1;
  // Must reach --add-dir in its cleaned form, /w/a/b.
  opts.Cwd = "/w//a/./b/";
  // These are all dropped, as is --log-file=/x below: a second timeout or log file would work
  // against the values the backend sets. Only --verbose gets through.
  opts.ExtraArgs = {"--print-timeout", "5s", "-c"};
  opts.CustomArgs = {"--log-file=/x", "--verbose"};
  std::vector<std::string> want = {"-p",           "hi",          "--dangerously-skip-permissions",
                                   "--model",      "gem-pro",     "--print-timeout",
                                   "1s",           "--log-file",  "/tmp/l.log",
                                   "--conversation", kConv1,      "--add-dir",
                                   "/w/a/b",       "--verbose"};
  // 500ms is passed as 1s, not as 0s.
  EXPECT_EQ(buildAntigravityArgs("hi", "/tmp/l.log", 500ms, captured.logger, opts), want);
  std::vector<std::string> noLimit = buildAntigravityArgs("hi", "/tmp/l.log", 0s, captured.logger, {});
  // Without a model the value of --print-timeout is the fifth argument; a timeout of 0 becomes 24
  // hours.
  EXPECT_EQ(noLimit[4], "24h0m0s");
  EXPECT_EQ(antigravityFormatTimeout(30min), "30m0s");

  // "agy models" answers with its own script; an unlisted model fails the start.
  testsupport::ReplayAgent& agy = fake("agy");
  // The list lies beside the script file and serves both runs below. Its empty line and the second
  // gem-pro must not show in the error, which names each model once in the order listed.
  ASSERT_FALSE(WriteFileAtomic(agy.Env()["FAKE_AGENT_SCRIPT"] + ".models", "gem-pro\n\ngem-flash\ngem-pro\n", 0644));
  ExecOptions bad;
  bad.Model = "gem-ultra";
  StreamRun refused = runAgy("never\n", bad);
  ASSERT_TRUE(refused.startErr);
  EXPECT_EQ(refused.startErr.Message(),
            "antigravity model \"gem-ultra\" is not available from `agy models`; pick one of: gem-pro, gem-flash");
  ExecOptions good;
  good.Model = "gem-flash";
  StreamRun ran = runAgy("fine\n", good);
  ASSERT_FALSE(ran.startErr) << ran.startErr.Message();
  EXPECT_EQ(ran.result.Output, "fine");
  // With no list to compare with, any model is let through.
  EXPECT_FALSE(antigravityModelError("any", {}));
}

// The fake prints a line and then stays alive, so only the deadline can end it. The log file has
// to go in this case as well.
TEST_F(AntigravityTest, DeadlineEndsTheRun) {
  ExecOptions opts;
  opts.Timeout = 1s;
  StreamRun r = runAgy("working\n@hang\n", opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "agy timed out after 1s");
  EXPECT_FALSE(PathExists(logFileOfLastRun()));
}

}  // namespace
}  // namespace tavix::agent
