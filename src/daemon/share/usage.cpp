#include "daemon/share/usage.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/int_bounds.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::shareendpoint {
namespace {

std::int64_t count(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (std::optional<std::int64_t> n = HeldInteger(*it)) return *n;
  if (it->is_number_float()) return TruncToInt64(it->get<double>());
  return 0;
}

// `usageFields` as upstreams write them; zero for anything but an object.
Usage usageOf(const Json* fields) {
  Usage u;
  if (!fields || !fields->is_object()) return u;
  u.InputTokens = count(*fields, "input_tokens");
  u.OutputTokens = count(*fields, "output_tokens");
  u.CacheReadTokens = count(*fields, "cache_read_input_tokens");
  auto details = fields->find("input_tokens_details");
  if (details != fields->end() && details->is_object()) {
    u.CacheReadTokens = std::max(u.CacheReadTokens, count(*details, "cached_tokens"));
  }
  return u;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first "\n" or "\r" from `from`, or npos; memchr twice is many times faster than
// a search for either byte, and the relay runs it over every byte of a stream.
std::size_t lineEnd(std::string_view bytes, std::size_t from) {
  const char* begin = bytes.data() + from;
  const std::size_t n = bytes.size() - from;
  const void* lf = std::memchr(begin, '\n', n);
  const std::size_t upto = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : n;
  const void* cr = std::memchr(begin, '\r', upto);
  if (cr) return from + static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
  return lf ? from + upto : std::string_view::npos;
}

constexpr std::string_view kUsageKey = "\"usage\"";

// The first `"usage"` in [begin, begin+n), or null. The relay runs this over every byte
// of a stream, so it is the meter's whole cost: sixteen positions at a time are tested
// for the key's "u" and, three bytes on, its "g", a pair that text and JSON seldom
// hold, and only those candidates are compared in full. Several times faster than
// memmem on such text.
const char* findUsageKey(const char* begin, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kLanes = 16;
  const __m128i u = _mm_set1_epi8('u');
  const __m128i g = _mm_set1_epi8('g');
  // Candidate starts among the sixteen at `at`: bit k is set when at[k+1] is "u" and
  // at[k+4] is "g".
  auto candidates = [&](const char* at) {
    const __m128i atU = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i atG = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4));
    return _mm_and_si128(_mm_cmpeq_epi8(atU, u), _mm_cmpeq_epi8(atG, g));
  };
  auto check = [&](const char* at, __m128i found) -> const char* {
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(found));
    for (; mask != 0; mask &= mask - 1) {
      const char* start = at + __builtin_ctz(mask);
      if (std::memcmp(start, kUsageKey.data(), kUsageKey.size()) == 0) return start;
    }
    return nullptr;
  };
  // Every load and comparison stays inside the bytes: a block of starts from `at` reads
  // up to at[kLanes - 1 + kUsageKey.size() - 1].
  constexpr std::size_t kReach = kLanes + kUsageKey.size() - 1;
  for (; i + 3 * kLanes + kReach <= n; i += 4 * kLanes) {
    const char* at = begin + i;
    const __m128i c0 = candidates(at), c1 = candidates(at + kLanes), c2 = candidates(at + 2 * kLanes),
                  c3 = candidates(at + 3 * kLanes);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3))) == 0) continue;
    for (const auto& [block, found] : {std::pair{0, c0}, {1, c1}, {2, c2}, {3, c3}}) {
      if (const char* hit = check(at + block * kLanes, found)) return hit;
    }
  }
  for (; i + kReach <= n; i += kLanes) {
    if (const char* hit = check(begin + i, candidates(begin + i))) return hit;
  }
#endif
  const void* hit = ::memmem(begin + i, n - i, kUsageKey.data(), kUsageKey.size());
  return static_cast<const char*>(hit);
}

// Past every whole line of `bytes` from `from` that cannot count: lines before the first
// "usage" key (no line without one counts, and the key holds no line end, so a match
// lies inside one line). The index after the last line end before that key, or `from`
// when there is none; on a line end "\r" at the very end, `cr` is set.
std::size_t skipUncounted(std::string_view bytes, std::size_t from, bool& cr) {
  const char* begin = bytes.data() + from;
  const std::size_t n = bytes.size() - from;
  const char* hit = findUsageKey(begin, n);
  const std::size_t upto = hit ? static_cast<std::size_t>(hit - begin) : n;
  // The last line end is the last "\n" or a "\r" after it; a "\r" before it is either
  // its own pair's or an earlier line's, so only the rest after it is searched.
  const char* last = static_cast<const char*>(::memrchr(begin, '\n', upto));
  const char* afterLF = last ? last + 1 : begin;
  if (const void* cr0 = ::memrchr(afterLF, '\r', static_cast<std::size_t>(begin + upto - afterLF))) {
    last = static_cast<const char*>(cr0);
  }
  if (last == nullptr) return from;
  std::size_t next = from + static_cast<std::size_t>(last - begin) + 1;
  if (*last == '\r') {
    if (next == bytes.size()) {
      cr = true;
    } else if (bytes[next] == '\n') {
      ++next;
    }
  }
  return next;
}


}  // namespace

Usage ParseUsageJSON(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return {};
  return usageOf(member(*doc, "usage"));
}

Usage ParseUsageSSE(std::string_view events) {
  UsageMeter meter;
  meter.Write(events);
  meter.Finish();
  return meter.Counted();
}

void UsageMeter::Write(std::string_view bytes) {
  std::size_t i = 0;
  if (afterCR_ && !bytes.empty()) {
    afterCR_ = false;
    if (bytes[0] == '\n') i = 1;
  }
  while (i < bytes.size()) {
    if (line_.empty() && !overlong_) {
      // Most of a stream is text deltas: one search over the piece passes them all.
      i = skipUncounted(bytes, i, afterCR_);
      if (i == bytes.size()) return;
    }
    const std::size_t end = lineEnd(bytes, i);
    std::string_view part = bytes.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end != std::string_view::npos && line_.empty() && !overlong_ && part.size() <= kMaxLine) {
      countLine(part);  // a whole line inside this piece: no copy
    } else {
      if (!overlong_) {
        if (line_.size() + part.size() > kMaxLine) {
          overlong_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (end == std::string_view::npos) return;
      endLine();
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i == bytes.size()) {
        afterCR_ = true;
      } else if (bytes[i] == '\n') {
        ++i;
      }
    }
  }
}

void UsageMeter::Finish() {
  endLine();
  afterCR_ = false;
}

void UsageMeter::endLine() {
  if (!overlong_) countLine(line_);
  overlong_ = false;
  line_.clear();
}

void UsageMeter::countLine(std::string_view line) {
  if (!HasPrefix(line, "data:")) return;
  line.remove_prefix(5);
  // Only an event that names usage can count.
  if (!findUsageKey(line.data(), line.size())) return;
  std::string data = TrimSpace(line);
  if (data.empty() || data == "[DONE]") return;
  auto event = ParseJSON(data);
  if (!event || !event->is_object()) return;
  const Json* type = member(*event, "type");
  if (!type || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  const Json* fields = nullptr;
  if (kind == "message_start") {
    if (const Json* message = member(*event, "message")) fields = member(*message, "usage");
  } else if (kind == "message_delta") {
    fields = member(*event, "usage");
  } else if (kind == "response.completed") {
    if (const Json* response = member(*event, "response")) fields = member(*response, "usage");
  }
  if (!fields || !fields->is_object()) return;
  const Usage u = usageOf(fields);
  seen_ = true;
  counted_.InputTokens = std::max(counted_.InputTokens, u.InputTokens);
  counted_.OutputTokens = std::max(counted_.OutputTokens, u.OutputTokens);
  counted_.CacheReadTokens = std::max(counted_.CacheReadTokens, u.CacheReadTokens);
}

}  // namespace tavix::shareendpoint
