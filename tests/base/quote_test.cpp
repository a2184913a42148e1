#include "base/quote.h"

#include <string_view>

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // White space other than the ASCII space and format characters are escaped.
      {"\u00a0\u2028\u200b\u3000", R"("\u00a0\u2028\u200b\u3000")"},
      {" ", R"(" ")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is three bad bytes
      {"😀", "\"😀\""},
      {"é日本", "\"é日本\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      {"\u0301", "\"\u0301\""},  // combining marks are printable
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\ue000", R"("\ue000")"},  // private use
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(QuoteBytesTest, EscapesEveryNonASCIIByte) {
  EXPECT_EQ(QuoteBytes("1µs"), R"("1\xc2\xb5s")");
  EXPECT_EQ(QuoteBytes("a\"\\\x01\x7f"), "\"a\\\"\\\\\\x01\x7f\"");
}

}  // namespace
}  // namespace tavix
