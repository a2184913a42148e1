#include "daemon/runner/record_bounds.h"

#include <algorithm>

#include "base/byte_cut.h"

namespace tavix::daemon {
namespace {

constexpr std::string_view kCutMark = "…";
// Below this a string says too little to be worth keeping in part: the structure is
// what is too large then.
constexpr std::size_t kShortestCut = 64;

void collectStrings(Json& v, std::vector<std::string*>& out) {
  if (v.is_string()) {
    out.push_back(v.get_ptr<std::string*>());
  } else if (v.is_object() || v.is_array()) {
    for (Json& child : v) collectStrings(child, out);
  }
}

std::string firstWhole(std::string_view s, std::size_t n) {
  std::string part = firstBytesWhole(s, n);
  if (part.empty() && !s.empty()) part = std::string(s.substr(0, std::max<std::size_t>(n, 1)));
  return part;
}

}  // namespace

std::vector<std::string> cutRecordText(std::string_view text, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  std::vector<std::string> parts;
  while (!text.empty()) {
    std::string part = firstWhole(text, limit);  // a limit below one character cuts inside it
    text.remove_prefix(part.size());
    parts.push_back(std::move(part));
  }
  return parts;
}

bool boundToolInput(Json& input, std::size_t limit) {
  std::size_t size = MarshalGo(input).size();
  if (size <= limit) return false;
  std::vector<std::string*> strings;
  collectStrings(input, strings);
  // Halving the longest strings first keeps as much of every field as the limit allows.
  for (std::size_t cap = limit / 2; size > limit && cap >= kShortestCut; cap /= 2) {
    for (std::string* s : strings) {
      if (s->size() > cap) *s = firstWhole(*s, cap - kCutMark.size()) + std::string(kCutMark);
    }
    size = MarshalGo(input).size();
  }
  if (size <= limit) return true;
  // Escaping may double the text in the string that carries it; a quarter leaves room.
  const std::string text = MarshalGo(input);
  input = Json{{"truncated_input", firstWhole(text, limit / 4) + std::string(kCutMark)}};
  return true;
}

}  // namespace tavix::daemon
