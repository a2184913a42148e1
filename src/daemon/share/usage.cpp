#include "daemon/share/usage.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"

namespace tavix::shareendpoint {
namespace {

std::int64_t count(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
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

// Past every whole line of `bytes` from `from` that cannot count: lines before the first
// "usage" key (no line without one counts, and the key holds no line end, so a match
// lies inside one line). The index after the last line end before that key, or `from`
// when there is none; on a line end "\r" at the very end, `cr` is set.
std::size_t skipUncounted(std::string_view bytes, std::size_t from, std::string_view key, bool& cr) {
  const char* begin = bytes.data() + from;
  const std::size_t n = bytes.size() - from;
  const void* hit = ::memmem(begin, n, key.data(), key.size());
  const std::size_t upto = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - begin) : n;
  const void* lf = ::memrchr(begin, '\n', upto);
  const void* cr0 = ::memrchr(begin, '\r', upto);
  const char* last = std::max(static_cast<const char*>(lf), static_cast<const char*>(cr0));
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

constexpr std::string_view kUsageKey = "\"usage\"";

}  // namespace

void Usage::Add(const Usage& other) {
  InputTokens += other.InputTokens;
  OutputTokens += other.OutputTokens;
  CacheReadTokens += other.CacheReadTokens;
}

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
      i = skipUncounted(bytes, i, kUsageKey, afterCR_);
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
  if (!::memmem(line.data(), line.size(), kUsageKey.data(), kUsageKey.size())) return;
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
