/*
 * Builds the channel route and turns JSON members into table cells, with a fallback text for
 * values of the wrong type.
 */
#include "cli/channel_common.h"

#include <cmath>

#include <fmt/format.h>

#include "cli/path_segment.h"

namespace tavix::cli {

std::string channelRoute(std::string_view channelID) { return "/api/channels/" + pathSegment(channelID); }

std::string boolMark(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_boolean() && it->get<bool>() ? "✓" : "";
}

std::string truncatedCount(const Json& object, std::string_view key, std::string_view otherwise) {
  if (!object.is_object()) return std::string(otherwise);
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number()) return std::string(otherwise);
  // Integers are written from their own digits: a double would round large ones.
  if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  // 2.9 becomes 2; -0.5 becomes -0, which the next line turns into a plain "0".
  double d = std::trunc(it->get<double>());
  if (d == 0) return "0";  // also -0
  // Fixed notation writes out every digit, and a value beyond the integer types needs no cast.
  return fmt::format("{:.0f}", d);
}

}  // namespace tavix::cli
