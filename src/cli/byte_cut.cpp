/*
 * Shortens text over a byte limit, adding three dots beyond the `keep` bytes.
 */
#include "cli/byte_cut.h"

#include "cli/json_text.h"

namespace tavix::cli {

std::string ellipsizeBytes(std::string_view s, std::size_t limit, std::size_t keep) {
  if (s.size() <= limit) return std::string(s);
  return firstBytesWhole(s, keep) + "...";
}

}  // namespace tavix::cli
