// The shape of an identifier that may stand alone as one path segment or one
// command-line value: never a path, never a flag, never empty.
#pragma once

#include <string_view>

namespace tavix {

// 1 to 128 ASCII letters, digits, "-" and "_", beginning with a letter or digit.
bool IsIDToken(std::string_view s);

}  // namespace tavix
