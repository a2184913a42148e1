// The Codex app-server mapper over recorded JSON-RPC traffic: the messages a run gets
// (with their source keys), the questions and answers, errors, and the usage per
// model across a reroute.
#include "localrun/providers/codex_mapper.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "localrun/providers/recording_verbs.h"

namespace tavix::localrun {
namespace {

using Dir = codexAppServerDirection;
// Direction tags that let an exchange read as a transcript. Most requests go out as C and are
// answered as S under the same id; for requestUserInput it is the reverse, S asks and C answers.
constexpr Dir C = Dir::clientToServer;
constexpr Dir S = Dir::serverToClient;

// Messages and usage both end in one RecordingVerbs, which the tests read back. A test feeds its
// traffic first and then calls lines() or lastUsage(), because these close the reporter they read
// from.
class CodexMapperTest : public ::testing::Test {
 protected:
  CodexMapperTest()
      : verbs(std::make_shared<testing::RecordingVerbs>()),
        reporter(newLocalRunReporterWithOptions(verbs, "run-1", nullptr, 0, std::chrono::seconds(5),
                                                {})),
        usage(newLocalRunUsageReporter(verbs, "run-1", std::chrono::hours(1))),
        mapper(reporter, usage, "", Json::object(), nullptr) {}

  // The mapper keeps state between messages, such as the active thread and turn, open requests and
  // streamed text, so the order of an exchange is part of the test.
  void feed(const std::vector<std::pair<Dir, std::string>>& exchange) {
    for (const auto& [dir, msg] : exchange) mapper.Observe(dir, msg);
  }
  // "type|source_key|content" of what was posted.
  std::vector<std::string> lines() {
    // Closing comes before reading so that the list is complete. Tests that look at
    // verbs->Posted() do so after calling lines() for the same reason.
    reporter.Close();
    return verbs->Lines();
  }
  // The last usage set the reporter PUT, keyed by model.
  std::map<std::string, Json> lastUsage() {
    usage.Close();
    std::map<std::string, Json> out;
    auto puts = verbs->Usage();
    // No PUT gives an empty map, which the callers' size or count checks report.
    if (puts.empty()) return out;
    // The u[...] lookups in the tests insert a null entry for a model that is absent, so the set
    // of models is checked before its values.
    for (const Json& u : puts.back()["usage"]) out[u["model"]] = u;
    return out;
  }

  // Members are built in the order declared: the reporters need verbs, and the mapper needs both
  // reporters. Moving one changes what the constructor's initializers read.
  std::shared_ptr<testing::RecordingVerbs> verbs;
  localRunReporter reporter;
  localRunUsageReporter usage;
  codexAppServerMapper mapper;
};

// A recorded turn: a thread started with model gpt-a, a user prompt, a command, a
// question with two options answered by the user, a rerouted model, an answer streamed
// as deltas, a retried error and a failed turn.
const std::vector<std::pair<Dir, std::string>> kRecordedTurn = {
    {C, R"({"id":1,"method":"thread/start","params":{"cwd":"/w"}})"},
    {S, R"({"id":1,"result":{"thread":{"id":"th-1"},"model":"gpt-a"}})"},
    {C,
     R"({"id":2,"method":"turn/start","params":{"threadId":"th-1","input":[{"type":"text","text":"fix it"}]}})"},
    {S, R"({"id":2,"result":{"turn":{"id":"tu-1"}}})"},
    {S, R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"tu-1"}}})"},
    {S,
     R"({"method":"item/completed","params":{"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"  fix it  "}]}}})"},
    {S,
     R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"ls"}}})"},
    {S,
     R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","aggregatedOutput":"a.txt\n"}}})"},
    {S, R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1"}}})"},
    {S, R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"f1"}}})"},
    {S,
     R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th-1","turnId":"tu-1","tokenUsage":{"last":{"inputTokens":1200,"cachedInputTokens":1000,"outputTokens":50}}}})"},
    {S,
     R"({"id":"q-7","method":"item/tool/requestUserInput","params":{"threadId":"th-1","turnId":"tu-1","questions":[{"id":"file","header":"File","question":"Which file?","options":[{"label":"a.txt"},{"label":"b.txt"}]},{"id":"why","question":"Why?"}]}})"},
    {C, R"({"id":"q-7","result":{"answers":{"file":{"answers":["a.txt"]}}}})"},
    {S,
     R"({"method":"model/rerouted","params":{"threadId":"th-1","turnId":"tu-1","fromModel":"gpt-a","toModel":"gpt-b"}})"},
    {S,
     R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th-1","turnId":"tu-1","tokenUsage":{"last":{"input_tokens":1300,"cached_input_tokens":1000,"output_tokens":60}}}})"},
    {S, R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"Fixed "}})"},
    {S, R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"in a.txt."}})"},
    {S,
     R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","phase":"final_answer"}}})"},
    {S,
     R"({"method":"error","params":{"message":"reconnecting","error":{"message":"stream hiccup"},"willRetry":true}})"},
    {C, R"({"id":3,"method":"thread/read","params":{}})"},
    {S, R"({"id":3.0,"error":{"code":-32600,"message":"no such thread"}})"},
    {S, R"({"id":99,"error":{"message":"answer to nothing we asked"}})"},
    // The user quit before a first prompt: codex has no thread to read yet.
    {C, R"({"id":4,"method":"thread/read","params":{"threadId":"th-2","includeTurns":true}})"},
    {S,
     R"({"id":4,"error":{"code":-32600,"message":"thread th-2 is not materialized yet; includeTurns is unavailable before first user message"}})"},
    {S,
     R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","status":"failed","error":{}}}})"},
    {S, "not json"},
    {S, R"([1,2])"},
};

TEST_F(CodexMapperTest, ARecordedTurnBecomesTheRunsMessages) {
  feed(kRecordedTurn);
  // The thread ID comes from the answer to thread/start and the turn ID from turn/start, so items
  // that name neither still get this prefix.
  const std::string t = "thread:th-1:turn:tu-1";
  // The prompt is posted trimmed, and a question's header goes above its text when it has one. The
  // completed m1 carries no text, so its content is the two deltas joined. The error event posts
  // both of its messages, the id 3.0 is matched to request 3, and a failed turn with an empty
  // error gets the fixed text. The answer to unknown id 99, the "not materialized yet" error, the
  // text that is not JSON and the bare array post nothing and take no sequence number.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user_input|" + t + ":user:u1|fix it",
                         "tool_use|" + t + ":tool:c1:start|",
                         "tool_result|" + t + ":tool:c1:result|",
                         "tool_use|" + t + ":tool:f1:start|",
                         "tool_result|" + t + ":tool:f1:result|",
                         "text|" + t + ":request:q-7:question:file|File\n\nWhich file?",
                         "text|" + t + ":request:q-7:question:why|Why?",
                         "user_input|" + t + ":request:q-7:answer:file|a.txt",
                         "text|" + t + ":agent:m1:text|Fixed in a.txt.",
                         "final|" + t + ":agent:m1:final|Fixed in a.txt.",
                         // Errors carry no key of their own; the reporter numbers them.
                         "error|local-run:run-1:seq:1|reconnecting",
                         "error|local-run:run-1:seq:2|stream hiccup",
                         "error|local-run:run-1:seq:3|no such thread",
                         "error|local-run:run-1:seq:4|codex turn failed",
                     }));
  auto posted = verbs->Posted();
  // The checks below go by position, so the count must hold first.
  ASSERT_EQ(posted.size(), 14u);
  for (const Json& m : posted) EXPECT_EQ(m["source"], "codex-app-server");
  EXPECT_EQ(posted[0]["input"],
            (Json{{"thread_id", "th-1"}, {"turn_id", "tu-1"}, {"item_id", "u1"}}));
  EXPECT_EQ(posted[1]["input"], (Json{{"command", "ls"}}));
  // The command's output travels in its own field, without the trailing newline of "a.txt\n", and
  // the message content stays empty.
  EXPECT_EQ(posted[2]["output"], "a.txt");
  // The options are reduced to their labels. In Json braces a list of two plain strings is an
  // array, while a list of pairs that start with a string is an object.
  EXPECT_EQ(posted[5]["input"], (Json{{"kind", "user_input_request"},
                                      {"question_id", "file"},
                                      {"options", {"a.txt", "b.txt"}}}));
  // Only the question "file" was answered, so "why" has no user_input message. The question_id
  // ties the answer to its question.
  EXPECT_EQ(posted[7]["input"], (Json{{"kind", "user_input_answer"}, {"question_id", "file"}}));
}

TEST_F(CodexMapperTest, UsageIsPerModelAndFollowsAReroute) {
  feed(kRecordedTurn);
  auto u = lastUsage();
  // The turn's latest breakdown counts, under the model it was rerouted to; the model
  // it left stays reported, with zeros.
  ASSERT_EQ(u.size(), 2u);
  // The second update replaces the first of the same turn: input is 1300 - 1000 = 300 and output
  // is 60, not 50 + 60. It spells its fields with underscores where the first used camel case, so
  // both spellings have to be read.
  EXPECT_EQ(
      u["gpt-b"],
      Json::parse(R"({"provider":"codex","model":"gpt-b","input_tokens":300,"output_tokens":60,
                                        "cache_read_tokens":1000,"cache_write_tokens":0})"));
  EXPECT_EQ(u["gpt-a"]["input_tokens"], 0);
  EXPECT_EQ(u["gpt-a"]["output_tokens"], 0);
  EXPECT_EQ(u["gpt-a"]["cache_read_tokens"], 0);
}

TEST_F(CodexMapperTest, TurnsAddUpPerModelAndEmptyUpdatesReportNothing) {
  // Builds one token update for a turn. The counts sit under "last", and dump() turns the message
  // into the text that Observe takes.
  auto usageOf = [](const std::string& turn, int in, int cached, int out) {
    return std::pair{
        S,
        Json{{"method", "thread/tokenUsage/updated"},
             {"params",
              {{"threadId", "th"},
               {"turnId", turn},
               {"tokenUsage",
                {{"last",
                  {{"inputTokens", in}, {"cachedInputTokens", cached}, {"outputTokens", out}}}}}}}}
            .dump()};
  };
  // The thread is announced without a model, so its usage is filed under "unknown".
  feed({{S, R"({"method":"thread/started","params":{"thread":{"id":"th"}}})"},
        usageOf("t1", 1000, 1500, 5),  // more cached than input: no uncached input
        usageOf("t2", 200, 0, 7),
        usageOf("t2", 0, 0, 0)});  // reports nothing, keeps t2
  auto u = lastUsage();
  ASSERT_EQ(u.size(), 1u);
  // Input is max(0, 1000 - 1500) + 200 = 200, cached is 1500 + 0 and output is 5 + 7 = 12. Had the
  // all-zero update replaced t2, input would be 0 and output 5.
  EXPECT_EQ(u["unknown"]["input_tokens"], 200);
  EXPECT_EQ(u["unknown"]["cache_read_tokens"], 1500);
  EXPECT_EQ(u["unknown"]["output_tokens"], 12);
}

// Counts are the agent's own: past int64 they are held at its bound, and so are the
// sums over the turns (they overflowed).
TEST_F(CodexMapperTest, CountsAndTheirSumsPastInt64AreHeldAtItsBound) {
  // The three turns reach the bound in different ways. The output of t1 is 2^64 - 1 and that of t2
  // is 1e300, so each is held when it is read. The inputs fit one by one and pass the bound only
  // in the sum.
  feed({{S, R"({"method":"thread/started","params":{"thread":{"id":"th"}}})"},
        {S, R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","turnId":"t1","tokenUsage":{"last":{"inputTokens":9223372036854775807,"cachedInputTokens":5,"outputTokens":18446744073709551615}}}})"},
        {S, R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","turnId":"t2","tokenUsage":{"last":{"inputTokens":9223372036854775807,"cachedInputTokens":9223372036854775807,"outputTokens":1e300}}}})"},
        {S, R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","turnId":"t3","tokenUsage":{"last":{"inputTokens":100,"outputTokens":1}}}})"}});
  auto u = lastUsage();
  ASSERT_EQ(u.size(), 1u);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Uncached input is (kMax - 5) + 0 + 100, which is 95 past the bound. Cached input is 5 + kMax,
  // with nothing from t3, which gives no cached count. A signed sum that overflowed would be
  // undefined behaviour, so the bound has to be applied before the addition.
  EXPECT_EQ(u["unknown"]["input_tokens"], kMax);
  EXPECT_EQ(u["unknown"]["output_tokens"], kMax);
  EXPECT_EQ(u["unknown"]["cache_read_tokens"], kMax);
}

TEST_F(CodexMapperTest, OnlyCommentableTurnsGetAFinal) {
  // The turn events name no thread and rely on the one announced first. Each turn/started makes
  // its turn the current one, so the items that follow are keyed by it.
  feed({
      {S, R"({"method":"thread/started","params":{"thread":{"id":"th"}}})"},
      // A known slash command alone is no comment, and its turn posts no final.
      {S, R"({"method":"turn/started","params":{"turn":{"id":"a"}}})"},
      {S,
       R"({"method":"item/completed","params":{"item":{"type":"userMessage","id":"u1","text":"/model"}}})"},
      {S,
       R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Model set.","phase":"final_answer"}}})"},
      // A slash command with arguments is.
      {S, R"({"method":"turn/started","params":{"turn":{"id":"b"}}})"},
      {S,
       R"({"method":"item/completed","params":{"item":{"type":"userMessage","id":"u2","text":"/review fix tests"}}})"},
      {S,
       R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m2","text":"Working…","phase":"final_answer"}}})"},
      {S,
       R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m3","text":"Looks good.","phase":"final_answer"}}})"},
      {S,
       R"({"method":"item/completed","params":{"item":{"type":"plan","id":"p1","text":"1. Do it."}}})"},
  });
  // In turn a the command itself is not posted, and the reply stays a plain text message although
  // its phase is final_answer. In turn b both m2 and m3 arrive with that phase, but only m3 gets a
  // final beside its text. The plan is posted under a heading and with a key of its own kind.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "text|thread:th:turn:a:agent:m1:text|Model set.",
                         "user_input|thread:th:turn:b:user:u2|/review fix tests",
                         "text|thread:th:turn:b:agent:m2:text|Working…",
                         "text|thread:th:turn:b:agent:m3:text|Looks good.",
                         "final|thread:th:turn:b:agent:m3:final|Looks good.",
                         "text|thread:th:turn:b:plan:p1|Proposed Plan\n\n1. Do it.",
                     }));
  auto posted = verbs->Posted();
  // The command is stored without its slash and apart from its arguments, while the message
  // content keeps the line as typed.
  EXPECT_EQ(posted[1]["input"]["slash_command"], "review");
  EXPECT_EQ(posted[1]["input"]["slash_args"], "fix tests");
  EXPECT_EQ(posted[1]["input"]["commentable"], true);
  // The kind marks this text message as a plan, so it can be told from the agent's ordinary text.
  EXPECT_EQ(posted[5]["input"], (Json{{"kind", "localrun_proposed_plan"}, {"item_id", "p1"}}));
}

TEST_F(CodexMapperTest, NumericAndTextIdsOfTheSameNumberMeetAndAnswersNeedTheirQuestion) {
  // The request has the number 7 and its answer the string "7"; they must meet, or the thread and
  // its model gpt-r would be lost. The token update names only a turn, so it depends on the thread
  // taken from that answer.
  feed({
      {C, R"({"id":7,"method":"thread/resume","params":{}})"},
      {S, R"({"id":"7","result":{"thread":{"id":"th-9"},"model":"gpt-r"}})"},
      {S,
       R"({"method":"thread/tokenUsage/updated","params":{"turnId":"x","tokenUsage":{"last":{"inputTokens":3}}}})"},
      // An answer to a question never asked, and a question without questions.
      {C, R"({"id":50,"result":{"answers":{"0":"yes"}}})"},
      {S, R"({"id":51,"method":"item/tool/requestUserInput","params":{"questions":[]}})"},
      {C, R"({"id":51,"result":{"answers":{"0":"yes"}}})"},
      // One question: the request's key alone; an error answer posts nothing.
      {S,
       R"({"id":52,"method":"item/tool/requestUserInput","params":{"questions":[{"question":"Go?"}]}})"},
      {C, R"({"id":52,"error":{"message":"dismissed"}})"},
  });
  // A lone question is keyed by its request, without the ":question:" part that tells several
  // apart. No turn was started here and the message names none, so the key has no thread or turn
  // prefix. The answers to 50 and 51 find no question and are dropped.
  EXPECT_EQ(lines(), (std::vector<std::string>{"text|request:52|Go?"}));
  auto u = lastUsage();
  // Checked before the lookup below, which would otherwise add an empty entry under this name.
  ASSERT_EQ(u.count("gpt-r"), 1u) << "the resumed thread's model and id were not taken";
  // A missing cached count is taken as zero: 3 - 0 = 3.
  EXPECT_EQ(u["gpt-r"]["input_tokens"], 3);
}

// The terminal starts helper threads of its own (one asks the model for a title of the
// conversation) marked ephemeral, while the user's turn is still running: nothing said
// there is posted, the user's thread stays the active one, and the tokens count.
TEST_F(CodexMapperTest, TheTerminalsEphemeralThreadsAreNotTheConversation) {
  // The helper thread eph is flagged in the answer to its thread/start and again in
  // thread/started. It then sends one of each thing that would otherwise be posted: a prompt, a
  // final answer, a question and a failed turn.
  feed({
      {C, R"({"id":"s","method":"thread/start","params":{}})"},
      {S, R"({"id":"s","result":{"thread":{"id":"main","ephemeral":false},"model":"gpt-5"}})"},
      {S, R"({"method":"turn/started","params":{"threadId":"main","turn":{"id":"t1"}}})"},
      {S,
       R"({"method":"item/completed","params":{"threadId":"main","turnId":"t1","item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"Say hello"}]}}})"},
      {C, R"({"id":"title","method":"thread/start","params":{"ephemeral":true}})"},
      {S, R"({"id":"title","result":{"thread":{"id":"eph","ephemeral":true},"model":"gpt-5"}})"},
      {S, R"({"method":"thread/started","params":{"thread":{"id":"eph","ephemeral":true}}})"},
      {S, R"({"method":"turn/started","params":{"threadId":"eph","turn":{"id":"t2"}}})"},
      {S,
       R"({"method":"item/completed","params":{"threadId":"eph","turnId":"t2","item":{"type":"userMessage","id":"u2","text":"Generate a concise title"}}})"},
      {S,
       R"({"method":"item/completed","params":{"threadId":"eph","turnId":"t2","item":{"type":"agentMessage","id":"m2","text":"Greet","phase":"final_answer"}}})"},
      {S,
       R"({"id":5,"method":"item/tool/requestUserInput","params":{"threadId":"eph","turnId":"t2","questions":[{"question":"Sure?"}]}})"},
      {S,
       R"({"method":"turn/completed","params":{"threadId":"eph","turn":{"id":"t2","status":"failed"}}})"},
      {S,
       R"({"method":"thread/tokenUsage/updated","params":{"threadId":"eph","turnId":"t2","tokenUsage":{"last":{"inputTokens":100,"outputTokens":5}}}})"},
      // Events of the user's turn that name no thread still belong to it.
      {S,
       R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Hello!","phase":"final_answer"}}})"},
      {S,
       R"({"method":"thread/tokenUsage/updated","params":{"threadId":"main","turnId":"t1","tokenUsage":{"last":{"inputTokens":1200,"cachedInputTokens":200,"outputTokens":30}}}})"},
  });
  // The reply m1 comes after eph's turn has started and ended and names no thread, yet it is keyed
  // by main and t1. The helper must therefore leave both the active thread and the active turn
  // untouched.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user_input|thread:main:turn:t1:user:u1|Say hello",
                         "text|thread:main:turn:t1:agent:m1:text|Hello!",
                         "final|thread:main:turn:t1:agent:m1:final|Hello!",
                     }));
  auto u = lastUsage();
  ASSERT_EQ(u.size(), 1u);
  // Tokens of both threads fall under the same model: 100 from eph plus 1200 - 200 = 1000 from
  // main give 1100 input, and 5 + 30 give 35 output.
  EXPECT_EQ(u["gpt-5"]["input_tokens"], 1100);
  EXPECT_EQ(u["gpt-5"]["output_tokens"], 35);
}

// The text is taken from "text", then from "message" if that is empty, then from the content
// parts. Parts may be strings or objects with a "text"; empty and other parts are skipped, and the
// rest are joined by a blank line. Content that is not a list gives an empty text instead of an
// error.
TEST(CodexMapperItems, TextAndIds) {
  struct Case {
    const char* item;
    const char* text;
  } cases[] = {
      {R"({"text":"a","message":"b"})", "a"},
      {R"({"text":"","message":"b"})", "b"},
      {R"({"content":["x","",{"text":"y"},{"other":1},3]})", "x\n\ny"},
      {R"({"content":7})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codexAppServerItemText(Json::parse(c.item)), c.text) << c.item;
  // itemId wins over item.id, but an empty itemId counts as missing and falls back to it.
  EXPECT_EQ(codexAppServerParamItemID(Json::parse(R"({"itemId":"i","item":{"id":"j"}})")), "i");
  EXPECT_EQ(codexAppServerParamItemID(Json::parse(R"({"itemId":"","item":{"id":"j"}})")), "j");
  EXPECT_EQ(codexUncachedInputTokens(1200, 1000), 200);
  // More cached than total input gives zero, since a negative count would lower the sum over the
  // turns.
  EXPECT_EQ(codexUncachedInputTokens(1200, 1500), 0);
  // Subtracting the lowest int64 adds 2^63, and 7 + 2^63 does not fit, so the result is held at
  // the maximum instead of overflowing.
  EXPECT_EQ(codexUncachedInputTokens(7, std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tavix::localrun
