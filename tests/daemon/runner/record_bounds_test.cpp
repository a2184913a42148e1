/*
 * Checks two ways of keeping recorded text within a size. boundToolInput changes a JSON value in
 * place and returns whether it had to: it shortens long strings first and falls back to a cut of
 * the whole JSON text when that cannot help. cutRecordText loses nothing and splits a text into
 * parts, never inside a UTF-8 character.
 */
#include "daemon/runner/record_bounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavix::daemon {
namespace {

// A tool input over the bound is made to fit, keeping what it can of each field, and
// an input within it is left exactly as it was.
TEST(BoundToolInput, ShortensOnlyWhatDoesNotFit) {
  const std::string big(300'000, 'x');
  std::string accents;
  for (int i = 0; i < 100'000; ++i) accents += "\xc3\xa9";
  // Nothing here is a string that could be shortened: the numbers alone take 88,890 digits and
  // 19,999 commas, well over the bound of 65,536 bytes, so the whole input is replaced by the
  // start of its JSON text.
  Json manySmall = Json::array();
  for (int i = 0; i < 20'000; ++i) manySmall.push_back(i);
  struct Case {
    const char* name;
    Json input;
    bool changed;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"within the bound", Json{{"path", "a.txt"}, {"content", "short"}}, false,
       [](const Json& in) { EXPECT_EQ(in, (Json{{"path", "a.txt"}, {"content", "short"}})); }},
      {"one long string", Json{{"path", "a.txt"}, {"content", big}}, true,
       [](const Json& in) {
         EXPECT_EQ(in.at("path"), "a.txt");
         const std::string c = in.at("content").get<std::string>();
         EXPECT_TRUE(c.starts_with("xxxx")) << c.substr(0, 10);
         EXPECT_TRUE(c.ends_with("…"));
       }},
      {"long strings nested in arrays", Json{{"edits", Json::array({{{"old", big}, {"new", big}}})}}, true,
       [](const Json& in) {
         EXPECT_TRUE(in.at("edits").at(0).at("old").get<std::string>().ends_with("…"));
         EXPECT_TRUE(in.at("edits").at(0).at("new").get<std::string>().ends_with("…"));
       }},
      {"multi-byte text is cut between characters", Json{{"t", accents}}, true,
       [](const Json& in) {
         const std::string t = in.at("t").get<std::string>();
         ASSERT_TRUE(t.ends_with("…"));
         EXPECT_TRUE(t.substr(0, t.size() - std::string("…").size()).ends_with("\xc3\xa9"));
       }},
      {"a structure too large by itself", Json{{"ids", manySmall}}, true,
       [](const Json& in) {
         ASSERT_TRUE(in.contains("truncated_input")) << in.dump().substr(0, 80);
         EXPECT_TRUE(in.at("truncated_input").get<std::string>().starts_with("{\"ids\":[0,1,2,"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json in = c.input;
    EXPECT_EQ(boundToolInput(in, 64 << 10), c.changed);
    // The bound applies to the serialised form, so keys, quotes and escapes count too.
    EXPECT_LE(MarshalGo(in).size(), std::size_t{64} << 10);
    c.check(in);
  }
}

TEST(CutRecordText, PartsRejoinToTheTextWithinTheLimit) {
  // The literal is split before "b" because b is a hex digit and would be read as part of the \xac
  // escape. With a limit of 4 bytes the parts are 1 + 3, 3 + 1 and 4.
  const std::string text = "a\xe2\x82\xac\xe2\x82\xac" "b\xf0\x9f\x99\x82";  // a€€b🙂
  const std::vector<std::string> parts = cutRecordText(text, 4);
  EXPECT_EQ(parts, (std::vector<std::string>{"a\xe2\x82\xac", "\xe2\x82\xac" "b", "\xf0\x9f\x99\x82"}));
  EXPECT_TRUE(cutRecordText("", 4).empty());
  // A limit below one character still makes progress.
  EXPECT_EQ(cutRecordText("\xe2\x82\xac", 1).size(), 3u);
}

}  // namespace
}  // namespace tavix::daemon
