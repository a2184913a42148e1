// Splitting a command line into words the way a POSIX shell does, without expanding
// anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavix::daemon {

// Words are separated by blanks, tabs and line ends. Outside quotes a backslash takes
// the next character literally (a backslash before a line end joins the lines); single
// quotes keep everything up to the next single quote; inside double quotes a backslash
// escapes only $ ` " \ and a line end. Quotes may make an empty word ('' or "").
// Failures: "unterminated single quote", "unterminated double quote", "trailing
// backslash".
Result<std::vector<std::string>> SplitShellWords(std::string_view text);

}  // namespace tavix::daemon
