// Raw JSON texts: the member and element texts a parse would pick, kept byte for byte,
// and Go's indenting of a raw value.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_raw.h"

namespace tavix {
namespace {

TEST(JSONMemberTextTest, PicksWhatTheParseKeepsAndKeepsItsBytes) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"b": {"z":1.50, "a":[1e3, -0]} ,"a":2})", "b", R"({"z":1.50, "a":[1e3, -0]})"},
      {R"( {"s":"x\"}{[","n":null} )", "n", "null"},
      {R"({"s":"x\"}{[","n":null})", "s", R"("x\"}{[")"},
      // A repeated key: the parse keeps the last.
      {R"({"k":1,"k":2})", "k", "2"},
      // No exact key: the folded one that sorts first.
      {R"({"kEY":1,"Key":2})", "key", "2"},
      {R"({"Key":2,"key":3})", "key", "3"},
      // An escaped key is compared decoded.
      {R"({"\u006bey":"esc"})", "key", R"("esc")"},
      {R"({"a":1})", "b", std::nullopt},
      {R"([{"a":1}])", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = JSONMemberText(c.text, c.key);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.text;
    }
    // The same member as the parse's lookup finds.
    Result<Json> parsed = ParseJSON(c.text);
    if (got && parsed) {
      const Json* viaParse = FindKey(*parsed, c.key);
      ASSERT_NE(viaParse, nullptr) << c.text;
      EXPECT_EQ(*viaParse, *ParseJSON(*got)) << c.text;
    }
  }
}

TEST(JSONElementTextsTest, EachElementAsWritten) {
  std::optional<std::vector<std::string_view>> got = JSONElementTexts(R"( [ {"a":"],"} , 1.0e2,"x" ,[] ] )");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string_view>{R"({"a":"],"})", "1.0e2", R"("x")", "[]"}));
  EXPECT_EQ(JSONElementTexts("[]")->size(), 0u);
  EXPECT_FALSE(JSONElementTexts(R"({"a":1})"));
}

TEST(IndentJSONTextTest, GoLayoutWithTheNumbersAndOrderAsWritten) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"z":1.50,"a":[1e3, -0, 10000000000000000000000],"e":{},"l":[]})",
       "{\n  \"z\": 1.50,\n  \"a\": [\n    1e3,\n    -0,\n    10000000000000000000000\n  ],\n  \"e\": {},\n  \"l\": []\n}"},
      {"  {\"s\" : \"<a&b>\\u00e9\\\" \xe2\x80\xa8\"}  ",
       "{\n  \"s\": \"\\u003ca\\u0026b\\u003e\\u00e9\\\" \\u2028\"\n}"},
      {"[]", "[]"},
      {"\"x\"", "\"x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(IndentJSONText(c.text, "  "), c.want) << c.text;
  // Where a parse changes nothing, the layout is the one of MarshalGo's indenting.
  const std::string canonical = R"({"a":{"b":[1,"two",{"c":null}],"d":true},"e":[]})";
  EXPECT_EQ(IndentJSONText(canonical, "  "), MarshalGo(OrderedJson::parse(canonical), MarshalOptions{"  "}));
}

}  // namespace
}  // namespace tavix
