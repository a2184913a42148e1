// Showing the end of a log file with the system's `tail`, its output going straight
// to this process's standard output and error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavix::platform {

// Runs `tail <args...>` with the given output descriptors (-1 keeps ours), no
// deadline. In the terminal's process group, so that Ctrl-C ends it together with
// us. The failure of a non-zero exit or a start failure.
Error RunTail(const std::vector<std::string>& args, int outFd = -1, int errFd = -1);

// The arguments for the last `lines` lines of `path`: "-n", the count, "-F" when
// following, the path.
std::vector<std::string> tailArgs(const std::string& path, long long lines, bool follow);

using TailRunner = std::function<Error(const std::vector<std::string>& args)>;

}  // namespace tavix::platform
