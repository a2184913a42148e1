// The pieces of MarshalGo's text for code that writes JSON text itself (without
// building a tree first) and must still match MarshalGo byte for byte.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavix {

// The string as MarshalGo writes it, quotes included, appended to `out`.
void AppendGoJSONString(std::string& out, std::string_view s, bool escapeHTML);

// A float64 as MarshalGo writes it: shortest digits, exponent form below 1e-6 and
// from 1e21 on; "null" for NaN and the infinities.
std::string GoJSONFloat(double v);

namespace json_text_detail {

// The bytes PlainJSONRun stops at: the quote, the backslash, controls and everything
// past ASCII, and with `html` also <, > and &.
template <bool html>
inline constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (html) t['<'] = t['>'] = t['&'] = true;
  return t;
}();

}  // namespace json_text_detail

// From `i` on, past the bytes a string's text keeps as they are in MarshalGo's text:
// to the first quote, backslash, control or byte past ASCII, and with `html` also to
// <, > and &; s.size() when there is none. Sixteen bytes at a time where SSE2 is
// there: most text is such a run, and looking at it a byte at a time was the larger
// share of writing it.
template <bool html>
inline std::size_t PlainJSONRun(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                space = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed, a byte past ASCII is below the space too.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    if constexpr (html) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
    }
    if (const int mask = _mm_movemask_epi8(hit))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  const auto& stop = json_text_detail::kStop<html>;
  while (i < s.size() && !stop[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace tavix
