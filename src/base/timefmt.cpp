/*
 * Converts between time points and RFC 3339 text. Both formatters go through FormatUTC and differ
 * only in whether the fraction is written. Parsing runs a short-lived RFC3339Parser over the text:
 * Number and Literal eat fields off the front of rest_ and leave a message in err_ when one does
 * not match, while Parse checks ranges as it goes. The fields are then joined into seconds since
 * the epoch, shifted to UTC and checked against what SysTime can hold.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace tavix {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Date and time of day in UTC plus the nanoseconds of the second.
std::string FormatUTC(SysTime t, bool withFraction) {
  auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  // floor rounds toward the past, so times before 1970 keep a non-negative time of day: one
  // nanosecond before the epoch becomes 1969-12-31 and 23:59:59.999999999.
  auto day = std::chrono::floor<std::chrono::days>(ns);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<nanoseconds> tod{ns - day};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto frac = tod.subseconds().count();
  if (withFraction && frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", cut to "005". A
    // non-zero fraction leaves at least one digit.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// Reads the fields one layout element at a time so a failure can name the element,
// as Go's parser does.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<SysTime> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first mismatch, so err_ describes exactly the element that failed.
    if (!Number(4, "2006", year) || !Literal("-") || !Number(2, "01", month)) return Fail(err_);
    if (month < 1 || month > 12) return RangeError("month");
    if (!Literal("-") || !Number(2, "02", day)) return Fail(err_);
    if (day < 1 || day > 31) return RangeError("day");
    if (!Literal("T") || !Number(2, "15", hour)) return Fail(err_);
    if (hour > 23) return RangeError("hour");
    if (!Literal(":") || !Number(2, "04", minute)) return Fail(err_);
    if (minute > 59) return RangeError("minute");
    if (!Literal(":") || !Number(2, "05", second)) return Fail(err_);
    if (second > 59) return RangeError("second");

    std::int64_t nanos = 0;
    // A "." with no digit after it is not taken here; the zone check below then rejects it.
    if (rest_.size() >= 2 && rest_[0] == '.' && IsASCIIDigit(rest_[1])) {
      std::size_t n = 1;
      while (n < rest_.size() && IsASCIIDigit(rest_[n])) ++n;
      if (n - 1 > 9) {
        return Fail(Errorf("parsing time {}: fractional second has more than nine digits",
                           QuoteBytes(text_)));
      }
      // Missing digits count as zeros, scaling the fraction to nanoseconds: ".25" becomes
      // 250000000.
      for (std::size_t i = 1; i < 10; ++i) nanos = nanos * 10 + (i < n ? rest_[i] - '0' : 0);
      rest_.remove_prefix(n);
    }

    std::int64_t offset = 0;  // seconds east of UTC
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      // The size test comes first so that the indexing after it stays within rest_.
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
          !AllDigits(rest_.substr(1, 2)) || !AllDigits(rest_.substr(4, 2))) {
        return Fail(CannotParse(rest_, "Z07:00"));
      }
      int oh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      int om = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (oh > 23) return RangeError("time zone offset hour");
      if (om > 59) return RangeError("time zone offset minute");
      // "+05:30" gives 19800. The offset is subtracted below, since local time east of UTC is
      // ahead of it.
      offset = (oh * 60 + om) * 60;
      if (rest_[0] == '-') offset = -offset;
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) {
      return Fail(Errorf("parsing time {}: extra text: {}", QuoteBytes(text_), QuoteBytes(rest_)));
    }

    std::chrono::year_month_day ymd{std::chrono::year(year),
                                    std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // The earlier check only allows 1 to 31; this one knows the month's length and leap years, so
    // it refuses 31 April.
    if (!ymd.ok()) return RangeError("day");
    std::int64_t secs =
        std::int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 + hour * 3600 +
        minute * 60 + second - offset;
    // SysTime counts nanoseconds in 64 bits; refuse what would wrap around.
    constexpr std::int64_t kMaxSecs =
        std::chrono::duration_cast<seconds>(SysTime::duration::max()).count() - 1;
    // kMaxSecs is one second short of the limit, which leaves room for the nanoseconds added
    // below.
    if (secs > kMaxSecs || secs < -kMaxSecs) {
      return Fail(Errorf("parsing time {}: time out of range", QuoteBytes(text_)));
    }
    return SysTime(
        std::chrono::duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos)));
  }

 private:
  static bool AllDigits(std::string_view s) {
    for (char c : s) {
      if (!IsASCIIDigit(c)) return false;
    }
    return true;
  }

  Error CannotParse(std::string_view value, std::string_view element) const {
    return Errorf("parsing time {} as {}: cannot parse {} as {}", QuoteBytes(text_),
                  QuoteBytes(kLayout), QuoteBytes(value), QuoteBytes(element));
  }
  tl::unexpected<Error> RangeError(std::string_view what) const {
    return Fail(Errorf("parsing time {}: {} out of range", QuoteBytes(text_), what));
  }

  // Takes exactly `width` digits. On failure rest_ and `out` stay as they were, and the message
  // quotes all the text still unread.
  bool Number(std::size_t width, std::string_view element, int& out) {
    if (rest_.size() < width || !AllDigits(rest_.substr(0, width))) {
      err_ = CannotParse(rest_, element);
      return false;
    }
    out = 0;
    for (std::size_t i = 0; i < width; ++i) out = out * 10 + (rest_[i] - '0');
    rest_.remove_prefix(width);
    return true;
  }

  bool Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) {
      err_ = CannotParse(rest_, lit);
      return false;
    }
    rest_.remove_prefix(lit.size());
    return true;
  }

  std::string_view text_;
  // The part of text_ not yet consumed; text_ itself stays whole for the error messages.
  std::string_view rest_;
  Error err_;
};

}  // namespace

std::string FormatRFC3339Nano(SysTime t) { return FormatUTC(t, true); }
std::string FormatRFC3339(SysTime t) { return FormatUTC(t, false); }

Result<SysTime> ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

}  // namespace tavix
