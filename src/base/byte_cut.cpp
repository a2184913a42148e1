/*
 * Shortens text to a byte budget, decoding it one code point at a time.
 */
#include "base/byte_cut.h"

#include "base/strings.h"

namespace tavix {

std::string firstBytesWhole(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t w = DecodeRuneInString(s.substr(pos)).width;
    if (pos + w > n) break;
    pos += w;
  }
  return std::string(s.substr(0, pos));
}

std::string ellipsizeBytes(std::string_view s, std::size_t limit, std::size_t keep) {
  if (s.size() <= limit) return std::string(s);
  // The dots come on top of `keep`, so the result can reach keep + 3 bytes.
  return firstBytesWhole(s, keep) + "...";
}

}  // namespace tavix
