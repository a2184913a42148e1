// Quoting for a POSIX shell command line.
#pragma once

#include <string>
#include <string_view>

namespace tavix {

// `s` between single quotes, a quote inside written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace tavix
