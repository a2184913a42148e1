/*
 * Checks how structured questions from an agent's tool call become question records, and how the
 * user's replies are matched back to them. The cases follow that path: recognise the tool name,
 * parse the question array, build the content and input JSON, then find the answer set and reduce
 * it to one string per question. The functions are called directly on literal JSON, so no case
 * depends on another.
 */
#include "localrun/questions.h"

#include <gtest/gtest.h>

namespace tavix::localrun {
namespace {

using Q = localRunStructuredUserInputQuestion;

TEST(StructuredUserInputTool, Spellings) {
  // Case, surrounding blanks and the separators space, "-", "_" and "/" make no difference, but a
  // part of a name such as "AskUser" is no match.
  for (const char* yes : {"AskUserQuestion", " ask-user-question ", "request_user_input", "Request User Input",
                          "requestUserInput", "ask/user/question"}) {
    EXPECT_TRUE(isLocalRunStructuredUserInputTool(yes)) << yes;
  }
  for (const char* no : {"AskUser", "user_input", "", "Bash"}) EXPECT_FALSE(isLocalRunStructuredUserInputTool(no)) << no;
}

TEST(StructuredUserInputQuestions, ReadsElementsAndOptions) {
  EXPECT_TRUE(localRunStructuredUserInputQuestions(Json{{"a", 1}}).empty());
  // Five elements give three questions: the one with nothing but options and the bare string are
  // dropped, so qs[0] comes from the second element.
  Json value = Json::parse(R"([
    {"options": ["x"]},
    {"title": "Pick one", "options": [{"label": "A"}, "B", 3, {"value": "  "}, {"description": " D "}]},
    {"id": " ", "question_id": "q1", "question": " Which? "},
    "not an object",
    {"questionId": "q2", "header": "H", "prompt": "P"}
  ])");
  auto qs = localRunStructuredUserInputQuestions(value);
  // Fatal on a mismatch, because the lines below index qs up to 2.
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].Header, "Pick one");
  EXPECT_EQ(qs[0].Question, "");
  // "A" comes from a label, "B" from a plain string and "D" from a trimmed description; the number
  // 3 and the blank value leave no option.
  EXPECT_EQ(qs[0].Options, (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(qs[1].ID, "");  // the blank "id" is taken first
  EXPECT_EQ(localRunStructuredUserInputQuestionToken(qs[1], 0), "0");
  EXPECT_EQ(qs[1].Question, "Which?");
  EXPECT_EQ(qs[2].ID, "q2");
  EXPECT_EQ(qs[2].Header, "H");
  EXPECT_EQ(qs[2].Question, "P");
}

TEST(StructuredUserInputQuestions, ContentAndInput) {
  EXPECT_EQ(localRunStructuredUserInputQuestionContent(Q{"", "Plan", "Proceed?", {}}), "Plan\n\nProceed?");
  EXPECT_EQ(localRunStructuredUserInputQuestionContent(Q{"", "", "Proceed?", {}}), "Proceed?");
  // A header equal to the question is shown once.
  EXPECT_EQ(localRunStructuredUserInputQuestionContent(Q{"", "Same", "Same", {}}), "Same");

  // The header "proposed plan" selects the kind, and with no ID the index 2 becomes the string
  // "2".
  Json plan = localRunStructuredUserInputQuestionInput(Q{"", "proposed plan", "", {"Yes", "No"}}, 2);
  EXPECT_EQ(plan, Json::parse(R"({"kind":"localrun_proposed_plan","question_id":"2","options":["Yes","No"]})"));
  Json plain = localRunStructuredUserInputQuestionInput(Q{" q1 ", "Pick", "", {}}, 0);
  EXPECT_EQ(plain, Json::parse(R"({"kind":"user_input_request","question_id":"q1"})"));
  EXPECT_FALSE(plain.contains("options"));
  EXPECT_EQ(localRunStructuredUserInputAnswerInput(Q{"", "x", "", {}}, 1),
            Json::parse(R"({"kind":"user_input_answer","question_id":"1"})"));
}

// Each question keeps its slot, with "" when nothing usable is found. The ID is tried before the
// header, and a key that is present stops the search even if its value is unusable:
// {"q1":5,"H":"h"} gives "", not "h". A lone entry under an unknown key still answers a single
// question, while two such entries are ambiguous and give "".
TEST(StructuredUserInputAnswers, KeysFallbackAndShapes) {
  struct Case {
    const char* name;
    std::vector<Q> questions;
    Json value;
    std::vector<std::string> want;
  } cases[] = {
      {"question text as key", {Q{"", "", "Which DB?", {}}}, Json::parse(R"({"Which DB?":"Postgres"})"), {"Postgres"}},
      {"single-entry fallback", {Q{"", "", "Which DB?", {}}}, Json::parse(R"({"other":["a"," b "]})"), {"a\nb"}},
      {"index key", {Q{"", "", "A?", {}}, Q{"", "", "B?", {}}}, Json::parse(R"({"0":"x"})"), {"x", ""}},
      {"nested answers", {Q{"q1", "", "", {}}}, Json::parse(R"({"q1":{"answers":["yes","no"]}})"), {"yes\nno"}},
      {"number gives nothing", {Q{"q1", "", "", {}}}, Json::parse(R"({"q1":5})"), {""}},
      {"present key ends search", {Q{"q1", "H", "", {}}}, Json::parse(R"({"q1":5,"H":"h"})"), {""}},
      {"no fallback with two entries", {Q{"", "", "A?", {}}}, Json::parse(R"({"x":"1","y":"2"})"), {""}},
      {"object picks the first present key", {Q{"q", "", "", {}}},
       Json::parse(R"({"q":{"value":"v","answer":"a"}})"), {"a"}},
      {"not an object", {Q{"q", "", "", {}}}, Json::parse(R"(["a"])"), {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localRunStructuredUserInputAnswers(&c.value, c.questions), c.want) << c.name;
  }
  EXPECT_EQ(localRunStructuredUserInputAnswers(nullptr, {Q{"q", "", "", {}}}), std::vector<std::string>{""});
}

TEST(StructuredUserInputAnswerSet, CandidateOrder) {
  Json block = Json::parse(R"({"type":"tool_result","answers":{"from":"block"}})");
  Json line = Json::parse(R"({"toolUseResult":{"answers":{"from":"toolUseResult"}}})");
  ASSERT_NE(localRunStructuredUserInputAnswerSet(line, block), nullptr);
  EXPECT_EQ(*localRunStructuredUserInputAnswerSet(line, block), Json::parse(R"({"from":"block"})"));

  // A null "answers" on the line counts as present and beats the block's, which in turn beat
  // toolUseResult above.
  Json lineWins = Json::parse(R"({"answers":null,"toolUseResult":{"answers":1}})");
  const Json* v = localRunStructuredUserInputAnswerSet(lineWins, block);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->is_null());

  Json plainBlock = Json::parse(R"({"content":{"answers":"c"}})");
  Json snake = Json::parse(R"({"tool_use_result":{"answers":"s"}})");
  // The block's nested content comes last: "s" from the line's result wins, and "c" is reached
  // once the line is empty.
  EXPECT_EQ(*localRunStructuredUserInputAnswerSet(snake, plainBlock), "s");
  EXPECT_EQ(*localRunStructuredUserInputAnswerSet(Json::object(), plainBlock), "c");
  EXPECT_EQ(localRunStructuredUserInputAnswerSet(Json::object(), Json::object()), nullptr);
}

}  // namespace
}  // namespace tavix::localrun
