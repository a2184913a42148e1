#include "localrun/providers/cursor.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "localrun/providers/transcript_kit.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;

class CursorTrackerTest : public testing::TranscriptKit {
 protected:
  std::string projectDir(const std::string& cwd) {
    return home.Join(".cursor/projects/" + escapedProjectDirName(cwd) + "/agent-transcripts");
  }
  std::string transcript(const std::string& cwd, const std::string& session) {
    return JoinPath(projectDir(cwd), session, session + ".jsonl");
  }
  std::unique_ptr<cursorTranscriptTracker> makeTracker(const std::string& cwd = "/work/app") {
    return std::make_unique<cursorTranscriptTracker>(reporter, cwd, home.Path(), start, clock);
  }
  static std::string user(const std::string& content) {
    return oneLine(R"({"role":"user","message":{"content":)" + content + "}}");
  }
  static std::string assistant(const std::string& blocks) {
    return oneLine(R"({"role":"assistant","message":{"content":)" + blocks + "}}");
  }
  static std::string text(const std::string& t) { return R"([{"type":"text","text":")" + t + R"("}])"; }
};

TEST_F(CursorTrackerTest, AConversationAppendedOverTimeGivesTheGoldenMessages) {
  std::string path = transcript("/work/app", "sess-1");
  auto tracker = makeTracker();
  append(path, R"({"role":"user","timestamp":")" + at(100ms) +
                   R"(","message":{"content":"<user_query>\nfix the login bug\n</user_query>\n<attached>x</attached>"}})"
                   "\n");
  append(path, assistant(R"([{"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"Shell",
      "input":{"command":"ls","env":{"TOKEN":"ghp_abcdefghijklmnopqrstuvwxyz0123456789"}}}])"));
  tracker->Sync();

  clock->Advance(1s);
  append(path, user(R"([{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}])"));
  append(path, assistant(text("First try.")));
  append(path, assistant(text("Fixed it.")));
  append(path, R"({"type":"turn_ended","status":"succ)");  // still being written
  tracker->Sync();
  std::size_t beforeTurnEnd = lines().size();

  clock->Advance(1s);
  append(path, "ess\"}\n");
  tracker->Sync();

  clock->Advance(1s);
  append(path, user(R"("/clear")"));
  append(path, assistant(text("Cleared.")));
  append(path, user(R"("/review src")"));
  append(path, assistant(text("Reviewed.")));
  append(path, R"({"type":"turn_ended","status":"error"})" "\n");
  tracker->Sync();
  clock->Advance(7s);
  tracker->Sync();
  std::size_t beforeIdle = lines().size();
  clock->Advance(1s);
  tracker->Sync();  // 8 s without a new line: the held reply goes out
  std::size_t afterIdle = lines().size();

  clock->Advance(1s);
  append(path, R"({"role":"user","timestamp":")" + at(-5s) + R"(","message":{"content":"from before the run"}})" "\n");
  append(path, user(R"("ship it")"));
  append(path, assistant(text("Shipped.")));
  tracker->Sync();
  tracker->Close();  // the reply still held goes out at exit

  const std::string k = "cursor:line:sess-1.jsonl:";
  std::vector<std::string> want = {
      "user_input|" + k + "1:user|fix the login bug",
      "text|" + k + "2:text:0|Looking.",
      "tool_use|" + k + "2:tool-use:t1|",
      "tool_result|" + k + "3:tool-result:t1|",
      "text|" + k + "4:text:0|First try.",
      "text|" + k + "5:text:0|Fixed it.",
      "final|" + k + "5:final|Fixed it.",
      "text|" + k + "8:text:0|Cleared.",
      "user_input|" + k + "9:user|/review src",
      "text|" + k + "10:text:0|Reviewed.",
      "final|" + k + "10:final|Reviewed.",
      "user_input|" + k + "13:user|ship it",
      "text|" + k + "14:text:0|Shipped.",
      "final|" + k + "14:final|Shipped.",
  };
  EXPECT_EQ(lines(), want);
  EXPECT_EQ(beforeTurnEnd, 6u) << "the final waits for the end of the turn";
  EXPECT_EQ(beforeIdle, 10u) << "an errored turn end leaves the final held until the idle time";
  EXPECT_EQ(afterIdle, 11u);

  auto posted = verbs->Posted();
  EXPECT_EQ(posted[0]["source"], "cursor-jsonl");
  EXPECT_FALSE(posted[0].contains("input"));
  EXPECT_EQ(posted[2]["tool"], "Shell");
  EXPECT_EQ(posted[2]["input"]["env"]["TOKEN"].get<std::string>().find("ghp_abcdef"), std::string::npos);
  EXPECT_EQ(posted[3]["tool"], "Shell");
  EXPECT_EQ(posted[3]["output"], "a.txt");
  EXPECT_EQ(posted[3]["input"], Json::parse(R"({"tool_use_id":"t1"})"));
  EXPECT_EQ(posted[8]["input"],
            Json::parse(R"({"command":true,"slash_command":"review","slash_args":"src","commentable":true})"));
  // Active time runs to the last assistant line, on the tracker's clock.
  EXPECT_EQ(reporter.ActiveMs(), 12000);
}

TEST_F(CursorTrackerTest, LinesThatExistedBeforeTheRunAreNeverPosted) {
  std::string path = transcript("/work/app", "old");
  append(path, user(R"("an earlier prompt")"));
  append(path, assistant(text("an earlier answer")));
  touchAt(path, start - 1h);
  auto tracker = makeTracker();
  tracker->setTickerInterval(1h);
  tracker->Start();  // the first pass runs here, before the program would start
  EXPECT_EQ(tracker->Transcript(), path);
  append(path, user(R"("a new prompt")"));
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|cursor:line:old.jsonl:3:user|a new prompt"}));
}

TEST_F(CursorTrackerTest, AnotherProjectsConversationIsNeverFollowed) {
  // Another project's session, older than the run but the newest file of all, and
  // still written to during the run.
  std::string foreign = transcript("/work/other", "theirs");
  append(foreign, user(R"("their secret plans")"));
  auto tracker = makeTracker();
  append(foreign, assistant(text("their answer")));
  tracker->Sync();
  clock->Advance(6s);
  tracker->Sync();
  EXPECT_EQ(tracker->Transcript(), "");

  // A session that appears after the start under another spelling of this project's
  // path is this run's.
  std::string spelled = transcript("/private/work/app", "mine");
  append(spelled, user(R"("my prompt")"));
  clock->Advance(6s);
  tracker->Sync();
  EXPECT_EQ(tracker->Transcript(), spelled);
  append(foreign, assistant(text("more of theirs")));
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|cursor:line:mine.jsonl:1:user|my prompt"}));
}

TEST_F(CursorTrackerTest, AnEmptyProjectDirectoryFindsNothingElsewhere) {
  ASSERT_FALSE(MkdirAll(projectDir("/work/app"), 0700));
  auto tracker = makeTracker();
  append(transcript("/work/other", "new"), user(R"("elsewhere")"));
  tracker->Sync();
  tracker->Close();
  EXPECT_EQ(tracker->Transcript(), "");
  EXPECT_TRUE(lines().empty());
}

TEST_F(CursorTrackerTest, ANewerSessionTakesOverAfterTheHeldReplyIsPosted) {
  std::string first = transcript("/work/app", "s1");
  auto tracker = makeTracker();
  append(first, user(R"("one")"));
  append(first, assistant(text("answer one")));
  tracker->Sync();
  std::string second = transcript("/work/app", "s2");
  append(second, user(R"("two")"));
  touchAt(second, clock->Now() + 1h);
  clock->Advance(2s);
  tracker->Sync();  // discovery is not due yet
  EXPECT_EQ(tracker->Transcript(), first);
  clock->Advance(4s);
  tracker->Sync();
  EXPECT_EQ(tracker->Transcript(), second);
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user_input|cursor:line:s1.jsonl:1:user|one",
                         "text|cursor:line:s1.jsonl:2:text:0|answer one",
                         "final|cursor:line:s1.jsonl:2:final|answer one",
                         "user_input|cursor:line:s2.jsonl:1:user|two",
                     }));
}

TEST_F(CursorTrackerTest, AStructuredQuestionIsAnsweredOnce) {
  std::string path = transcript("/work/app", "q");
  auto tracker = makeTracker();
  append(path, assistant(R"([{"type":"tool_use","id":"ask","name":"AskUserQuestion",
      "input":{"questions":[{"question":"Which DB?","options":["pg","my"]}]}}])"));
  append(path, oneLine(R"({"role":"user","toolUseResult":{"answers":{"Which DB?":"pg"}},"message":{"content":[
      {"type":"tool_result","tool_use_id":"ask","content":"ok"}]}})"));
  append(path, oneLine(R"({"role":"user","toolUseResult":{"answers":{"Which DB?":"my"}},"message":{"content":[
      {"type":"tool_result","tool_use_id":"ask","content":"again"}]}})"));
  append(path, assistant(text("Using pg.")));
  tracker->Close();
  const std::string k = "cursor:line:q.jsonl:";
  auto got = lines();
  auto posted = verbs->Posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_NE(posted[0].value("content", "").find("Which DB?"), std::string::npos);
  EXPECT_EQ(got, (std::vector<std::string>{
                         "text|" + k + "1:question:ask:0|" + posted[0].value("content", ""),
                         "tool_use|" + k + "1:tool-use:ask|",
                         "tool_result|" + k + "2:tool-result:ask|",
                         "user_input|" + k + "2:answer:ask:0|pg",
                         "tool_result|" + k + "3:tool-result:ask|",
                         "text|" + k + "4:text:0|Using pg.",
                         "final|" + k + "4:final|Using pg.",
                     }));
  ASSERT_GT(posted.size(), 3u);
  EXPECT_EQ(posted[3]["input"]["kind"], "user_input_answer");
}

TEST(CursorArgs, PlanModeIsAddedOnlyInADiscussionWithoutAModeOfItsOwn) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool discussion;
    V want;
  } cases[] = {
      {{"cursor", "agent"}, true, {"cursor", "--mode=plan", "agent"}},
      {{"cursor", "agent"}, false, {"cursor", "agent"}},
      {{"cursor", "--mode", "ask"}, true, {"cursor", "--mode", "ask"}},
      {{"cursor", "agent", "--mode=ask"}, true, {"cursor", "agent", "--mode=ask"}},
      {{"cursor"}, true, {"cursor", "--mode=plan"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cursorLocalRunChildArgs(c.args, c.discussion), c.want);
}

TEST(CursorText, UserWordsAndBlockKeys) {
  EXPECT_EQ(cursorExtractUserContent("  <user_query> hi </user_query> tail"), "hi");
  EXPECT_EQ(cursorExtractUserContent("</user_query> no pair <user_query>"), "</user_query> no pair <user_query>");
  EXPECT_EQ(cursorExtractUserContent(" plain "), "plain");
  EXPECT_EQ(cursorBlockSourceKey("tool-use", " t1 ", 3), "tool-use:t1");
  EXPECT_EQ(cursorBlockSourceKey("tool-use", "  ", 3), "tool-use:3");
  EXPECT_EQ(cursorToolResultInput(" "), Json());
}

// In a discussion every user prompt read goes to the plan-action observer first; one
// it took (a failed "implement the plan") is not posted, and no reply of that turn
// becomes a final.
TEST_F(CursorTrackerTest, APromptTheDiscussionTookAsAPlanActionIsNotPosted) {
  std::vector<std::string> asked;
  auto tracker = std::make_unique<cursorTranscriptTracker>(
      reporter, "/work/app", home.Path(), start, clock, nullptr, [&](const std::string& text) {
        asked.push_back(text);
        return text == "implement the plan";
      });
  std::string path = transcript("/work/app", "sess-p");
  append(path, user(R"("implement the plan")"));
  append(path, assistant(text("Not now.")));
  append(path, user(R"("and the tests")"));
  append(path, assistant(text("Done.")));
  tracker->Sync();
  tracker->Close();
  EXPECT_EQ(asked, (std::vector<std::string>{"implement the plan", "and the tests"}));
  const std::string k = "cursor:line:sess-p.jsonl:";
  EXPECT_EQ(lines(), (std::vector<std::string>{"text|" + k + "2:text:0|Not now.", "user_input|" + k + "3:user|and the tests",
                                               "text|" + k + "4:text:0|Done.", "final|" + k + "4:final|Done."}));
}

}  // namespace
}  // namespace tavix::localrun
