// What the operating system says about another process: whether it exists, which
// executable file it runs and the arguments it was started with. Used before a
// signal is sent, so that only a process that is provably ours is ever killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tavix::platform {

// Whether a process with this id exists (a zombie counts).
bool ProcessExists(pid_t pid);
// The path of the executable file the process runs, as the system reports it (a
// file replaced since the start is reported with " (deleted)" on Linux). Failure:
// "inspect process <pid>: <cause>", or "not supported on this system".
Result<std::string> ProcessExecutable(pid_t pid);
// The process's argument vector, argv[0] included.
Result<std::vector<std::string>> ProcessArgs(pid_t pid);

}  // namespace tavix::platform
