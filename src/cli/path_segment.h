// An id, key or action that goes into a request path as exactly one segment. Path
// escaping alone leaves "." and ".." as they are, and the HTTP layer folds those
// into the neighbouring segments (".." would climb to the parent route), so they are
// escaped as well; every other valid id comes out unchanged.
#pragma once

#include <string>
#include <string_view>

#include "net/url.h"

namespace tavix::cli {

inline std::string pathSegment(std::string_view id) {
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  return net::PathEscape(id);
}

}  // namespace tavix::cli
