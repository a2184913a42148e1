#include "localrun/providers/claude_transcript.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/fs.h"
#include "base/timefmt.h"
#include "localrun/providers/recording_verbs.h"
#include "support/temp_home.h"

namespace tavix::localrun {
namespace {

using testing::RecordingVerbs;

// A Claude root in a temporary home, a tracker on a reporter that records what it
// posts, and a transcript of session "s1" for the working directory /work/app.
class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.Join(".claude");
    projectDir = claudeProjectDir(root, "/work/app");
    ASSERT_FALSE(MkdirAll(projectDir, 0700));
    path = JoinPath(projectDir, "s1.jsonl");
    verbs = std::make_shared<RecordingVerbs>();
    reporter = newLocalRunReporterWithOptions(verbs, "run-1", nullptr, 128, std::chrono::seconds(5), {});
    usage = newLocalRunUsageReporter(verbs, "run-1", std::chrono::hours(1));
  }
  std::unique_ptr<claudeTranscriptTracker> makeTracker(SysTime started = std::chrono::system_clock::now()) {
    return std::make_unique<claudeTranscriptTracker>(reporter, usage, "/work/app", started, root);
  }
  void append(const std::string& text) {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
  }
  std::vector<std::string> lines() {
    EXPECT_FALSE(reporter.Flush(Context::Background()));
    return verbs->Lines();
  }
  static std::string now() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

  testsupport::TempHome home;
  std::string root, projectDir, path;
  std::shared_ptr<RecordingVerbs> verbs;
  localRunReporter reporter;
  localRunUsageReporter usage;
};

constexpr const char* kKey = "claude:session:s1:line:";

TEST_F(TranscriptTest, MapsAConversationToOrderedMessagesWithStableKeys) {
  auto tracker = makeTracker();
  tracker->ObserveSessionHook({"s1", "", "/work/app", Json::object()});
  std::string t = now();
  append(R"({"type":"user","uuid":"u1","timestamp":")" + t + R"(","message":{"content":"fix the bug"}})" "\n");
  append(R"({"type":"assistant","uuid":"a1","timestamp":")" + t +
         R"(","message":{"model":"claude-x","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2},"content":[{"type":"thinking","thinking":"hmm"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","env":{"TOKEN":"ghp_abcdefghijklmnopqrstuvwxyz0123456789"}}}]}})" "\n");
  append(R"({"type":"user","uuid":"u2","timestamp":")" + t +
         R"(","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"},{"type":"tool_result","tool_use_id":"zz","content":[{"type":"text","text":"x"}]}]}})" "\n");
  append(R"({"type":"assistant","uuid":"a2","timestamp":")" + t +
         R"(","message":{"model":"claude-x","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1},"content":[{"type":"text","text":"Done."},{"type":"text","text":"Bye"}]}})" "\n");
  append(R"({"type":"system","subtype":"turn_duration","durationMs":750.9,"uuid":"s1x","timestamp":")" + t + "\"}\n");
  append(R"({"type":"result","is_error":true,"uuid":"r1","timestamp":")" + t + "\"}\n");
  tracker->Sync();
  tracker->Close();

  std::string k = kKey;
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user_input|" + k + "u1:user|fix the bug",
                         "thinking|" + k + "a1:thinking:0|hmm",
                         "tool_use|" + k + "a1:tool-use:t1|",
                         "tool_result|" + k + "u2:tool-result:t1|",
                         "tool_result|" + k + "u2:tool-result:zz|",
                         "text|" + k + "a2:text|Done.\n\nBye",
                         "final|" + k + "a2:final|Done.\n\nBye",
                         "error|" + k + "r1:error|claude turn failed",
                     }));
  auto posted = verbs->Posted();
  EXPECT_EQ(posted[0]["input"], Json::parse(R"({"session_id":"s1"})"));
  EXPECT_EQ(posted[0]["source"], "claude-jsonl");
  // Credentials nested in a tool input are redacted too.
  EXPECT_EQ(posted[2]["tool"], "Bash");
  EXPECT_EQ(posted[2]["input"]["command"], "ls");
  EXPECT_EQ(posted[2]["input"]["env"]["TOKEN"].get<std::string>().find("ghp_abcdef"), std::string::npos);
  EXPECT_EQ(posted[3]["tool"], "Bash");
  EXPECT_EQ(posted[3]["output"], "a.txt");
  EXPECT_EQ(posted[4]["tool"], "tool");
  EXPECT_EQ(posted[4]["output"], R"([{"text":"x","type":"text"}])");
  // The end_turn line closed the turn, so the duration after it does not count.
  EXPECT_EQ(reporter.ActiveMs(), 0);

  usage.Close();
  auto puts = verbs->Usage();
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back()["usage"], Json::parse(R"([{"provider":"claude","model":"claude-x","input_tokens":11,
    "output_tokens":6,"cache_read_tokens":2,"cache_write_tokens":0}])"));
}

// The model's usage over a run's messages: counts past int64 are held at its bound, and
// so is their sum (it overflowed).
TEST_F(TranscriptTest, UsageSumsPastInt64AreHeldAtItsBound) {
  auto tracker = makeTracker();
  tracker->ObserveSessionHook({"s1", "", "/work/app", Json::object()});
  std::string t = now();
  append(R"({"type":"assistant","uuid":"a1","timestamp":")" + t +
         R"(","message":{"model":"m","usage":{"input_tokens":9223372036854775807,"output_tokens":1e300,"cache_read_input_tokens":3},"content":[{"type":"text","text":"a"}]}})" "\n");
  append(R"({"type":"assistant","uuid":"a2","timestamp":")" + t +
         R"(","message":{"model":"m","usage":{"input_tokens":1,"output_tokens":18446744073709551615,"cache_read_input_tokens":4},"content":[{"type":"text","text":"b"}]}})" "\n");
  tracker->Sync();
  tracker->Close();
  usage.Close();
  auto puts = verbs->Usage();
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back()["usage"], Json::parse(R"([{"provider":"claude","model":"m","input_tokens":9223372036854775807,
    "output_tokens":9223372036854775807,"cache_read_tokens":7,"cache_write_tokens":0}])"));
}

TEST_F(TranscriptTest, PromptsSlashCommandsQuestionsAndTurns) {
  auto tracker = makeTracker();
  tracker->ObserveSessionHook({"s1", path, "", Json::object()});
  std::string t = now();
  auto user = [&](const std::string& uuid, const std::string& content) {
    append(R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + t + R"(","message":{"content":)" + content + "}}\n");
  };
  user("p1", R"("/clear")");
  append(R"({"type":"assistant","uuid":"x1","timestamp":")" + t +
         R"(","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"cleared"}]}})" "\n");
  user("p2", R"("/review src")");
  user("p3", R"("<command-name>review</command-name><command-args>src</command-args>")");
  user("p4", R"("<local-command-stdout>out</local-command-stdout>")");
  // The `!` shell mode's command and its output are local too.
  user("p4b", R"("<bash-input>ls</bash-input>")");
  user("p4c", R"("<bash-stdout>a.txt</bash-stdout><bash-stderr></bash-stderr>")");
  user("p4d", R"("<bash-stderr>ls: no such file</bash-stderr>")");
  user("p5", R"("/foo bar")");
  user("p6", R"([{"type":"text","text":"ignored"}])");
  append(R"({"type":"assistant","uuid":"x2","timestamp":")" + t +
         R"(","message":{"content":[{"type":"tool_use","id":"q","name":"AskUserQuestion","input":{"questions":[{"question":"Which DB?","options":["pg","my"]}]}}]}})" "\n");
  append(R"({"type":"user","uuid":"x3","timestamp":")" + t +
         R"(","toolUseResult":{"answers":{"Which DB?":"pg"}},"message":{"content":[{"type":"tool_result","tool_use_id":"q","content":"ok"}]}})" "\n");
  append(R"({"type":"assistant","uuid":"x4","timestamp":")" + t +
         R"(","message":{"content":[{"type":"text","text":"Working…"}]}})" "\n");
  append(R"({"type":"system","subtype":"turn_duration","durationMs":5,"uuid":"x5","timestamp":")" + t + "\"}\n");
  append(R"({"type":"assistant","uuid":"x6","timestamp":")" + t +
         R"(","message":{"content":[{"type":"text","text":"Using pg."}]}})" "\n");
  append(R"({"type":"system","subtype":"turn_duration","durationMs":7,"uuid":"x7","timestamp":")" + t + "\"}\n");
  append(R"({"type":"system","subtype":"turn_duration","durationMs":100,"uuid":"x8","timestamp":")" + t + "\"}\n");
  tracker->Close();

  std::string k = kKey;
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "text|" + k + "x1:text|cleared",  // no final: /clear closed the turn
                         "user_input|" + k + "p2:user|/review src",
                         "user_input|" + k + "p3:user|/review src",
                         "user_input|" + k + "p5:user|/foo bar",
                         "text|" + k + "x2:question:q:0|Which DB?",
                         "tool_use|" + k + "x2:tool-use:q|",
                         "tool_result|" + k + "x3:tool-result:q|",
                         "user_input|" + k + "x3:answer:q:0|pg",
                         "text|" + k + "x4:text|Working…",
                         "text|" + k + "x6:text|Using pg.",
                         "final|" + k + "x6:final|Using pg.",
                     }));
  auto posted = verbs->Posted();
  EXPECT_EQ(posted[1]["input"], Json::parse(R"({"session_id":"s1","command":true,"slash_command":"review",
    "slash_args":"src","commentable":true})"));
  EXPECT_EQ(posted[3]["input"], Json::parse(R"({"session_id":"s1"})"));
  EXPECT_EQ(posted[4]["input"], Json::parse(R"({"kind":"user_input_request","question_id":"0","options":["pg","my"]})"));
  EXPECT_EQ(posted[7]["input"], Json::parse(R"({"kind":"user_input_answer","question_id":"0"})"));
  // Both open turns count; the one after the final does not.
  EXPECT_EQ(tracker->TotalActiveMs(), 12);
}

TEST_F(TranscriptTest, HistoryBeforeTheRunIsNotPosted) {
  std::string old = FormatRFC3339Nano(std::chrono::system_clock::now() - std::chrono::hours(1));
  append(R"({"type":"user","uuid":"old","timestamp":")" + old + R"(","message":{"content":"old prompt"}})" "\n");
  append(R"({"type":"user","message":{"content":"untimed history"}})" "\n");
  append("\n");
  auto tracker = makeTracker();
  tracker->ObserveSessionHook({"s1", path, "", Json::object()});
  append(R"({"type":"user","message":{"content":"untimed new"}})" "\n");
  append(R"({"type":"user","uuid":"new","timestamp":")" + now() + R"(","message":{"content":"new prompt"}})" "\n");
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string("user_input|") + kKey + "s1.jsonl:4:user|untimed new",
                                               std::string("user_input|") + kKey + "new:user|new prompt"}));
}

// Lines arrive in pieces across passes; each is handled once, when whole, and a
// replaced file is read from its start again.
TEST_F(TranscriptTest, ReadsIncrementallyAcrossPartialAppends) {
  auto tracker = makeTracker();
  tracker->ObserveSessionHook({"s1", path, "", Json::object()});
  std::string t = now();
  std::string l1 = R"({"type":"user","uuid":"a","timestamp":")" + t + R"(","message":{"content":"one"}})";
  append(l1.substr(0, 20));
  tracker->Sync();
  append(l1.substr(20));
  tracker->Sync();  // whole but unterminated: handled already
  append("\n");
  tracker->Sync();
  append(R"({"type":"user","uuid":"b","timestamp":")" + t + R"(","message":{"content":"two"}})" "\n");
  tracker->Sync();
  tracker->Sync();
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string("user_input|") + kKey + "a:user|one",
                                               std::string("user_input|") + kKey + "b:user|two"}));

  std::filesystem::remove(path);
  append(R"({"type":"user","uuid":"c","timestamp":")" + t + R"(","message":{"content":"three"}})" "\n");
  tracker->Close();
  EXPECT_EQ(lines().back(), std::string("user_input|") + kKey + "c:user|three");
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(TranscriptTest, AnOverLongLineIsSkippedAndTheNextLinesStillRead) {
  std::string t = now();
  auto tracker = makeTracker();
  tracker->ObserveSessionHook({"s1", path, "", Json::object()});
  std::string big = R"({"type":"user","message":{"content":")" + std::string(kClaudeTranscriptMaxLine, 'x') + "\"}}";
  append(big.substr(0, big.size() / 2));
  tracker->Sync();
  append(big.substr(big.size() / 2) + "\n");
  append(R"({"type":"user","message":{"content":"after"}})" "\n");
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string("user_input|") + kKey + "s1.jsonl:2:user|after"}));
  // The baseline numbers lines as the reader does, the over-long one included.
  EXPECT_EQ(countJSONLLines(path), 2);
  append("\n  \n" + big);
  EXPECT_EQ(countJSONLLines(path), 3);
}

TEST_F(TranscriptTest, TranscriptsOutsideTheProjectsDirectoryAreNotFollowed) {
  testsupport::TempHome elsewhere;
  std::string outside = elsewhere.Join("secret.jsonl");
  {
    std::ofstream f(outside);
    f << R"({"type":"user","uuid":"x","timestamp":")" << now() << R"(","message":{"content":"private"}})" "\n";
  }
  std::string link = JoinPath(projectDir, "link.jsonl");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  std::string linkDir = JoinPath(projectDir, "dirlink");
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), linkDir.c_str()), 0);
  auto tracker = makeTracker();
  tracker->ObserveSessionHook({"s1", outside, "", Json::object()});
  tracker->ObserveSessionHook({"s1", link, "", Json::object()});
  tracker->ObserveSessionHook({"s1", JoinPath(linkDir, "secret.jsonl"), "", Json::object()});
  tracker->ObserveSessionHook({"s1", JoinPath(projectDir, "../../../" + elsewhere.Path() + "/secret.jsonl"), "",
                               Json::object()});
  tracker->Close();
  EXPECT_TRUE(lines().empty());
}

TEST(ClaudeTranscriptHelpers, ProjectDirAndValues) {
  EXPECT_EQ(claudeProjectDir("/h/.claude", "/Users/me/my_app"), "/h/.claude/projects/-Users-me-my-app");
  EXPECT_EQ(int64Value(Json(7)), 7);
  EXPECT_EQ(int64Value(Json(7.9)), 7);
  EXPECT_EQ(int64Value(Json(-7.9)), -7);
  EXPECT_EQ(int64Value(Json(std::numeric_limits<std::uint64_t>::max())), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(int64Value(Json(-1e300)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(int64Value(Json("12")), 12);
  EXPECT_EQ(int64Value(Json("1.5")), 0);
  EXPECT_EQ(int64Value(Json(true)), 0);
  EXPECT_EQ(claudeTaggedContent("a<x>one\ntwo</x><x>3</x>", "x"), "one\ntwo");
  EXPECT_EQ(claudeLineTimestamp(Json{{"createdAt", "nope"}}), SysTime{});
}

TEST_F(TranscriptTest, AFifoAtTheTranscriptPathNeitherBlocksNorCounts) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto tracker = makeTracker();
  auto observed = std::async(std::launch::async, [&] {
    tracker->ObserveSessionHook({"s1", path, "/work/app", Json::object()});
    tracker->Sync();
  });
  bool returned = observed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A reader stuck in the open is let go, so that the test can end either way.
  while (observed.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(returned) << "reading a FIFO transcript blocked";
  tracker->Close();
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace tavix::localrun
