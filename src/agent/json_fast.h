// Reading the usual lines of an agent's stream at speed: simdjson's document of a line,
// and the pieces a one-pass reader of such a line needs to take it exactly as the
// general (nlohmann) reading would, or to decline it so that the line takes the
// general way.
//
// What "exactly" rests on: simdjson refuses everything the general parser refuses in
// strict mode (invalid UTF-8, lone surrogates, control characters, numbers out of
// range), so a line it parses is one both read alike; where the two could still
// differ (a repeated key, of which the general parser keeps the last; a key that
// matches a member only without regard to case, which the general readers of some
// agents fold; a fraction, whose shortest form is nlohmann's own), the helpers below
// decline and the caller reads the line the general way.
//
// Include this only in the sources that read lines: it brings simdjson in.
#pragma once

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/ascii_fold.h"
#include "base/json.h"

namespace tavix::agent::fastjson {

namespace dom = simdjson::dom;

// A value as nlohmann reads the same text: integers without a sign are unsigned, a
// repeated key keeps the later value.
template <class J>
J toJson(dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      J o = J::object();
      if constexpr (std::is_same_v<J, Json>) {
        // A repeated key keeps the later value, as operator[] would, without first
        // making a null for it.
        auto& members = o.template get_ref<Json::object_t&>();
        for (dom::key_value_pair kv : dom::object(e)) members.insert_or_assign(std::string(kv.key), toJson<J>(kv.value));
      } else {
        for (dom::key_value_pair kv : dom::object(e)) o[std::string(kv.key)] = toJson<J>(kv.value);
      }
      return o;
    }
    case dom::element_type::ARRAY: {
      J a = J::array();
      for (dom::element v : dom::array(e)) a.push_back(toJson<J>(v));
      return a;
    }
    case dom::element_type::STRING:
      return J(std::string(std::string_view(e)));
    case dom::element_type::INT64: {
      std::int64_t v = int64_t(e);
      if (v >= 0) return J(static_cast<std::uint64_t>(v));
      return J(v);
    }
    case dom::element_type::UINT64:
      return J(std::uint64_t(e));
    case dom::element_type::DOUBLE:
      return J(double(e));
    case dom::element_type::BOOL:
      return J(bool(e));
    case dom::element_type::NULL_VALUE:
      break;
  }
  return J();
}

// Whether any of the eight bytes at `p` is a control character, a quote or a
// backslash (the bytes a JSON string escapes), tested together in one word.
inline bool needsEscape8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zeroByte = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return (below20 | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'))) != 0;
}

// From `i` on, past the bytes that surely need no escape: to the first one that does
// where the wide test finds it, else to where fewer than eight bytes are left.
inline std::size_t skipPlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen at a time: a quote, a backslash, or a byte at most 0x1F (unsigned).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lastControl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // Eight bytes at a time past the run that needs no escape.
  while (i + 8 <= n && !needsEscape8(p + i)) i += 8;
  return i;
}

// A string's JSON text as nlohmann's dump writes it without ASCII escaping (the two
// short escapes it knows, \u00XX for the other control characters, everything else
// as it is), for text simdjson has already checked to be valid UTF-8.
inline void appendQuoted(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    i = skipPlain(s.data(), i, s.size());
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + from, s.size() - from);
  out.push_back('"');
}

// Appends the text that nlohmann's dump (compact, no ASCII escaping) gives for the
// ordered copy of `e`, members in the line's order, written straight from the
// document. False where that copy would not read as the line does, which then takes
// the general way: a double (its shortest form is nlohmann's own), an object with a
// repeated key (kept once, at its first place, with its last value) or one with more
// members than are checked for repeats.
inline bool appendDump(dom::element e, std::string& out) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      constexpr std::size_t kMaxMembers = 32;
      std::array<std::string_view, kMaxMembers> keys;
      std::size_t n = 0;
      out.push_back('{');
      for (dom::key_value_pair kv : dom::object(e)) {
        if (n == kMaxMembers) return false;
        for (std::size_t i = 0; i < n; ++i) {
          if (keys[i] == kv.key) return false;
        }
        if (n > 0) out.push_back(',');
        keys[n++] = kv.key;
        appendQuoted(kv.key, out);
        out.push_back(':');
        if (!appendDump(kv.value, out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element v : dom::array(e)) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendDump(v, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case dom::element_type::STRING:
      appendQuoted(std::string_view(e), out);
      return true;
    case dom::element_type::INT64:
    case dom::element_type::UINT64: {
      char digits[24];
      auto r = e.type() == dom::element_type::INT64 ? std::to_chars(digits, digits + sizeof digits, int64_t(e))
                                                    : std::to_chars(digits, digits + sizeof digits, std::uint64_t(e));
      out.append(digits, r.ptr);
      return true;
    }
    case dom::element_type::BOOL:
      out += bool(e) ? "true" : "false";
      return true;
    case dom::element_type::NULL_VALUE:
      out += "null";
      return true;
    default:
      return false;
  }
}

inline bool hasNonASCII(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (w & 0x8080808080808080ULL) return true;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return true;
  }
  return false;
}

// Whether the `n` bytes at `a` and `b` are equal: the short member names of a stream
// line compared a word at a time in line, without a call per name.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x != y) return false;
  }
  if (n >= 4) {
    // The last four and the first four overlap when fewer than eight are left.
    std::uint32_t x, y, u, v;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    std::memcpy(&u, a + n - 4, sizeof u);
    std::memcpy(&v, b + n - 4, sizeof v);
    return x == y && u == v;
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return false;
  }
  return true;
}

// Which of `names` (the members the general reader looks at in this object) `key` is:
// its index; kOther for a key the reader never looks at; kDecline for one that it
// would only find by folding case, or that may fold. Only names of the key's length
// can match it, exactly or folded in ASCII; a key outside ASCII may fold to a name of
// another length, so it is declined unless it is one of the names.
inline constexpr int kOther = -1, kDecline = -2;
template <std::size_t N>
int memberIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  bool folds = false;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view n = names[i];
    if (key.size() != n.size()) continue;
    if (sameBytes(key.data(), n.data(), n.size())) return static_cast<int>(i);
    folds = folds || EqualFoldASCII(key, n);
  }
  return folds || hasNonASCII(key) ? kDecline : kOther;
}

// Visits each member of `obj` that is one of `names`, at most once each; false (the
// line is declined) on a repeated or case-folded member or when `visit` declines.
template <std::size_t N, class Visit>
bool forMembers(dom::object obj, const std::array<std::string_view, N>& names, Visit visit) {
  static_assert(N <= 32);
  std::uint32_t seen = 0;
  for (dom::key_value_pair kv : obj) {
    int i = memberIndex(kv.key, names);
    if (i == kOther) continue;
    if (i == kDecline || (seen & (1u << i))) return false;
    seen |= 1u << i;
    if (!visit(i, kv.value)) return false;
  }
  return true;
}

inline bool readString(dom::element v, std::string& out) {
  std::string_view s;
  if (v.get(s)) return false;
  out.assign(s);
  return true;
}

// One line's document, parsed from a copy of the line with the padding simdjson reads
// past its end, or in place when the caller vouches for that padding; the buffers are
// kept from line to line. The views into the document stay valid until the next Parse.
class lineParser {
 public:
  // False when simdjson refuses the line. `padded`: at least simdjson::SIMDJSON_PADDING
  // allocated bytes follow the line (what they hold does not matter to the parser), as
  // they do after a line of a LineReader's buffer.
  bool Parse(std::string_view line, dom::element& doc, bool padded = false) {
    if (padded) return !parser_.parse(line.data(), line.size(), false).get(doc);
    if (cap_ < line.size() + simdjson::SIMDJSON_PADDING) {
      cap_ = std::max(line.size() + simdjson::SIMDJSON_PADDING, 2 * cap_);
      padded_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    std::memcpy(padded_.get(), line.data(), line.size());
    std::memset(padded_.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
    return !parser_.parse(padded_.get(), line.size(), false).get(doc);
  }

 private:
  dom::parser parser_;
  std::unique_ptr<char[]> padded_;
  std::size_t cap_ = 0;
};

// A JSON-RPC notification line: an object with a string "method" and an object
// "params", and none of "id", "result" and "error" (a request or a reply). False for
// any other line, and for one whose members a one-pass reading cannot be sure of.
inline bool readNotification(lineParser& parser, std::string_view line, std::string_view& method,
                             dom::object& params, bool padded = false) {
  static constexpr std::array<std::string_view, 5> kFrameMembers = {"id", "result", "error", "method", "params"};
  dom::element doc;
  if (!parser.Parse(line, doc, padded)) return false;
  dom::object frame;
  if (doc.get(frame)) return false;
  method = {};
  bool hasParams = false;
  return forMembers(frame, kFrameMembers,
                    [&](int i, dom::element f) {
                      if (i < 3) return false;
                      if (i == 3) return !f.get(method);
                      hasParams = true;
                      return !f.get(params);
                    }) &&
         !method.empty() && hasParams;
}

}  // namespace tavix::agent::fastjson
