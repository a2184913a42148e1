// An advisory exclusive lock on a file, shared by every process that locks the same
// path this way (flock). The lock is tied to the open file: it goes when the holder
// releases it, is destroyed or exits, and is not inherited by child processes.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavix {

// The cause when the lock is held elsewhere: "lock <path>: already locked".
extern const Error ErrLockHeld;

class FileLock {
 public:
  // Takes the lock, waiting until it is free or ctx ends (then "lock <path>: context
  // canceled"). The lock file is created with mode 0600 if missing; its directory must
  // exist. The file is never removed.
  static Result<FileLock> Acquire(const std::string& lockPath, const Context& ctx);
  // Takes the lock only if it is free at once; otherwise an error for which
  // Is(err, ErrLockHeld) holds.
  static Result<FileLock> TryAcquire(const std::string& lockPath);

  FileLock() = default;  // holds nothing
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  void Release();

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace tavix
