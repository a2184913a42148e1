/*
 * Checks ParseDuration and FormatDuration against tables of texts and nanosecond counts. Parsing
 * is covered for the default syntax, for the full error texts and for the WithDays syntax, which
 * adds the unit d. Formatting is checked against fixed texts and then fed back into the parser.
 * The tables include both ends of the signed 64-bit range.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace tavix {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDurationTest, AcceptsGoSyntax) {
  struct Case {
    std::string_view in;
    std::int64_t ns;
  };
  // For "-1.5h", 1.5 times 3600 s is 5400 s, negated to -5400000000000 ns. The magnitude of kMin
  // is one more than kMax, so 9223372036854775808ns is accepted here with a minus sign and refused
  // without one in the error table.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1.5s", 1500000000},
      {"-1.5h", -5400000000000},
      {"1h30m", 5400000000000},
      {"1h1h", 7200000000000},  // a unit may repeat
      {"300ms", 300000000},
      {"1\u00b5s", 1000},  // micro sign
      {"1\u03bcs", 1000},  // Greek mu
      {"1us", 1000},
      {"1ns", 1},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"0.1ns", 0},
      {"1.0000000000000000000001s", 1000000000},  // excess fraction digits are ignored
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    // The message is built only when the assertion fails, so error() is read only when there is
    // one.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

TEST(ParseDurationTest, ReportsGoErrors) {
  struct Case {
    std::string_view in, err;
  };
  // The reported unit runs up to the next digit or dot, so "1h-1m" names "h-". In "1.s2" the part
  // "1.s" is complete and the 2 lacks a unit. 2562047h fits once, but its sum with itself does
  // not.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3m4", R"(time: missing unit in duration "3m4")"},
      {"1.s2", R"(time: missing unit in duration "1.s2")"},
      {"1y", R"(time: unknown unit "y" in duration "1y")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h2562047h", R"(time: invalid duration "2562047h2562047h")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

TEST(ParseDurationTest, DaysOnlyWithDaySyntax) {
  EXPECT_EQ(*ParseDuration("2d", DurationSyntax::WithDays), 48h);
  EXPECT_EQ(*ParseDuration("1.5d", DurationSyntax::WithDays), 36h);
  EXPECT_EQ(*ParseDuration("2d12h", DurationSyntax::WithDays), 60h);
  // The sign covers the whole text, not just the first term.
  EXPECT_EQ(*ParseDuration("-1d1s", DurationSyntax::WithDays), -(24h + 1s));
  EXPECT_EQ(*ParseDuration("30m", DurationSyntax::WithDays), 30min);
  auto bare = ParseDuration("90", DurationSyntax::WithDays);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Message(), R"(time: missing unit in duration "90")");
  // 106752 days are 9223372800 s, just above the limit of about 9223372036.85 s.
  auto big = ParseDuration("106752d", DurationSyntax::WithDays);  // > 292 years
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), R"(time: invalid duration "106752d")");
}

TEST(FormatDurationTest, MatchesGoString) {
  struct Case {
    std::int64_t ns;
    std::string_view out;
  };
  // Below one second a single unit is used, and 999999999 is not rounded up to 1s. From one minute
  // on, smaller units stay even when zero, as in "2h0m0s". kMin has no positive counterpart in 64
  // bits, so plain negation would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {7200000000000, "2h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-7200000000000, "-2h0m0s"},
      {-1, "-1ns"},
      {kMin, "-2562047h47m16.854775808s"},
      {kMax, "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.out) << c.ns;
}

TEST(FormatDurationTest, RoundTripsThroughParse) {
  for (Duration d :
       {Duration(1), Duration(1500), Duration(90s), Duration(-2h), Duration(3723000000001)}) {
    // 1500 ns is written with the micro sign, so the parser has to accept that spelling too.
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
  }
}

}  // namespace
}  // namespace tavix
