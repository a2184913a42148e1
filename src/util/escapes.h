// Decoding of the backslash escapes that inline text flags accept.
#pragma once

#include <string>
#include <string_view>

namespace tavix::util {

// Replaces \\, \n, \r and \t with a backslash, a line feed, a carriage return and a
// tab. Any other backslash (before another byte or at the very end) is kept as it is,
// and the byte after it is still free to start an escape. Works on bytes, so text in
// several-byte encodings passes through unchanged.
std::string UnescapeBackslashEscapes(std::string_view text);

}  // namespace tavix::util
