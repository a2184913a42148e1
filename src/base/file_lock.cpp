/*
 * Takes an exclusive flock on a lock file and ties it to an object that owns the descriptor. Both
 * ways in open the file and hand it to a FileLock before they try the lock, so an early return
 * closes it. One polls until the context ends, the other gives up at the first busy answer. A move
 * passes the descriptor on and leaves -1 behind.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tavix {

const Error ErrLockHeld = NewError("already locked");

namespace {

enum class Attempt { Locked, Busy, Failed };

// `err` is set only with Failed; an interrupted call is repeated at once.
Attempt TryLock(int fd, int& err) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::Locked;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Attempt::Busy;
    err = errno;
    return Attempt::Failed;
  }
}

Result<int> OpenLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  return fd;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& lockPath, const Context& ctx) {
  auto fd = OpenLockFile(lockPath);
  if (!fd) return Fail(fd.error());
  FileLock opened(*fd, lockPath);  // closes the file on every failure below
  // flock cannot wait on a context, so poll: quickly at first, then every 50 ms.
  Duration step = std::chrono::milliseconds(1);
  for (;;) {
    int err = 0;
    switch (TryLock(*fd, err)) {
      case Attempt::Locked:
        return opened;
      case Attempt::Failed:
        return Fail(PathErr("flock", lockPath, err));
      case Attempt::Busy:
        break;
    }
    if (ctx.WaitFor(step)) return Fail(Wrap(ctx.Err(), "lock " + lockPath));
    // Doubles from 1 ms: 2, 4, 8, 16, 32, then 64 is cut to 50.
    step = std::min<Duration>(step * 2, std::chrono::milliseconds(50));
  }
}

Result<FileLock> FileLock::TryAcquire(const std::string& lockPath) {
  auto fd = OpenLockFile(lockPath);
  if (!fd) return Fail(fd.error());
  FileLock opened(*fd, lockPath);
  int err = 0;
  switch (TryLock(*fd, err)) {
    case Attempt::Locked:
      return opened;
    case Attempt::Busy:
      return Fail(Wrap(ErrLockHeld, "lock " + lockPath));
    case Attempt::Failed:
      break;
  }
  return Fail(PathErr("flock", lockPath, err));
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far; without the self check above, a self-move would close its own
    // descriptor.
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  // Closing the only descriptor of the open file drops the lock.
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, such as the destructor after an explicit release.
  fd_ = -1;
}

}  // namespace tavix
