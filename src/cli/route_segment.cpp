/*
 * Handles both dot names before PathEscape, which would return them unchanged.
 */
#include "cli/route_segment.h"

#include "net/url.h"

namespace tavix::cli {

std::string routeSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return net::PathEscape(s);
}

}  // namespace tavix::cli
