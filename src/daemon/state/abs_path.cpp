/*
 * Turns paths into absolute, cleaned or link-free forms through getcwd and realpath, giving
 * nothing when the system call fails.
 */
#include "daemon/state/abs_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::daemon {

std::optional<std::string> workingDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return std::nullopt;
    // ERANGE means the buffer was too short, so it doubles and tries again; other errors end the
    // search.
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> absPath(const std::string& path) {
  if (HasPrefix(path, "/")) return CleanPath(path);
  auto wd = workingDir();
  if (!wd) return std::nullopt;
  return JoinPath(*wd, path);
}

std::optional<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then
  // freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace tavix::daemon
