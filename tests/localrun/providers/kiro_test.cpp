#include "localrun/providers/kiro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "base/fs.h"
#include "localrun/providers/transcript_kit.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;

class KiroTrackerTest : public testing::TranscriptKit {
 protected:
  void SetUp() override {
    cwd = home.Join("proj");
    ASSERT_FALSE(MkdirAll(cwd, 0700));
    ASSERT_FALSE(MkdirAll(home.Join("other"), 0700));
    sessions = home.Join(".kiro/sessions/cli");
    ASSERT_FALSE(MkdirAll(sessions, 0700));
  }
  std::unique_ptr<kiroTranscriptTracker> makeTracker() {
    return std::make_unique<kiroTranscriptTracker>(reporter, usage, cwd, home.Path(), start, clock);
  }
  std::string conv(const std::string& session) { return JoinPath(sessions, session + ".jsonl"); }
  // The session's metadata, updated at `updated`, with credits metered per user turn.
  void meta(const std::string& session, const std::string& dir, SysTime updated, const std::string& turns = "[]") {
    std::string body = R"({"cwd":")" + dir + R"(","updated_at":")" + FormatRFC3339Nano(updated) +
                       R"(","session_state":{"conversation_metadata":{"user_turn_metadatas":)" + turns +
                       R"(},"rts_model_state":{"model_info":{"model_id":" claude-x ","model_name":"Claude X"}}}})";
    ASSERT_FALSE(WriteFileAtomic(JoinPath(sessions, session + ".json"), body, 0600));
  }
  static std::string entry(const std::string& kind, const std::string& id, const std::string& parts,
                           std::int64_t ts = 0) {
    return oneLine(R"({"version":"v1","kind":")" + kind + R"(","data":{"message_id":")" + id + R"(","content":)" +
                   parts + R"(,"meta":{"timestamp":)" + std::to_string(ts) + "}}}");
  }
  static std::string text(const std::string& t) { return R"({"kind":"text","data":")" + t + R"("})"; }
  static std::string prompt(const std::string& id, const std::string& t, std::int64_t ts = 0) {
    return entry("Prompt", id, "[" + text(t) + "]", ts);
  }
  std::int64_t seconds(Duration offset) const {
    return std::chrono::duration_cast<std::chrono::seconds>((start + offset).time_since_epoch()).count();
  }
  static std::vector<Json> byModel(Json usage) {
    std::vector<Json> out(usage.begin(), usage.end());
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["model"] < b["model"]; });
    return out;
  }

  std::string cwd, sessions;
};

TEST_F(KiroTrackerTest, AConversationGivesTheGoldenMessagesAndUsageAddsUpPerModel) {
  // A session of this directory from before the run, resumed by it.
  append(conv("s1"), prompt("old-p", "an earlier prompt"));
  append(conv("s1"), entry("AssistantMessage", "old-a", "[" + text("an earlier answer") + "]"));
  meta("s1", cwd, start - 1h);
  auto tracker = makeTracker();
  meta("s1", cwd, start + 1s);

  append(conv("s1"), prompt("p1", "hello   kiro", seconds(0s)));
  append(conv("s1"), entry("AssistantMessage", "a1",
                           "[" + text("Hi there") + R"(,{"kind":"usage","data":{"model":"m1","inputTokens":10,"outputTokens":5}}])"));
  append(conv("s1"), entry("AssistantMessage", "a2", "[" + text("Anything else?") + "]"));
  append(conv("s1"), prompt("p2", "run the tests"));
  append(conv("s1"), entry("AssistantMessage", "a3",
                           "[" + text("Running.") +
                               R"(,{"kind":"toolUse","data":{"toolUseId":"tu1","name":"shell","input":{"command":"make test"}}},
                              {"kind":"usage","data":{"modelId":"m1","prompt_tokens":3,"completion_tokens":2,"cache_read_input_tokens":1}}])"));
  append(conv("s1"), entry("ToolResults", "r1",
                           R"([{"kind":"toolResult","data":{"toolUseId":"tu1","content":[{"kind":"json","data":{"passed":12}}],"status":"success"}}])"));
  std::string half = entry("AssistantMessage", "a4",
                           "[" + text("All green.") + R"(,{"kind":"usage","data":{"model":"m2","inputTokens":4,"outputTokens":1}}])");
  append(conv("s1"), half.substr(0, 40));
  clock->Advance(500ms);
  tracker->Sync();
  std::size_t firstPass = lines().size();

  append(conv("s1"), half.substr(40));
  append(conv("s1"), prompt("c1", "/clear"));
  append(conv("s1"), prompt("b1", "Tavix local run context:\\nBound Tavix issue ID: x"));
  append(conv("s1"), entry("AssistantMessage", "a5", "[" + text("Hello again") + "]"));
  append(conv("s1"), prompt("stale", "from long ago", seconds(-10s)));
  append(conv("s1"), prompt("p3", "thanks"));
  append(conv("s1"), entry("AssistantMessage", "",
                           "[" + text("Bye") + R"(,{"kind":"toolUse","data":{"name":"note","input":{}}}])"));
  clock->Advance(500ms);
  tracker->Sync();
  tracker->Close();

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user_input|kiro-jsonl:p1:prompt|hello kiro",
                         "text|kiro-jsonl:a1:text|Hi there",
                         "final|kiro-jsonl:a1:final|Hi there",
                         "text|kiro-jsonl:a2:text|Anything else?",
                         "user_input|kiro-jsonl:p2:prompt|run the tests",
                         "text|kiro-jsonl:a3:text|Running.",
                         "tool_use|kiro-jsonl:tu1:tool_use|",
                         "tool_result|kiro-jsonl:tu1:tool_result|",
                         "text|kiro-jsonl:a4:text|All green.",
                         "final|kiro-jsonl:a4:final|All green.",
                         "text|kiro-jsonl:a5:text|Hello again",
                         "user_input|kiro-jsonl:p3:prompt|thanks",
                         "text|kiro-jsonl:s1.jsonl:15:text|Bye",
                         "tool_use|kiro-jsonl:s1.jsonl:15:tool_use:1|",
                         "final|kiro-jsonl:s1.jsonl:15:final|Bye",
                     }));
  EXPECT_EQ(firstPass, 8u) << "the half-written line waits";
  auto posted = verbs->Posted();
  EXPECT_EQ(posted[0]["source"], "kiro-jsonl");
  EXPECT_EQ(posted[6]["tool"], "shell");
  EXPECT_EQ(posted[6]["input"], Json::parse(R"({"command":"make test"})"));
  EXPECT_EQ(posted[7]["output"], R"({"passed":12})");
  EXPECT_EQ(posted[7].value("tool", ""), "");

  EXPECT_EQ(byModel(finalUsage()), byModel(Json::parse(R"([
    {"provider":"kiro","model":"m1","input_tokens":13,"output_tokens":7,"cache_read_tokens":1,"cache_write_tokens":0},
    {"provider":"kiro","model":"m2","input_tokens":4,"output_tokens":1,"cache_read_tokens":0,"cache_write_tokens":0}])")));
  EXPECT_EQ(reporter.ActiveMs(), 0);
}

TEST_F(KiroTrackerTest, MeteredCreditsEstimateUsageUntilTheConversationCarriesTokens) {
  auto tracker = makeTracker();
  const std::string twoTurns =
      R"([{"metering_usage":[{"value":0.5,"unit":"credit"}]},{"metering_usage":[{"value":1.25,"unit":" Credit "},{"value":9,"unit":"second"}]}])";
  append(conv("m"), prompt("p1", "hi"));
  meta("m", cwd, start, twoTurns);
  tracker->Sync();
  EXPECT_EQ(finalUsage(), Json::parse(R"([{"provider":"kiro","model":"claude-x","input_tokens":52500,
    "output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0}])"));
}

TEST_F(KiroTrackerTest, AUsagePartOfZerosKeepsTheEstimateAndARealOneEndsIt) {
  auto tracker = makeTracker();
  std::string metaPath = JoinPath(sessions, "m.json");
  append(conv("m"), prompt("p1", "hi"));
  append(conv("m"), entry("AssistantMessage", "a1", R"([{"kind":"usage","data":{"model":"claude-x","inputTokens":0}}])"));
  meta("m", cwd, start, R"([{"metering_usage":[{"value":1,"unit":"credit"}]}])");
  tracker->Sync();
  meta("m", cwd, start, R"([{"metering_usage":[{"value":1,"unit":"credit"}]},{"metering_usage":[{"value":1,"unit":"credit"}]}])");
  touchAt(metaPath, clock->Now() + 1h);
  clock->Advance(500ms);
  tracker->Sync();  // still estimating: 60000
  append(conv("m"), entry("AssistantMessage", "a2", R"([{"kind":"usage","data":{"model":"claude-x","inputTokens":100,"outputTokens":7}}])"));
  clock->Advance(500ms);
  tracker->Sync();
  meta("m", cwd, start, R"([{"metering_usage":[{"value":50,"unit":"credit"}]}])");
  touchAt(metaPath, clock->Now() + 2h);
  clock->Advance(500ms);
  tracker->Sync();  // the conversation has token counts now: the file is not read again
  tracker->Close();
  EXPECT_EQ(finalUsage(), Json::parse(R"([{"provider":"kiro","model":"claude-x","input_tokens":60100,
    "output_tokens":7,"cache_read_tokens":0,"cache_write_tokens":0}])"));
}

// Counts, credits and their sums past int64 are held at its bound: a huge credit count
// gave no estimate, and sums of counts near the bound overflowed.
TEST_F(KiroTrackerTest, CountsAndSumsPastInt64AreHeldAtItsBound) {
  auto tracker = makeTracker();
  std::string metaPath = JoinPath(sessions, "m.json");
  append(conv("m"), prompt("p1", "hi"));
  meta("m", cwd, start, R"([{"metering_usage":[{"value":1e300,"unit":"credit"}]}])");
  tracker->Sync();  // the estimate alone
  append(conv("m"), entry("AssistantMessage", "a1",
                          R"([{"kind":"usage","data":{"model":"claude-x","inputTokens":9223372036854775807,"outputTokens":9223372036854775807}},
                             {"kind":"usage","data":{"model":"claude-x","inputTokens":1,"cachedReadTokens":2}},
                             {"kind":"usage","data":{"model":"claude-x","cacheCreationInputTokens":18446744073709551615}}])"));
  clock->Advance(500ms);
  tracker->Sync();
  tracker->Close();
  EXPECT_EQ(finalUsage(), Json::parse(R"([{"provider":"kiro","model":"claude-x","input_tokens":9223372036854775807,
    "output_tokens":9223372036854775807,"cache_read_tokens":2,"cache_write_tokens":9223372036854775807}])"));
}

TEST_F(KiroTrackerTest, OnlyFreshSessionsOfThisDirectoryAreFollowed) {
  auto tracker = makeTracker();
  append(conv("theirs"), prompt("x1", "their prompt"));
  meta("theirs", home.Join("other"), start + 1s);
  append(conv("stale"), prompt("x2", "stale prompt"));
  meta("stale", cwd, start - 3s);
  tracker->Sync();
  EXPECT_EQ(tracker->Transcript(), "");

  // The same directory through a link is this directory.
  ASSERT_EQ(::symlink(cwd.c_str(), home.Join("link").c_str()), 0);
  append(conv("mine"), prompt("x3", "my prompt"));
  meta("mine", home.Join("link"), start);
  tracker->Sync();
  EXPECT_EQ(tracker->Transcript(), conv("mine"));
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|kiro-jsonl:x3:prompt|my prompt"}));
}

// Only an entry stamped more than 2 s before the run is an earlier one: a stamp
// centuries ahead, too large for the clock's nanoseconds, is still this run's.
TEST_F(KiroTrackerTest, OnlyEntriesStampedBeforeTheRunArePassedOver) {
  auto tracker = makeTracker();
  meta("s1", cwd, start + 1s);
  append(conv("s1"), prompt("future", "far ahead", 17975616400));
  append(conv("s1"), prompt("max", "the largest stamp", INT64_MAX));
  append(conv("s1"), prompt("late", "a second early", seconds(-1s)));
  append(conv("s1"), prompt("old", "three seconds early", seconds(-3s)));
  tracker->Sync();
  tracker->Close();
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|kiro-jsonl:future:prompt|far ahead",
                                               "user_input|kiro-jsonl:max:prompt|the largest stamp",
                                               "user_input|kiro-jsonl:late:prompt|a second early"}));
}

TEST(KiroArgs, OnlyTheChatModeIsRun) {
  using V = std::vector<std::string>;
  for (const V& ok : {V{"chat"}, V{"chat", "--resume"}}) EXPECT_FALSE(validateKiroLocalRunArgs(ok));
  for (const V& bad : {V{}, V{"acp"}, V{"--verbose", "chat"}}) {
    Error err = validateKiroLocalRunArgs(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tavix run supports Kiro through `kiro-cli chat`; pass `kiro-cli chat` after --");
  }
  EXPECT_EQ(kiroLocalRunInitialStdin(true), "/plan\r");
  EXPECT_EQ(kiroLocalRunInitialStdin(false), "");
}

TEST(KiroText, PartsAndBootstrapPrompts) {
  Json parts = Json::parse(R"([{"kind":"text","data":"a"},{"kind":"text","data":""},{"kind":"thinking","data":"t"},
    {"kind":"text","data":7},{"kind":"text","data":"b"}])");
  EXPECT_EQ(kiroTextContent(parts), "a\n\nb");
  EXPECT_EQ(kiroToolResultOutput(Json::parse(R"([{"kind":"json","data":[1]},{"kind":"json","data":{"a":"b"}}])")),
            "[1]\n{\"a\":\"b\"}");
  EXPECT_TRUE(isKiroBootstrapPrompt("  # Tavix Agent Runtime\nrules"));
  EXPECT_TRUE(isKiroBootstrapPrompt("x Fetched issue context: y Issue comments JSON: []"));
  EXPECT_FALSE(isKiroBootstrapPrompt("Fetched issue context: only"));
}

// In a discussion a prompt the plan-action observer took is not posted.
TEST_F(KiroTrackerTest, APromptTheDiscussionTookAsAPlanActionIsNotPosted) {
  std::vector<std::string> asked;
  auto tracker = std::make_unique<kiroTranscriptTracker>(reporter, usage, cwd, home.Path(), start, clock, nullptr,
                                                         [&](const std::string& text) {
                                                           asked.push_back(text);
                                                           return text == "implement the plan";
                                                         });
  meta("s9", cwd, start + 1s);
  append(conv("s9"), prompt("p1", "implement the plan", seconds(0s)));
  append(conv("s9"), prompt("p2", "and the tests", seconds(0s)));
  tracker->Sync();
  tracker->Close();
  EXPECT_EQ(asked, (std::vector<std::string>{"implement the plan", "and the tests"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"user_input|kiro-jsonl:p2:prompt|and the tests"}));
}

}  // namespace
}  // namespace tavix::localrun
