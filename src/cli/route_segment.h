// Ids and names typed on the command line become one element of a request path. The
// URL escape keeps "/", "?" and "#" from splitting the element, but "." and ".." are
// left as they are, and the HTTP client resolves those as dot segments: a channel
// named ".." would reach another route. Spelling the dots escaped keeps it one
// element that the server sees as typed.
#pragma once

#include <string>
#include <string_view>

namespace tavix::cli {

// `s` escaped as one path element; "." and ".." as "%2E" and "%2E%2E". Valid ids and
// slugs come back unchanged.
std::string routeSegment(std::string_view s);

}  // namespace tavix::cli
