#include "base/quote.h"

#include <utf8proc.h>

#include "base/strings.h"

namespace tavix {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// A backslash, the escape letter, then `digits` lower-case hex digits of v.
void AppendEscape(std::string& out, char letter, char32_t v, int digits) {
  out.push_back('\\');
  out.push_back(letter);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // utf8proc numbers the categories so that letters, marks, numbers, punctuation and
  // symbols (Lu through So) form one range; separators, controls, format, surrogate,
  // private-use and unassigned code points lie outside it.
  utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRuneInString(s);
    if (d.rune == kRuneError && d.width == 1) {
      AppendEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, d.width);
    s.remove_prefix(d.width);
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(bytes);
      continue;
    }
    if (r >= '\a' && r <= '\r') {
      // \a \b \t \n \v \f \r are the consecutive bytes 7 to 13.
      out.push_back('\\');
      out.push_back("abtnvfr"[r - '\a']);
      continue;
    }
    if (r < 0x20 || r == 0x7F) {
      AppendEscape(out, 'x', r, 2);
    } else if (r < 0x10000) {
      AppendEscape(out, 'u', r, 4);
    } else {
      AppendEscape(out, 'U', r, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteBytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      AppendEscape(out, 'x', c, 2);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace tavix
