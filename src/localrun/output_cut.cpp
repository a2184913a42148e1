/*
 * Strips the listed strings from a byte stream that arrives in arbitrary pieces. feed joins held_
 * to the new bytes, cuts whole matches and holds back the earliest tail that could begin another;
 * flush hands over what is still in held_.
 */
#include "localrun/output_cut.h"

#include <algorithm>

namespace tavix::localrun {

agentOutputCut::agentOutputCut(std::vector<std::string> omitted) {
  for (auto& s : omitted)
    if (s.size() >= 2) omitted_.push_back(std::move(s));
}

std::string agentOutputCut::feed(std::string_view bytes) {
  if (omitted_.empty()) return std::string(bytes);
  std::string data = std::move(held_);
  held_.clear();
  data.append(bytes);
  // Every whole occurrence out, the earliest first.
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t best = std::string::npos, len = 0;
    for (const std::string& s : omitted_) {
      std::size_t p = data.find(s, at);
      // The comparison is strict, so at equal positions the string listed first wins, even over a
      // longer one.
      if (p < best) {
        best = p;
        len = s.size();
      }
    }
    if (best == std::string::npos) break;
    out.append(data, at, best - at);
    at = best + len;
  }
  // The tail that may be the start of a string the next read completes.
  std::size_t longest = 0;
  for (const std::string& s : omitted_) longest = std::max(longest, s.size());
  // With "abc" listed and data "xxab", longest is 3 and the search starts at 2: "ab" matches
  // there, so "xx" goes out and "ab" is held.
  std::size_t from = data.size() > at + longest - 1 ? data.size() - (longest - 1) : at;
  std::size_t keep = data.size();
  for (std::size_t j = from; j < data.size() && keep == data.size(); ++j) {
    std::string_view tail = std::string_view(data).substr(j);
    for (const std::string& s : omitted_) {
      if (tail.size() < s.size() && std::string_view(s).substr(0, tail.size()) == tail) {
        keep = j;
        break;
      }
    }
  }
  out.append(data, at, keep - at);
  held_ = data.substr(keep);
  return out;
}

std::string agentOutputCut::flush() {
  std::string out = std::move(held_);
  held_.clear();
  return out;
}

}  // namespace tavix::localrun
