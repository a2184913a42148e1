#include "cli/byte_cut.h"

#include "base/strings.h"

namespace tavix::cli {

std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t width = DecodeRuneInString(s.substr(pos)).width;
    if (width == 0 || pos + width > n) break;
    pos += width;
  }
  return std::string(s.substr(0, pos));
}

std::string ellipsizeBytes(std::string_view s, std::size_t limit, std::size_t keep) {
  if (s.size() <= limit) return std::string(s);
  return cutBytes(s, keep) + "...";
}

}  // namespace tavix::cli
