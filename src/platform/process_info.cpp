#include "platform/process_info.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::platform {

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

#ifdef __linux__

Result<std::string> ProcessExecutable(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Fail(Wrapf(ErrnoErr(errno), "inspect process {}", pid));
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::vector<std::string>> ProcessArgs(pid_t pid) {
  auto data = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!data) return Fail(Wrapf(data.error(), "inspect process {}", pid));
  std::vector<std::string> args;
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

#else

Result<std::string> ProcessExecutable(pid_t pid) {
  return Fail(Errorf("inspect process {}: not supported on this system", pid));
}

Result<std::vector<std::string>> ProcessArgs(pid_t pid) {
  return Fail(Errorf("inspect process {}: not supported on this system", pid));
}

#endif

}  // namespace tavix::platform
