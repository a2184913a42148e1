// What `connect` needs to start the profile's daemon: its own copy of the installed
// executable, an environment that leaves the settings to the profile, and the child
// run of `daemon start` or `daemon restart`.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cmd/connect/connect.h"

namespace tavix::cmd {

namespace {

// Streams `from` into a temporary file beside `target`, then renames it into place:
// the program may be large, and a half-written copy must never carry the final name.
Error copyExecutable(const std::string& from, const std::string& dir, const std::string& target) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathErr("open", from, errno);
  std::string temp = JoinPath(dir, ".install-XXXXXX");
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    return PathErr("create", temp, saved);
  }
  Error err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathErr("read", from, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = PathErr("write", temp, errno);
      done += w > 0 ? w : 0;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = PathErr("close", temp, errno);
  if (!err && ::chmod(temp.c_str(), 0755) != 0) err = PathErr("chmod", temp, errno);
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = PathErr("rename", temp, errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

}  // namespace

Result<std::string> prepareConnectionDaemonExecutable(const Env& env, std::string_view profile,
                                                      std::string_view configPath,
                                                      const std::string& installed) {
  auto stateDir = cli::StateDirForInstance(env, profile, configPath);
  if (!stateDir) return Fail(stateDir.error());
  const std::string dir = JoinPath(*stateDir, "connector-daemon");
  if (Error e = MkdirAll(dir, 0700)) return Fail(e);
  const std::string target = JoinPath(dir, "tavix");
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // A copy made by an earlier run stays, even when the installed program changed
    // since: the daemon that runs from it is replaced only by its own update path.
    if (S_ISREG(st.st_mode)) return target;
    return Fail(NewError("daemon executable is not a regular file"));
  }
  if (errno != ENOENT) return Fail(PathErr("lstat", target, errno));
  if (Error e = copyExecutable(installed, dir, target)) return Fail(e);
  return target;
}

std::vector<std::string> connectionEnvironment(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const std::string& kv : environ) {
    std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    if (HasPrefix(name, "TAVIX_") || HasPrefix(name, "PELLUMO_")) continue;
    out.push_back(kv);
  }
  return out;
}

bool connectionProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace tavix::cmd
