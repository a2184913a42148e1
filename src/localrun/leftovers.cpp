#include "localrun/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"

namespace tavix::localrun {

namespace {

constexpr const char* kOwnerFile = "owner";

// The start time of the process in clock ticks since boot (field 22 of its stat
// line); empty when it does not run.
std::string processStartTime(long pid) {
  auto stat = ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return {};
  // The command name in parentheses may hold blanks and parentheses of its own.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields = Fields(std::string_view(*stat).substr(close + 1));
  // fields[0] is the state (field 3), so field 22 is fields[19].
  return fields.size() > 19 ? fields[19] : std::string();
}

bool ownerIsGone(const std::string& owner) {
  std::vector<std::string> f = Fields(owner);
  if (f.size() != 2) return false;  // not ours to judge
  char* end = nullptr;
  long pid = std::strtol(f[0].c_str(), &end, 10);
  if (!end || *end != '\0' || pid <= 0) return false;
  std::string started = processStartTime(pid);
  return started.empty() || started != f[1];
}

}  // namespace

Error markRunFolderOwner(const std::string& dir) {
  std::string started = processStartTime(static_cast<long>(::getpid()));
  if (started.empty()) return NewError("mark run folder: the start time of this process is unknown");
  return WriteFileAtomic(JoinPath(dir, kOwnerFile), std::to_string(::getpid()) + " " + started + "\n", 0600);
}

int sweepDeadRunFolders(const std::string& tmpDir) {
  std::string root = tmpDir;
  if (root.empty()) {
    const char* env = std::getenv("TMPDIR");
    root = env && HasPrefix(env, "/") ? env : "/tmp";
  }
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return 0;
  DIR* d = ::fdopendir(rootFd);
  if (!d) {
    ::close(rootFd);
    return 0;
  }
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!HasPrefix(name, kCodexRunDirPrefix) && !HasPrefix(name, kClaudeHooksDirPrefix)) continue;
    struct stat st {};
    if (::fstatat(rootFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    int dirFd = ::openat(rootFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    // The owner file is read through the folder's descriptor, never through a link.
    std::string owner;
    int ownerFd = ::openat(dirFd, kOwnerFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat ost {};
    if (ownerFd >= 0 && ::fstat(ownerFd, &ost) == 0 && S_ISREG(ost.st_mode) && ost.st_size < 256) {
      char buf[256];
      ssize_t n = ::read(ownerFd, buf, sizeof buf);
      if (n > 0) owner.assign(buf, static_cast<std::size_t>(n));
    }
    if (ownerFd >= 0) ::close(ownerFd);
    ::close(dirFd);
    if (owner.empty() || !ownerIsGone(owner)) continue;
    // remove_all removes links inside as links; it never follows one.
    std::error_code ec;
    std::filesystem::remove_all(JoinPath(root, std::string(name)), ec);
    if (!ec) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace tavix::localrun
