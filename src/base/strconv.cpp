/*
 * Turns text into booleans and 64-bit integers, with every failure worded by NumError. ParseBool
 * looks the text up in two fixed lists, case included, so "tRUE" fails. Atoi settles the sign
 * itself and leaves digits and range to std::from_chars. Errors quote the text as it was given, a
 * leading plus included.
 */
#include "base/strconv.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/quote.h"

namespace tavix {

Error NumError(std::string_view func, std::string_view text, std::string_view reason) {
  std::string msg(func);
  msg += ": parsing ";
  msg += Quote(text);
  msg += ": ";
  msg += reason;
  return NewError(std::move(msg));
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Fail(NumError("strconv.ParseBool", text, "invalid syntax"));
}

Result<std::int64_t> Atoi(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes only "-"
  // After one sign only digits may follow.
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && text[0] == '+') ||
      (digits[0] == '-' && digits.size() == 1)) {
    return Fail(NumError("strconv.Atoi", text, "invalid syntax"));
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return Fail(NumError("strconv.Atoi", text, "value out of range"));
  // from_chars stops quietly at the first character that is no digit: "12x" gives 12 with `end`
  // before the x, so success also requires that the whole text was used.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(NumError("strconv.Atoi", text, "invalid syntax"));
  }
  return n;
}

}  // namespace tavix
