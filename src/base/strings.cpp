/*
 * Handles text as UTF-8 runes on top of two decoders, one working from the front and one from the
 * back. Trimming, case mapping, splitting and counting all advance by the width a decoder returns,
 * which is at least 1 for non-empty input, so their loops end even on broken text. An invalid byte
 * shows up as kRuneError with width 1, and that pair is what tells it from a genuine U+FFFD. Plain
 * searches for a substring work on bytes and need no decoding.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <cstdint>

namespace tavix {
namespace {

constexpr unsigned char kRuneSelf = 0x80;

// Continuation bytes have the bit form 10xxxxxx.
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Walks `s` rune by rune, calling f(rune, bytes of the sequence).
template <class F>
void ForEachRune(std::string_view s, F&& f) {
  while (!s.empty()) {
    DecodedRune d = DecodeRuneInString(s);
    f(d.rune, s.substr(0, d.width));
    s.remove_prefix(d.width);
  }
}

// Decoded runes of a cutset; an invalid byte becomes kRuneError.
bool InCutset(std::string_view cutset, char32_t r) {
  // The whole cutset is decoded on each call, even after a match, so the cost of trimming grows
  // with the cutset's length times the runes examined.
  bool found = false;
  ForEachRune(cutset, [&](char32_t c, std::string_view) { found = found || c == r; });
  return found;
}

// Go's TrimLeftFunc / TrimRightFunc: drops runes from one end while pred holds.
template <class Pred>
std::string_view TrimLeftWhile(std::string_view s, Pred&& pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeRuneInString(s);
    if (!pred(d.rune)) break;
    s.remove_prefix(d.width);
  }
  return s;
}

template <class Pred>
std::string_view TrimRightWhile(std::string_view s, Pred&& pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeLastRuneInString(s);
    if (!pred(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

template <class Map>
std::string MapRunes(std::string_view s, Map&& map) {
  std::string out;
  // Only a starting size: the result can outgrow it, since one invalid byte becomes the three
  // bytes of U+FFFD.
  out.reserve(s.size());
  ForEachRune(s, [&](char32_t r, std::string_view bytes) {
    // A U+FFFD really present in the text is three bytes wide and goes through `map` like other
    // runes.
    if (r == kRuneError && bytes.size() == 1) {
      AppendRune(out, kRuneError);
    } else if (r < kRuneSelf) {
      // Written as a single byte, so `map` must keep ASCII within ASCII, as LowerRune and
      // UpperRune do.
      out.push_back(static_cast<char>(map(r)));
    } else {
      AppendRune(out, map(r));
    }
  });
  return out;
}

char32_t LowerRune(char32_t r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t UpperRune(char32_t r) {
  if (r < kRuneSelf) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // ß has no simple upper case; utf8proc maps it to ẞ, Unicode's data does not.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// The representative of r's class under simple case folding. utf8proc knows the full
// folding; where that is a single rune it is also the simple one. A rune whose full
// folding is several runes folds simply to its lower case (ẞ to ß) when it has one.
// U+0130 folds only in Turkic rules, which Go leaves out.
char32_t FoldKey(char32_t r) {
  if (r < kRuneSelf) return LowerRune(r);
  if (r == 0x130) return r;
  utf8proc_int32_t buf[4];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 4,
                                               UTF8PROC_CASEFOLD, &boundclass);
  // ẞ and ß both fold fully to "ss", so n is 2 and the lower case decides: both give ß and compare
  // equal. A negative n, utf8proc's error result, takes the same way out.
  if (n == 1) return static_cast<char32_t>(buf[0]);
  return LowerRune(r);
}

}  // namespace

// The lead byte fixes the length of the sequence and the range of its second byte; that range is
// enough to refuse over-long forms and surrogates. Each failure has width 1, so a caller resumes
// at the very next byte and loses no valid rune behind a broken one.
DecodedRune DecodeRuneInString(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < kRuneSelf) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t r;
  // 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only start over-long forms of
  // ASCII; they fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // The size is tested first, so p[1] and the bytes read in the loop below lie inside the text.
  if (s.size() < need || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  // Each further byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC, the euro
  // sign.
  r = (r << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (!IsContinuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

DecodedRune DecodeLastRuneInString(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < kRuneSelf) return {last, 1};
  // Look back at most four bytes for the start of the sequence, so long runs of
  // invalid bytes stay linear.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRuneInString(s.substr(start));
  // The sequence found must end exactly where the text ends. For 'a' followed by a stray 0x80, the
  // search steps back to 'a', whose width of 1 stops short of the end, so the last byte is
  // reported as invalid on its own.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so surrogates and values above U+10FFFF are written as
  // the three bytes of U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just outside the range and is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  return std::string(TrimRightWhile(TrimLeftWhile(s, IsSpace), IsSpace));
}

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }

// Compares rune by rune rather than by byte length, because equal texts may differ in size: "K"
// takes one byte, the Kelvin sign three.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRuneInString(a);
    DecodedRune rb = DecodeRuneInString(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    // Identical runes skip the costlier folding. Any two invalid bytes also match here, since both
    // decode to kRuneError.
    if (ra.rune == rb.rune) continue;
    if (FoldKey(ra.rune) != FoldKey(rb.rune)) return false;
  }
  // If one text is a prefix of the other, the loop ends with a remainder, which makes them
  // unequal.
  return a.empty() && b.empty();
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}

std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

std::string Trim(std::string_view s, std::string_view cutset) {
  auto cut = [cutset](char32_t r) { return InCutset(cutset, r); };
  return std::string(TrimRightWhile(TrimLeftWhile(s, cut), cut));
}
std::string TrimLeft(std::string_view s, std::string_view cutset) {
  return std::string(TrimLeftWhile(s, [cutset](char32_t r) { return InCutset(cutset, r); }));
}
std::string TrimRight(std::string_view s, std::string_view cutset) {
  return std::string(TrimRightWhile(s, [cutset](char32_t r) { return InCutset(cutset, r); }));
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    while (!s.empty()) {
      // Leaves room for the rest as the last piece: "abc" with n = 2 gives "a" and "bc". A
      // negative n sets no limit.
      if (n > 0 && out.size() + 1 == static_cast<std::size_t>(n)) break;
      std::size_t w = DecodeRuneInString(s).width;
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  // Stops one piece short of n, so "a,b,c" with n = 2 gives "a" and "b,c".
  while (n < 0 || out.size() + 1 < static_cast<std::size_t>(n)) {
    std::size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  // Added even when empty, so "a," gives "a" and "".
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  bool inField = false;
  while (i < s.size()) {
    DecodedRune d = DecodeRuneInString(s.substr(i));
    if (IsSpace(d.rune)) {
      // The first space after a field closes it; further spaces find inField false and add
      // nothing.
      if (inField) out.emplace_back(s.substr(start, i - start));
      inField = false;
    } else if (!inField) {
      inField = true;
      start = i;
    }
    i += d.width;
  }
  // A field that runs to the end of the text has no space to close it.
  if (inField) out.emplace_back(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view replacement) {
  std::string out;
  // Handled apart because find would match an empty `old` at position 0 each time, and the loop
  // below would never advance.
  if (old.empty()) {
    out.append(replacement);
    ForEachRune(s, [&](char32_t, std::string_view bytes) {
      out.append(bytes);
      out.append(replacement);
    });
    return out;
  }
  while (true) {
    std::size_t m = s.find(old);
    if (m == std::string_view::npos) break;
    out.append(s.substr(0, m));
    out.append(replacement);
    // The search goes on behind the match and never looks at inserted text: "aaa" with "aa"
    // replaced by "b" gives "ba".
    s.remove_prefix(m + old.size());
  }
  out.append(s);
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRuneInString(s);
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  ForEachRune(s, [&](char32_t r, std::string_view bytes) {
    if (r == kRuneError && bytes.size() == 1) {
      if (!inInvalid) out.append(replacement);
      inInvalid = true;
      return;
    }
    // A valid rune ends the run, so invalid bytes on both sides of it get a replacement each.
    inInvalid = false;
    out.append(bytes);
  });
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  ForEachRune(s, [&](char32_t, std::string_view) { ++n; });
  return n;
}

std::string TruncateUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // s[cut] is the first byte to be dropped, and it exists because s is longer than maxBytes. While
  // it is a continuation byte the cut moves left: "aéb" with maxBytes 2 starts on the second byte
  // of é, steps back to its first, and gives "a…".
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis takes three bytes on top of maxBytes, so a caller with a hard limit must leave
  // room for it.
  return std::string(s.substr(0, cut)) + "\u2026";
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(data[i]); };
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  out.reserve(4 * ((data.size() + 2) / 3));
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    // Takes the 24 bits six at a time from the top: "Man" is 0x4D616E, which splits into 19, 22,
    // 5, 46 and gives "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero bits. "M" alone gives 0x4D0000, thus indexes 19 and 16, and
  // with two padding signs "TQ==".
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(kAlphabet[(v >> 18) & 0x3F]);
  out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
  out.push_back('=');
  return out;
}

}  // namespace tavix
