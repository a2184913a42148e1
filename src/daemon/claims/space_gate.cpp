#include "daemon/claims/space_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

// Enough for the probe to mean that a task's files fit again, not just one inode.
constexpr std::size_t kProbeBytes = 1 << 20;

bool chainHasSpaceErrno(const Error& err) {
  if (!err) return false;
  if (const auto* e = dynamic_cast<const ErrnoError*>(err.get())) {
    if (e->Code() == ENOSPC || e->Code() == EDQUOT) return true;
  }
  for (const Error& cause : err.get()->UnwrapAll()) {
    if (chainHasSpaceErrno(cause)) return true;
  }
  return false;
}

}  // namespace

bool saysOutOfSpace(const Error& err) {
  if (!err) return false;
  if (chainHasSpaceErrno(err)) return true;
  const std::string text = ToLower(err.Message());
  return Contains(text, "no space left on device") || Contains(text, "disk quota exceeded");
}

claimSpaceGate::claimSpaceGate(std::string root, Clock& clock, Logger logger, Duration probeGap)
    : root_(std::move(root)), clock_(clock), logger_(std::move(logger)), probeGap_(probeGap) {}

void claimSpaceGate::trip(const Error& err) {
  if (!saysOutOfSpace(err)) return;
  std::lock_guard lk(mu_);
  lastProbe_ = clock_.Steady();
  if (paused_) return;
  paused_ = true;
  reason_ = "no space left on device in " + root_;
  logger_.Error("work root is out of space; not claiming tasks until a write there succeeds",
                {{"workspaces_root", root_}, {"error", err}});
}

bool claimSpaceGate::mayClaim() {
  std::lock_guard lk(mu_);
  if (!paused_) return true;
  const SteadyTime now = clock_.Steady();
  if (lastProbe_ && now - *lastProbe_ < probeGap_) return false;
  lastProbe_ = now;
  if (Error err = probe()) {
    logger_.Debug("work root still out of space", {{"error", err}});
    return false;
  }
  paused_ = false;
  reason_.clear();
  logger_.Info("work root has space again; claiming tasks", {{"workspaces_root", root_}});
  return true;
}

std::string claimSpaceGate::pausedReason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

Error claimSpaceGate::probe() const {
  std::string path = JoinPath(root_, ".space-probe-XXXXXX");
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return PathErr("create", path, errno);
  const std::vector<char> block(64 * 1024, '\0');
  Error err;
  for (std::size_t written = 0; written < kProbeBytes && !err;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = PathErr("write", path, errno);
    else written += static_cast<std::size_t>(n);
  }
  // A file system that reserves blocks only at the flush says so here.
  if (!err && ::fdatasync(fd) != 0) err = PathErr("sync", path, errno);
  ::close(fd);
  ::unlink(path.c_str());
  return err;
}

}  // namespace tavix::daemon
