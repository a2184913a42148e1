// Absolute and symlink-free forms of paths, as the daemon's lookups compare them.
#pragma once

#include <optional>
#include <string>

namespace tavix::daemon {

// The current working directory; nothing when it cannot be read.
std::optional<std::string> workingDir();
// Cleaned, and joined to the working directory when relative.
std::optional<std::string> absPath(const std::string& path);
// Every symbolic link resolved; nothing when the path does not exist.
std::optional<std::string> realPath(const std::string& path);

}  // namespace tavix::daemon
