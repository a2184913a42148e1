// Request paths of the daemon API built from fixed pieces and identifiers. Every
// identifier becomes exactly one escaped path segment, so an id such as "../x" or
// "a?b" from the server or a caller can never point a request at another route.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::daemon {

class APIPath {
 public:
  explicit APIPath(std::string_view prefix) : path_(prefix) {}

  // Appends fixed text as it is.
  APIPath& Lit(std::string_view text);
  // Appends one identifier, escaped as a path segment. An empty id, "." and ".."
  // cannot be one segment of a route and make the path an error.
  APIPath& ID(std::string_view id);

  // The path, or the error of the first id that could not be a segment.
  Result<std::string> Build() const;

 private:
  std::string path_;
  Error err_;
};

}  // namespace tavix::daemon
