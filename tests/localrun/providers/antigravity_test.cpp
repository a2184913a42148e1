/*
 * Writes JSONL transcripts below a temporary home and checks which messages a tracker posts from
 * them. A test appends lines, moves the fake clock and calls Sync, which finds the transcript and
 * reads its new lines; Close then reads what is left and releases a reply still held back.
 * Expected messages are written as kind, source key and text, the key being built from the step
 * number. The last tests cover argument checks and the extraction of the user's words.
 */
#include "localrun/providers/antigravity.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "localrun/providers/transcript_kit.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;

class AgyTrackerTest : public testing::TranscriptKit {
 protected:
  // The tracker is given just the home directory and must discover this path by itself; the
  // session name is the part that varies.
  std::string transcript(const std::string& session) {
    return home.Join(".gemini/antigravity-cli/brain/" + session + "/.system_generated/logs/transcript.jsonl");
  }
  // Sessions already on disk at this point count as older than the run, so a test must write those
  // before the call and its own session after it.
  std::unique_ptr<agyTranscriptTracker> makeTracker() {
    return std::make_unique<agyTranscriptTracker>(reporter, home.Path(), start, clock);
  }
  // The arguments are spliced in as raw JSON, so a line break in content has to be written as \\n;
  // a real one would split the record. `at` shifts created_at from the start of the run, and a
  // negative value puts the step before it.
  std::string step(int index, const std::string& source, const std::string& rest, Duration at = 0s) {
    return R"({"step_index":)" + std::to_string(index) + R"(,"source":")" + source + R"(","created_at":")" +
           FormatRFC3339Nano(start + at) + "\"," + rest + "}\n";
  }
  std::string request(int index, const std::string& content, Duration at = 0s) {
    return step(index, "USER_EXPLICIT", R"("type":"USER_INPUT","content":")" + content + "\"", at);
  }
  std::string reply(int index, const std::string& content, const std::string& tools = "[]", Duration at = 0s) {
    return step(index, "MODEL",
                R"("type":"PLANNER_RESPONSE","content":")" + content + R"(","thinking":"hm","tool_calls":)" + tools, at);
  }
};

TEST_F(AgyTrackerTest, AConversationGivesTheGoldenMessages) {
  auto tracker = makeTracker();
  std::string t = transcript("sess-a");
  append(t, request(0, "<ADDITIONAL_METADATA>\\nnow: today\\n</ADDITIONAL_METADATA>\\n<USER_REQUEST>\\nlist the files\\n</USER_REQUEST>"));
  append(t, reply(1, "", R"([{"name":"list_dir","args":{"path":"."}},{"name":"","args":{"q":"x"}}])", 1500ms));
  append(t, reply(2, "Two files.", "[]", 2500ms));
  std::string half = request(3, "thanks");
  // Twenty bytes without a newline are no complete line: nothing may be posted from them, and they
  // must not restart the idle wait of the reply before them.
  append(t, half.substr(0, 20));
  clock->Advance(500ms);
  tracker->Sync();
  clock->Advance(7s);
  tracker->Sync();
  // Three messages are out, the request and two tool calls; "Two files." is still held, since a
  // later reply could replace it as the turn's final one.
  std::size_t held = lines().size();
  clock->Advance(1s);
  tracker->Sync();  // 8 s after the last new line: the reply goes out
  std::size_t afterIdle = lines().size();

  append(t, half.substr(20));
  // Step 5 follows in the same turn, so this reply is superseded and does not appear among the
  // expected lines.
  append(t, reply(4, "Working…"));
  append(t, reply(5, "You're welcome."));
  append(t, request(6, "/review src"));
  append(t, reply(7, "Reviewed.", "[]", 9s));
  // Stamped 3 s before the run's start, so it is left out although the line itself arrives during
  // the run.
  append(t, request(8, "from before", -3s));
  append(t, R"({"step_index":-1,"source":"USER_EXPLICIT","content":"not a step"})" "\n");
  clock->Advance(500ms);
  tracker->Sync();
  tracker->Close();

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user_input|agy:step:0:user|list the files",
                         "tool_use|agy:step:1:tool:0|",
                         "tool_use|agy:step:1:tool:1|",
                         "final|agy:step:2:final|Two files.",
                         "user_input|agy:step:3:user|thanks",
                         "final|agy:step:5:final|You're welcome.",
                         "user_input|agy:step:6:user|/review src",
                         "final|agy:step:7:final|Reviewed.",
                     }));
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(afterIdle, 4u);
  auto posted = verbs->Posted();
  EXPECT_EQ(posted[0]["source"], "agy-jsonl");
  EXPECT_EQ(posted[1]["tool"], "list_dir");
  EXPECT_EQ(posted[1]["input"], Json::parse(R"({"path":"."})"));
  // The second call of step 1 has an empty name, which is posted as "unknown".
  EXPECT_EQ(posted[2]["tool"], "unknown");
  EXPECT_EQ(posted[6]["input"]["slash_command"], "review");
  // Request 6 is stamped 0 s and reply 7 at 9 s, giving 9000 ms; the first turn's 2.5 s lies
  // within that span and is not added on top.
  EXPECT_EQ(reporter.ActiveMs(), 9000);
}

TEST_F(AgyTrackerTest, ASessionFromBeforeTheRunIsNeverFollowed) {
  // Another project's session, the most recently written one, written to during the run.
  std::string old = transcript("theirs");
  // Written before the tracker exists, which is what marks the session as foreign. The request
  // appended afterwards carries a time within the run, so its timestamp alone would not keep it
  // out.
  append(old, request(0, "their old request", -1h));
  auto tracker = makeTracker();
  append(old, request(1, "their new request"));
  tracker->Sync();
  EXPECT_EQ(tracker->Transcript(), "");

  std::string mine = transcript("mine");
  append(mine, request(0, "my request"));
  // The file times are set against the right answer: choosing the most recently written transcript
  // would pick the other project's. The clock has not moved since the last Sync, so discovery must
  // run again at once while nothing is followed.
  touchAt(mine, clock->Now() - 1h);  // newest or not, it is the run's
  touchAt(old, clock->Now() + 1h);
  tracker->Sync();
  EXPECT_EQ(tracker->Transcript(), mine);
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|agy:step:0:user|my request"}));
}

TEST_F(AgyTrackerTest, LinesWrittenJustBeforeARediscoveryAreStillRead) {
  auto tracker = makeTracker();
  std::string t = transcript("s");
  append(t, request(0, "first"));
  tracker->Sync();
  clock->Advance(5s);
  append(t, request(1, "second"));
  clock->Advance(1s);
  tracker->Sync();  // discovery runs again and finds the same file
  // No Sync follows this line, so it is posted only if Close does a last read.
  append(t, request(2, "third"));
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|agy:step:0:user|first", "user_input|agy:step:1:user|second",
                                               "user_input|agy:step:2:user|third"}));
}

TEST_F(AgyTrackerTest, ATranscriptThatVanishedGivesWayToTheNextOneFromItsFirstLine) {
  auto tracker = makeTracker();
  std::string first = transcript("one");
  append(first, request(0, "first request"));
  append(first, reply(1, "first answer"));
  tracker->Sync();
  ASSERT_EQ(::unlink(first.c_str()), 0);
  // The clock stands still, so the first answer cannot go out through the idle wait; it must still
  // be posted before the second session's lines.
  tracker->Sync();
  std::string second = transcript("two");
  // Step numbers start at 0 again and the keys do not name the session, so the read position and
  // the steps already seen must not carry over from the first file.
  append(second, request(0, "second request"));
  append(second, reply(1, "second answer"));
  tracker->Sync();
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user_input|agy:step:0:user|first request",
                         "final|agy:step:1:final|first answer",
                         "user_input|agy:step:0:user|second request",
                         "final|agy:step:1:final|second answer",
                     }));
}

TEST(AgyArgs, InteractiveFlagsAreRefusedAndPlanModeAddedInADiscussion) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(validateAgyLocalRunArgs({}));
  EXPECT_FALSE(validateAgyLocalRunArgs({"--model", "x"}));
  // The second case puts the flag after another option and gives it a value; the message must name
  // just the flag.
  for (const V& bad : {V{"-i"}, V{"--model", "x", "--prompt-interactive", "hi"}}) {
    Error err = validateAgyLocalRunArgs(bad);
    ASSERT_TRUE(err);
    std::string flag = bad.size() == 1 ? "-i" : "--prompt-interactive";
    EXPECT_EQ(err.Message(), "tavix run already starts agy interactively; remove " + flag + " from the command");
  }
  EXPECT_EQ(agyLocalRunChildArgs({"agy"}, true), (V{"agy", "--mode=plan"}));
  // A mode the user gave is kept, even in a discussion; plan mode is added only when there is
  // none.
  EXPECT_EQ(agyLocalRunChildArgs({"agy", "--mode", "x"}, true), (V{"agy", "--mode", "x"}));
  EXPECT_EQ(agyLocalRunChildArgs({"agy"}, false), (V{"agy"}));
}

TEST(AgyText, UserWords) {
  EXPECT_EQ(agyExtractUserContent("a <USER_REQUEST> do it </USER_REQUEST> b"), "do it");
  // Without a USER_REQUEST block the metadata tags go but the text between them stays; with one,
  // as in the line above, what lies outside it is dropped.
  EXPECT_EQ(agyExtractUserContent("<ADDITIONAL_METADATA>\nkept between\n</ADDITIONAL_METADATA>\nrequest"),
            "kept between\nrequest");
  // The settings tag is never closed here, and it takes the rest of its own line with it.
  EXPECT_EQ(agyExtractUserContent("<USER_SETTINGS_CHANGE>x\nplain"), "plain");
  EXPECT_EQ(agyExtractUserContent("   "), "");
}

// In a discussion a request the plan-action observer took is not posted.
TEST_F(AgyTrackerTest, ARequestTheDiscussionTookAsAPlanActionIsNotPosted) {
  // The observer writes to this by reference, so it is declared before the tracker and outlives
  // it.
  std::vector<std::string> asked;
  auto tracker = std::make_unique<agyTranscriptTracker>(reporter, home.Path(), start, clock, nullptr,
                                                        [&](const std::string& text) {
                                                          asked.push_back(text);
                                                          // True means the request was taken. The observer is
                                                          // asked about both, and the one it declines keeps
                                                          // its own step number, 1, in the posted key.
                                                          return text == "implement the plan";
                                                        });
  std::string t = transcript("sess-p");
  append(t, request(0, "implement the plan"));
  append(t, request(1, "and the tests"));
  clock->Advance(500ms);
  tracker->Sync();
  tracker->Close();
  EXPECT_EQ(asked, (std::vector<std::string>{"implement the plan", "and the tests"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|agy:step:1:user|and the tests"}));
}

}  // namespace
}  // namespace tavix::localrun
