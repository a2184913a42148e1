/*
 * Holds the boolean and integer parsers to Go's accepted spellings and error texts: good input is
 * compared by value, bad input by the whole message, which carries the quoted input and the
 * reason.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace tavix {
namespace {

TEST(StrconvTest, ParseBoolTakesGoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Case is not folded freely: tRUE fails although TRUE, True and true pass. Surrounding space is
  // not trimmed either.
  for (const char* bad : {"yes", "tRUE", "", " true"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "strconv.ParseBool: parsing " + std::string(Quote(bad)) +
                                       ": invalid syntax");
  }
}

TEST(StrconvTest, AtoiTakesSignedDecimals) {
  EXPECT_EQ(*Atoi("42"), 42);
  EXPECT_EQ(*Atoi("+7"), 7);
  EXPECT_EQ(*Atoi("-1"), -1);
  struct Case {
    const char* text;
    const char* reason;
  };
  // Twenty nines are well-formed digits but exceed a 64-bit integer, hence the other reason. A
  // lone or doubled sign, a space and a hex prefix are syntax errors.
  for (Case c : {Case{"", "invalid syntax"}, Case{"+", "invalid syntax"}, Case{"-", "invalid syntax"},
                 Case{"+-1", "invalid syntax"}, Case{"++1", "invalid syntax"}, Case{" 1", "invalid syntax"},
                 Case{"1 ", "invalid syntax"}, Case{"0x10", "invalid syntax"}, Case{"many", "invalid syntax"},
                 Case{"99999999999999999999", "value out of range"}}) {
    auto r = Atoi(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(),
              "strconv.Atoi: parsing " + Quote(c.text) + ": " + c.reason);
  }
}

}  // namespace
}  // namespace tavix
