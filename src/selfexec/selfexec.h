// The path of the running executable, for starting the daemon, restarting after a
// self-update and putting the executable's directory on agents' PATH.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavix::selfexec {

// The operating system's answer to "which file is this process running".
using ExecutableLookup = std::function<Result<std::string>()>;

// resolveWith over the operating system's lookup and this process's arguments.
Result<std::string> Resolve();

// The lookup's path when it has one, returned as it is (symbolic links are not
// resolved). Otherwise args[0] found the way a shell finds a command (directly when
// it holds a slash, else through PATH), made absolute against the working directory
// and required to be a regular file. When that fails too, the error joins the
// lookup's failure and the one of args[0], one per line.
Result<std::string> resolveWith(const ExecutableLookup& lookup, const std::vector<std::string>& args);

}  // namespace tavix::selfexec
