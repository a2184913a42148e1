/*
 * Converts between Go-style duration text and signed 64-bit nanoseconds. Parsing adds up an
 * unsigned magnitude, one number and unit at a time, and applies the sign only at the end.
 * Formatting also works on the unsigned magnitude, but writes its characters last to first and
 * reverses them once on return, so the helpers that append digits must emit the lowest digit
 * first. Nothing is kept between calls.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/quote.h"
#include "base/strings.h"

namespace tavix {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

std::optional<std::uint64_t> UnitNanos(std::string_view unit, DurationSyntax syntax) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60ULL * 1000000000;
  if (unit == "h") return 3600ULL * 1000000000;
  if (unit == "d" && syntax == DurationSyntax::WithDays) return 86400ULL * 1000000000;
  return std::nullopt;
}

// Appends (to the reversed text) the fraction of v / 10^prec as ".ddd", trailing
// zeros and a bare point left out; returns the integer part.
std::uint64_t FormatFraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    // Once a non-zero digit is seen, later zeros count: v = 1050 with prec 3 skips the last 0,
    // appends "50.", which reads ".05" after reversal, and returns 1.
    print = print || digit != '0';
    if (print) rev += digit;
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FormatInt(std::string& rev, std::uint64_t v) {
  // The body runs at least once, so zero still gives "0", as "2h0m0s" needs.
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text, DurationSyntax syntax) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(NewError("time: invalid duration " + QuoteBytes(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too, while "00" goes on and fails for its
  // missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsASCIIDigit(s[0]))) return invalid();

    // The integer part; more digits than fit is an invalid duration.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsASCIIDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 + 9 stays far below the 64-bit unsigned limit and the
      // next check sees a true value.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction; digits beyond 63 bits of precision are read and ignored.
    std::uint64_t f = 0;
    // Ten to the number of fraction digits kept. For "1.5h", v = 1, f = 5 and scale = 10, so the
    // fraction adds 5 * (3.6e12 / 10) = 1.8e12 ns to 3.6e12.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsASCIIDigit(s[j]); ++j) {
        // Surplus digits must still be consumed, or they would be taken for the start of the next
        // number instead of leading up to the unit.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // ".s" or "-.s"

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsASCIIDigit(s[u])) ++u;
    if (u == 0) return Fail(NewError("time: missing unit in duration " + QuoteBytes(orig)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::optional<std::uint64_t> unit = UnitNanos(unitText, syntax);
    if (!unit) {
      return Fail(NewError("time: unknown unit " + QuoteBytes(unitText) + " in duration " +
                           QuoteBytes(orig)));
    }
    // Dividing the limit avoids a product that could wrap before it is compared.
    if (v > kMaxMagnitude / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // A double keeps the fraction exact to the nanosecond even for days: f * unit /
      // scale stays below 8.64e13.
      v +=
          static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Unsigned negation also handles a magnitude of 2^63, which has no positive signed counterpart.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negating as unsigned keeps the smallest int64 well defined, since its magnitude does not fit
  // the signed type.
  if (neg) u = 0 - u;

  std::string rev;  // built from the end, then reversed
  if (u < 1000000000) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The final reversal works on bytes, so the two UTF-8 bytes go in swapped.
      rev += "\xb5\xc2";  // µ (U+00B5), reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFraction(rev, u, prec);
    FormatInt(rev, u);
  } else {
    rev += 's';
    // 90000000000 ns leaves 90 whole seconds here: 90 % 60 writes 30, then 90 / 60 leaves 1
    // minute, giving "1m30s".
    u = FormatFraction(rev, u, 9);
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FormatInt(rev, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        rev += 'h';
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace tavix
