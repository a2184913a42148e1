// The daemon's log file when nobody watches its standard error: a size-rotating
// writer that keeps a bounded number of gzip-compressed old files for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace tavix::daemon {

struct LogRotationOptions {
  std::int64_t maxBytes = 20LL << 20;
  std::int64_t maxBackups = 5;
  std::chrono::hours maxAge{30 * 24};
  bool compress = true;
  // Stamps rotated files and decides their age; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The limits from TAVIX_DAEMON_LOG_MAX_SIZE_MB (20), TAVIX_DAEMON_LOG_MAX_BACKUPS (5)
// and TAVIX_DAEMON_LOG_MAX_AGE_DAYS (30); a missing, unparsable or non-positive value
// gives the default.
LogRotationOptions logRotationFromEnv(const Env& env);

// Writes whole lines to `path` (appended, created 0600, a link at `path` not followed). When a line would take the
// file past maxBytes, the file is first renamed to "<name>-<UTC stamp>.log", compressed
// to "<that>.gz", and a fresh file is started; a line longer than the limit goes into
// a file of its own. After each rotation, rotated files beyond maxBackups (oldest
// first) and those older than maxAge are deleted. Write failures are dropped: a log
// has nowhere to report them.
//
// Thread-safe: one mutex (mu_) guards the open descriptor and the size, and rotation
// runs under it, so lines from concurrent loggers never interleave.
class DaemonLogRotator : public LogSink {
 public:
  DaemonLogRotator(std::string path, LogRotationOptions opts);
  ~DaemonLogRotator() override;
  DaemonLogRotator(const DaemonLogRotator&) = delete;
  DaemonLogRotator& operator=(const DaemonLogRotator&) = delete;

  void WriteLine(std::string_view line) override;
  // Closes the file; later lines reopen it.
  void Close();

  // The rotated files of the log, oldest first.
  std::vector<std::string> Backups() const;

 private:
  void openLocked();
  void rotateLocked();
  void pruneLocked();
  std::chrono::system_clock::time_point now() const;

  const std::string path_;
  const LogRotationOptions opts_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

std::shared_ptr<DaemonLogRotator> newDaemonLogRotator(const Env& env, const std::string& path);

// Creates the log file when it is missing; an error when it cannot be opened for
// appending, and when a symbolic link stands at `path` ("open <path>: too many levels
// of symbolic links"): the log never follows one.
Error prepareDaemonLogFile(const std::string& path);

// Compresses `src` into `dst` (gzip) and removes `src`; on failure `dst` is removed and
// `src` stays.
Error gzipFile(const std::string& src, const std::string& dst);

}  // namespace tavix::daemon
