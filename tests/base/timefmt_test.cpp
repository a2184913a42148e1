/*
 * Checks RFC 3339 formatting and parsing against Go's results. Formatting starts from nanosecond
 * counts around the epoch; parsing is checked by writing the parsed time back in UTC, so those
 * cases rely on the formatter too. Refused input must give the exact error text.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace tavix {
namespace {

// The cast fits the count to the clock's own tick; the cases with single nanoseconds need a tick
// that fine.
SysTime FromNanos(std::int64_t ns) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

TEST(FormatRFC3339Test, TrimsTheFractionLikeGo) {
  struct Case {
    std::int64_t ns;
    std::string_view nano, whole;
  };
  // Only trailing zeros of the fraction go: 100 ns keeps its six leading zeros and prints
  // .0000001, and half a second prints .5. A zero fraction takes its point with it. The whole form
  // drops the fraction without rounding.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {123456789, "1970-01-01T00:00:00.123456789Z", "1970-01-01T00:00:00Z"},
      {1500000000, "1970-01-01T00:00:01.5Z", "1970-01-01T00:00:01Z"},
      {100, "1970-01-01T00:00:00.0000001Z", "1970-01-01T00:00:00Z"},
      // Before the epoch the second is floored, not truncated toward zero.
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {1700000000123000000, "2023-11-14T22:13:20.123Z", "2023-11-14T22:13:20Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(FromNanos(c.ns)), c.nano);
    EXPECT_EQ(FormatRFC3339(FromNanos(c.ns)), c.whole);
  }
}

TEST(ParseRFC3339Test, AcceptsFractionsAndOffsets) {
  struct Case {
    std::string_view in, utc;
  };
  // The offset is subtracted to reach UTC. 12:00 at +02:00 is 10:00, and 22:13:20 at -23:59
  // becomes 46:12:20, which is 22:12:20 on the next day. The second case crosses the epoch the
  // same way.
  const Case cases[] = {
      {"2024-02-29T12:00:00.5+02:00", "2024-02-29T10:00:00.5Z"},
      {"1969-12-31T23:59:59.999999999-00:30", "1970-01-01T00:29:59.999999999Z"},
      {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {"2023-11-14T22:13:20.1Z", "2023-11-14T22:13:20.1Z"},
      {"2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20.000000001Z"},
      {"2023-11-14T22:13:20.120-23:59", "2023-11-15T22:12:20.12Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.utc) << c.in;
  }
}

TEST(ParseRFC3339Test, RejectsWithGoMessages) {
  struct Case {
    std::string_view in, err;
  };
  // A field with a bad value is named alone, as for 29 February in a year that is not a leap year.
  // A text that breaks the layout is reported with the layout, the unread rest and the layout
  // element that failed: in "2024-1-01" the month needs two digits, so the rest starts at "1-01"
  // and the element is "01". A point without digits is not taken as a fraction, so the zone
  // element fails on it.
  const Case cases[] = {
      {"2023-02-29T12:00:00Z", R"(parsing time "2023-02-29T12:00:00Z": day out of range)"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00z",
       R"(parsing time "2024-01-01T00:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-01-01T00:00:00+0200",
       R"(parsing time "2024-01-01T00:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-01-01T00:00:00.Z",
       R"(parsing time "2024-01-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-01T00:00:00Z" as "01")"},
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2024-01-01T00:00:00Zjunk",
       R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-01-01T00:00:00.1234567891Z",
       R"(parsing time "2024-01-01T00:00:00.1234567891Z": fractional second has more than nine digits)"},
      // SysTime holds about 1678 to 2262; a wrapped-around time would be silently wrong.
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Stops here on a wrongly accepted text, as there would be no error to read below.
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace tavix
