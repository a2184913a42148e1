/*
 * Pins down a JSON layer that follows Go's rules for writing values, parsing text, finding keys
 * and reading fields into C++ variables. The writing tests compare exact bytes, because both
 * layout and escaping matter. The parsing tests compare against hand-built values or check the
 * error text. The field tests share a fixture object and look at both the returned error and the
 * target variable, since a failed read has to leave the variable as it was.
 */
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::string_literals;

// On bad text this records a failure and returns null rather than ending the test, so the caller
// goes on with a null value. The error is touched only on failure, because gtest evaluates the
// streamed part of an assertion only then.
Json MustParse(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v.value_or(Json());
}

TEST(MarshalGoTest, CompactAndIndentedLikeGo) {
  // The keys arrive as b, a and z, y but leave sorted, at both levels. Empty containers stay on
  // one line as [] and {} even when indenting.
  Json v = MustParse(R"({"b":[1,2,{"x":{}}],"a":{"z":[],"y":"s"},"c":null,"d":true,"e":1.5})");
  EXPECT_EQ(MarshalGo(v), R"({"a":{"y":"s","z":[]},"b":[1,2,{"x":{}}],"c":null,"d":true,"e":1.5})");
  EXPECT_EQ(MarshalGo(v, {.indent = "  "}),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": \"s\",\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2,\n"
            "    {\n"
            "      \"x\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"c\": null,\n"
            "  \"d\": true,\n"
            "  \"e\": 1.5\n"
            "}");
  EXPECT_EQ(MarshalGo(Json::array(), {.indent = "\t"}), "[]");
  EXPECT_EQ(MarshalGo(Json("x"), {.indent = "\t"}), "\"x\"");
}

TEST(MarshalGoTest, OrderedJsonKeepsInsertionOrderAndKeysSortByBytes) {
  OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = OrderedJson::object();
  o["alpha"]["y"] = 1;
  o["alpha"]["b"] = 2;
  EXPECT_EQ(MarshalGo(o), R"({"zeta":1,"alpha":{"y":1,"b":2}})");
  // Byte order puts B (0x42) before a (0x61) and b (0x62), and the two-byte letter last, since it
  // starts with 0xc3.
  Json sorted = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}};
  EXPECT_EQ(MarshalGo(sorted), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(MarshalGoTest, EscapesStringsLikeGo) {
  // DEL stays raw; each invalid byte becomes one \ufffd; \b and \f use \u00XX.
  Json s = "<a href=\"x\">&</a>\u2028\u2029\x00\x1f\x7f\xff\xe2\x82\xc3\xa9\t\b\f\\\n\r"s;
  // The s suffix on the input literal keeps its NUL byte and what follows it. The bytes ff, e2 and
  // 82 give three replacements: e2 82 begins a three-byte sequence that c3 cuts short, and both of
  // its bytes are replaced separately.
  EXPECT_EQ(
      MarshalGo(s),
      "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029\\u0000\\u001f\x7f"
      "\\ufffd\\ufffd\\ufffd\xc3\xa9\\t\\b\\f\\\\\\n\\r\"");
  // U+2028 stays escaped with HTML escaping off; only <, > and & are then written raw.
  EXPECT_EQ(MarshalGo(Json("<>&\u2028"), {.escapeHTML = false}), "\"<>&\\u2028\"");
  // Keys take the same escaping.
  EXPECT_EQ(MarshalGo(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// Long plain runs are looked at many bytes at a time: a character to escape is found
// wherever it falls in such a run, and what follows it is kept.
TEST(MarshalGoTest, EscapesAtEveryPlaceOfALongString) {
  struct Case {
    std::string raw, html, plain;  // the text, and how it is written with and without HTML escaping
  };
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {" ", " ", " "},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
  };
  for (const Case& c : cases) {
    // The padding is 40 bytes in total, so the character moves through each offset from the very
    // start (before = 0) to the very end (before = 40, empty tail). A scan that works in blocks
    // meets it at every place within a block and in the leftover bytes.
    for (std::size_t before = 0; before <= 40; ++before) {
      const std::string head(before, 'a'), tail(40 - before, 'z');
      const Json s = head + c.raw + tail;
      EXPECT_EQ(MarshalGo(s), "\"" + head + c.html + tail + "\"") << before << " " << c.html;
      EXPECT_EQ(MarshalGo(s, {.escapeHTML = false}), "\"" + head + c.plain + tail + "\"")
          << before << " " << c.plain;
    }
  }
}

TEST(MarshalGoTest, NumbersLikeGo) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Plain decimals run from 1e-6 up to, but not including, 1e21: 1e20 is spelled out with all its
  // zeros and 1e21 is not. A one-digit negative exponent has no leading zero, so it is 1e-7 and
  // not 1e-07.
  const Case cases[] = {
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789, "123456789"},
      {0.1, "0.1"},
      {-2.5e-10, "-2.5e-10"},
      {1.5e300, "1.5e+300"},
      {3, "3"},
      {5e-324, "5e-324"},
      {-0.0, "-0"},
      {1e-100, "1e-100"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalGo(Json(c.in)), c.out) << c.in;
  // The 64-bit extremes must not pass through double, which would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(MarshalGo(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(MarshalGo(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // Go cannot encode these; we write null rather than invalid JSON.
  EXPECT_EQ(MarshalGo(Json{std::nan(""), INFINITY}), "[null,null]");
  // Binary values become base64 strings: 1, 2, 3 fill the group AQID, and the lone 4 gives BA with
  // two padding signs.
  EXPECT_EQ(MarshalGo(Json::binary({1, 2, 3, 4})), R"("AQIDBA==")");
}

TEST(ParseJSONTest, WholeTextMustBeOneValue) {
  EXPECT_EQ(MustParse(" {\"a\": [1, 2.5, \"x\"]} \n"), (Json{{"a", {1, 2.5, "x"}}}));
  // The object takes columns 1 to 7 and the space column 8, so the stray x is reported at column
  // 9.
  auto trailing = ParseJSON(R"({"a":1} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_THAT(trailing.error().Message(),
              StartsWith("invalid JSON: parse error at line 1, column 9"));
  EXPECT_THAT(trailing.error().Message(), HasSubstr("expected end of input"));
  auto empty = ParseJSON("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().Message(), StartsWith("invalid JSON: "));
  EXPECT_THAT(empty.error().Message(), HasSubstr("unexpected end of input"));
  // The JSON library starts its messages with a bracketed exception id, which must not reach the
  // caller.
  EXPECT_THAT(empty.error().Message(), Not(HasSubstr("[json.exception")));
}

TEST(ParseJSONTest, DuplicateKeysAndInvalidUTF8AsGoReadsThem) {
  EXPECT_EQ(MustParse(R"({"a":1,"a":2})"), (Json{{"a", 2}}));
  // Inside a string the bytes ff, e2 and 82 are each replaced by U+FFFD. The input literal is
  // split before b because the hex escape would otherwise take b as another digit. Outside a
  // string, as in the next check, such a byte is a syntax error.
  EXPECT_EQ(MustParse("[\"a\xff\xe2\x82" "b\"]"), Json({"a\ufffd\ufffd\ufffd" "b"}));
  EXPECT_FALSE(ParseJSON("[1,\xff]").has_value());
}

TEST(ParseJSONTest, RefusesNestingBeyondGoLimit) {
  // The brackets balance in both texts, so depth alone decides: 10000 levels pass and 10001 are
  // refused.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJSON(ok).has_value());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto v = ParseJSON(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "invalid JSON: exceeded max depth");
  EXPECT_FALSE(DecodeFirstJSON(deep).has_value());
}

TEST(DecodeFirstJSONTest, ReadsOnlyTheFirstValue) {
  // Reading stops where the first value is complete, so the rest need not be JSON. ParseJSON would
  // refuse the same text for its trailing input.
  auto v = DecodeFirstJSON(" {\"a\":1}\n{\"b\":2} trailing junk");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, (Json{{"a", 1}}));
  EXPECT_EQ(*DecodeFirstJSON("[1] ]"), Json({1}));
  EXPECT_EQ(*DecodeFirstJSON("\"s\"x"), Json("s"));
  // A first value that is cut short is still an error, even though anything may follow a complete
  // one.
  auto bad = DecodeFirstJSON("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("invalid JSON: "));
}

TEST(FindKeyTest, ExactThenCaseInsensitive) {
  // In byte order the keys are Name, USER_ID, name. NAME has no exact match, so the first that
  // folds equal is Name, with 1.
  Json o = {{"Name", 1}, {"name", 2}, {"USER_ID", 3}};
  ASSERT_NE(FindKey(o, "name"), nullptr);
  EXPECT_EQ(*FindKey(o, "name"), 2);  // the exact key wins over an earlier fold match
  EXPECT_EQ(*FindKey(o, "NAME"), 1);  // the first key in order that folds equal
  EXPECT_EQ(*FindKey(o, "user_id"), 3);
  EXPECT_EQ(FindKey(o, "user"), nullptr);
  // A value that is not an object gives the same null pointer as a missing key.
  EXPECT_EQ(FindKey(Json::array({1}), "name"), nullptr);
}

// Gives each test its own parse of one object that holds both readable values and misfits: big is
// too large for a uint8, frac is no integer, and mixed has a number among its strings.
class ReadFieldTest : public ::testing::Test {
 protected:
  Json obj = MustParse(R"({
    "Name": "tavix", "on": true, "count": 42, "neg": -3, "big": 300, "frac": 1.5,
    "tags": ["a", null, "c"], "labels": {"k": "v", "n": null}, "nothing": null,
    "mixed": ["a", 1], "raw": {"x": [1]}
  })");
};

TEST_F(ReadFieldTest, ReadsEachSupportedType) {
  std::string name;
  bool on = false;
  int count = 0;
  std::int64_t neg = 0;
  double frac = 0, whole = 0;
  // The list and the map start non-empty to tell replacing from merging: the list loses old, while
  // the map keeps its entry and gains k and n.
  std::vector<std::string> tags = {"old"};
  std::map<std::string, std::string> labels = {{"keep", "me"}};
  Json raw;
  // The returned Error converts to true when something went wrong, so EXPECT_FALSE here means that
  // the read succeeded.
  EXPECT_FALSE(ReadField(obj, "name", name));  // case-insensitive fallback
  EXPECT_FALSE(ReadField(obj, "on", on));
  EXPECT_FALSE(ReadField(obj, "count", count));
  EXPECT_FALSE(ReadField(obj, "neg", neg));
  EXPECT_FALSE(ReadField(obj, "frac", frac));
  EXPECT_FALSE(ReadField(obj, "count", whole));
  EXPECT_FALSE(ReadField(obj, "tags", tags));
  EXPECT_FALSE(ReadField(obj, "labels", labels));
  EXPECT_FALSE(ReadField(obj, "raw", raw));
  EXPECT_EQ(name, "tavix");
  EXPECT_TRUE(on);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(neg, -3);
  EXPECT_EQ(frac, 1.5);
  EXPECT_EQ(whole, 42.0);
  EXPECT_THAT(tags, ElementsAre("a", "", "c"));  // a list replaces, null reads as ""
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"keep", "me"}, {"k", "v"}, {"n", ""}}));
  EXPECT_EQ(raw, (Json{{"x", {1}}}));
}

TEST_F(ReadFieldTest, MissingOrNullLeavesTheValue) {
  std::string s = "default";
  int n = 7;
  EXPECT_FALSE(ReadField(obj, "absent", s));
  EXPECT_FALSE(ReadField(obj, "nothing", s));
  EXPECT_FALSE(ReadField(obj, "nothing", n));
  // A null in place of the object counts as one without fields. An array in its place is an error,
  // as the last case of the next test shows.
  EXPECT_FALSE(ReadField(Json(), "absent", n));
  EXPECT_EQ(s, "default");
  EXPECT_EQ(n, 7);
}

TEST_F(ReadFieldTest, TypeMismatchIsAnErrorAndLeavesTheValue) {
  std::string s = "keep";
  bool b = false;
  std::uint8_t small = 9;
  int i = 9;
  unsigned u = 9;
  std::vector<std::string> list = {"keep"};
  std::map<std::string, std::string> map;
  struct Case {
    Error err;
    std::string_view text;
  };
  // The reads run while this table is built, so the variables checked after the loop have been
  // through all of them. The type named is the one that failed: mixed is a list but stops at its
  // element 1, hence string, while labels is no list at all, hence []string. The number itself is
  // quoted when the target is numeric, as with 300, which exceeds the 255 of uint8.
  const Case cases[] = {
      {ReadField(obj, "count", s),
       R"(json: cannot unmarshal number into field "count" of type string)"},
      {ReadField(obj, "Name", b),
       R"(json: cannot unmarshal string into field "Name" of type bool)"},
      {ReadField(obj, "big", small),
       R"(json: cannot unmarshal number 300 into field "big" of type uint8)"},
      {ReadField(obj, "frac", i),
       R"(json: cannot unmarshal number 1.5 into field "frac" of type int32)"},
      {ReadField(obj, "neg", u),
       R"(json: cannot unmarshal number -3 into field "neg" of type uint32)"},
      {ReadField(obj, "tags", i),
       R"(json: cannot unmarshal array into field "tags" of type int32)"},
      {ReadField(obj, "mixed", list),
       R"(json: cannot unmarshal number into field "mixed" of type string)"},
      {ReadField(obj, "raw", map),
       R"(json: cannot unmarshal array into field "raw" of type string)"},
      {ReadField(obj, "labels", list),
       R"(json: cannot unmarshal object into field "labels" of type []string)"},
      {ReadField(Json::array(), "x", s), R"(json: cannot read field "x" from array)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
  }
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(small, 9);
  EXPECT_EQ(i, 9);
  EXPECT_EQ(u, 9u);
  // The first element of mixed is a valid string, so an unchanged list shows that a failed read
  // stores no partial result.
  EXPECT_THAT(list, ElementsAre("keep"));
  EXPECT_TRUE(map.empty());
}

TEST(FormatFloatTest, MatchesGoPercentV) {
  struct Case {
    double in;
    std::string_view out;
  };
  // The exponent form begins at 1e6 here, far below the 1e21 of MarshalGo, and has at least two
  // exponent digits: 1e-05. On the small side 0.0001 is still written plainly. NaN and the
  // infinities have texts of their own, where MarshalGo writes null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3.5, "3.5"},
      {0.1, "0.1"},
      {100000, "100000"},
      {999999.9, "999999.9"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {2097152, "2.097152e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-5, "1e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tavix
