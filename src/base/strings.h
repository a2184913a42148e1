// Text helpers with the semantics of Go's strings and unicode/utf8 packages, so that
// trimming, splitting and case mapping behave the same on every input, invalid UTF-8
// and non-ASCII white space included.
//
// Every function that returns text returns a std::string (never a view into the
// argument), so a result can be kept after a temporary argument is gone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

// The rune that stands for an invalid byte (U+FFFD).
inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded UTF-8 sequence: the rune and the bytes it took. An invalid or truncated
// sequence, a surrogate or an over-long form gives {kRuneError, 1}; empty input
// gives {kRuneError, 0}.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
DecodedRune DecodeRuneInString(std::string_view s);
// The same for the last rune of `s`.
DecodedRune DecodeLastRuneInString(std::string_view s);
// Appends the UTF-8 form of `r`; a value that is no valid rune appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the other Unicode
// white space (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// "0" to "9" only: the digits of the numbers that JSON, versions and status codes write
// (IsDigit of base/rune_class.h is Unicode's wider class).
inline bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing white space (IsSpace) removed.
std::string TrimSpace(std::string_view s);

// Unicode simple case mapping of every rune; invalid bytes become U+FFFD, as Go's
// strings.Map writes them.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equal under Unicode simple case folding ("Go" equals "GO", "ß" equals "ẞ", "K" equals
// the Kelvin sign, but "İ" does not equal "i").
bool EqualFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view substr);

// `s` without the prefix / suffix when it has it, else `s` unchanged.
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimSuffix(std::string_view s, std::string_view suffix);

// Removes leading and/or trailing runes that occur in `cutset` (a set of runes, not a
// prefix). An invalid byte in `cutset` stands for every invalid byte and U+FFFD.
std::string Trim(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimRight(std::string_view s, std::string_view cutset);

// Go's strings.Split: the pieces between the separators. "" gives [""]; an empty
// separator splits after each UTF-8 sequence (an invalid byte is a piece of its own),
// so Split("", "") is empty.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n pieces, the last holding the unsplit rest; n == 0 gives none, n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

// The pieces between runs of white space (IsSpace); none for blank text.
std::vector<std::string> Fields(std::string_view s);

// The elements of any range of strings or string views, `sep` between them.
template <class Range>
std::string JoinStrings(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(p));
  }
  return out;
}

// Every non-overlapping `old` replaced by `replacement`, left to right. An empty `old`
// inserts the replacement at the start and after every UTF-8 sequence.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view replacement);

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// Each run of invalid bytes replaced by `replacement` (one replacement per run).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);
// The number of runes; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);
// At most `maxBytes` bytes of `s`, cut before a rune rather than inside one, with
// "…" added when anything was cut.
std::string TruncateUTF8(std::string_view s, std::size_t maxBytes);

// Standard base64 (RFC 4648, with padding) of `data`.
std::string Base64Encode(std::string_view data);

}  // namespace tavix
