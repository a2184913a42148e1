/*
 * Reads settings from environment variables into typed values. The readers share one pattern: a
 * blank variable counts as unset and gives the fallback, while text that cannot be parsed gives an
 * error naming the variable, or for booleans the fallback. Durations take an extra step in which
 * day units are rewritten as hours before the general parser sees the text. Values are not checked
 * against a range, so limits are up to the caller.
 */
#include "daemon/state/settings.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "daemon/state/shell_words.h"

namespace tavix::daemon {

namespace {

// A decimal number directly followed by the day unit.
const re2::RE2& dayUnit() {
  // Compiled once, on first use. Digits must follow a decimal point, so "1.d" does not match and
  // reaches ParseDuration unchanged.
  static const re2::RE2 re(R"((\d*\.\d+|\d+)d)");
  return re;
}


// The number of days as hours, in the shortest decimal form that reads back to the
// same float.
Result<std::string> daysAsHours(std::string_view number) {
  double days = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), days);
  // from_chars reports overflow and underflow with the same code and leaves `days` alone, so the
  // digits before the point decide: none but zeros there means the number was too small.
  if (ec == std::errc::result_out_of_range) {
    // Only numbers of at least one overflow; smaller ones underflow to zero.
    if (TrimLeft(number.substr(0, number.find('.')), "0").empty()) {
      days = 0;
    } else {
      return Fail(NumError("strconv.ParseFloat", number, "value out of range"));
    }
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail(NumError("strconv.ParseFloat", number, "invalid syntax"));
  }
  const double hours = days * 24;
  // A number of days that fits can still overflow when multiplied by 24.
  if (std::isinf(hours)) return std::string("+Inf");
  char buf[400];
  // Fixed notation because duration syntax has no exponent. The buffer holds the extremes: 309
  // digits for the largest double, 326 characters for the smallest.
  auto res = std::to_chars(buf, buf + sizeof buf, hours, std::chars_format::fixed);
  if (res.ec != std::errc())
    return Fail(NumError("strconv.FormatFloat", number, "value out of range"));
  return std::string(buf, res.ptr);
}

}  // namespace

std::string envOrDefault(const Env& env, std::string_view key, std::string_view fallback) {
  std::string v = TrimSpace(env.Get(key));
  if (v.empty()) return std::string(fallback);
  return v;
}

Result<Duration> parseFlexDuration(std::string_view text) {
  std::string rewritten;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  // Each round copies the text before the match, then the converted number. For "1h.5d30m" that is
  // "1h", then "12h" for ".5d", and the rest "30m" is added after the loop: "1h12h30m". A sign is
  // copied as ordinary text, so "-1d" becomes "-24h".
  while (pos < text.size() &&
         dayUnit().Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    // The groups point into `text` itself, so subtracting the pointers gives the offset of the
    // match.
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    rewritten.append(text.substr(pos, start - pos));
    auto hours = daysAsHours(std::string_view(groups[1].data(), groups[1].size()));
    if (!hours) return Fail(hours.error());
    rewritten += *hours;
    rewritten.push_back('h');
    pos = start + groups[0].size();
  }
  rewritten.append(text.substr(pos));
  return ParseDuration(rewritten);
}

Result<Duration> durationFromEnv(const Env& env, std::string_view key, Duration fallback) {
  std::string v = TrimSpace(env.Get(key));
  if (v.empty()) return fallback;
  auto d = parseFlexDuration(v);
  if (!d) {
    std::string context(key);
    context += ": invalid duration ";
    // Quotes the value as the user set it; the wrapped cause may show the rewritten form, "24hx"
    // for "1dx".
    context += Quote(v);
    return Fail(Wrap(d.error(), std::move(context)));
  }
  return d;
}

Result<std::int64_t> intFromEnv(const Env& env, std::string_view key, std::int64_t fallback) {
  std::string v = TrimSpace(env.Get(key));
  // Only a blank value gives the fallback; an explicit "0" is returned as 0.
  if (v.empty()) return fallback;
  auto n = Atoi(v);
  if (!n) {
    std::string context(key);
    context += ": invalid integer ";
    context += Quote(v);
    return Fail(Wrap(n.error(), std::move(context)));
  }
  return n;
}

bool boolFromEnv(const Env& env, std::string_view key, bool fallback) {
  const std::string v = ToLower(TrimSpace(env.Get(key)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  // A misspelt value such as "ture" ends here too, without an error.
  return fallback;
}

Result<std::vector<std::string>> shellArgsFromEnv(const Env& env, std::string_view name) {
  std::string v = env.Get(name);
  if (TrimSpace(v).empty()) return std::vector<std::string>{};
  // The untrimmed value is split, because white space at the end can belong to a word, as in an
  // escaped final space.
  auto words = SplitShellWords(v);
  if (!words) {
    std::string context = "invalid ";
    context += name;
    return Fail(Wrap(words.error(), std::move(context)));
  }
  return words;
}

std::vector<std::string> patternsFromEnv(const Env& env, std::string_view name,
                                         const std::vector<std::string>& defaults) {
  std::string v = TrimSpace(env.Get(name));
  if (v.empty()) return defaults;
  std::vector<std::string> out;
  for (const std::string& piece : Split(v, ",")) {
    std::string p = TrimSpace(piece);
    // " a, b/c ,,d" gives a and d. When every piece is dropped, as for ",", the result is an empty
    // list and not the defaults.
    if (p.empty() || Contains(p, "/") || Contains(p, "\\")) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tavix::daemon
