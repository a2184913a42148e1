/*
 * Appends log lines to one file and turns that file over by size. WriteLine drives it all: it
 * opens the file on demand, rotates when the next line would not fit, then writes; a rotation
 * renames the file, compresses it and prunes the old ones. The methods ending in "Locked" expect
 * mu_ to be held already and share fd_ and size_, where fd_ is -1 whenever no file is open.
 */
#include "daemon/state/daemon_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/state/daemon_state.h"

namespace tavix::daemon {
namespace {

// "daemon.log" splits into "daemon" and ".log"; rotated files are
// "daemon-20260102T030405.123456Z.log.gz".
std::pair<std::string, std::string> splitExt(const std::string& base) {
  // Only the last dot splits, so "a.b.log" gives "a.b" and ".log". A name whose only dot comes
  // first, such as ".log", is all stem, which keeps the rotated name from starting with the dash.
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// UTC with zero-padded fields of fixed width, so that comparing names as text compares their
// times, which Backups relies on. For example, 1500000 microseconds after the epoch gives
// "19700101T000001.500000Z".
std::string stamp(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

void writeAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop goes on with the remainder. An interrupted
  // call is repeated; any other failure drops what is left of the line.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LogRotationOptions logRotationFromEnv(const Env& env) {
  LogRotationOptions o;
  o.maxBytes = envPositiveIntOrDefault(env, "TAVIX_DAEMON_LOG_MAX_SIZE_MB", 20) * 1024 * 1024;
  o.maxBackups = envPositiveIntOrDefault(env, "TAVIX_DAEMON_LOG_MAX_BACKUPS", 5);
  o.maxAge = std::chrono::hours(24 * envPositiveIntOrDefault(env, "TAVIX_DAEMON_LOG_MAX_AGE_DAYS", 30));
  return o;
}

DaemonLogRotator::DaemonLogRotator(std::string path, LogRotationOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)) {}

DaemonLogRotator::~DaemonLogRotator() { Close(); }

std::chrono::system_clock::time_point DaemonLogRotator::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

void DaemonLogRotator::openLocked() {
  if (fd_ >= 0) return;
  // A link at the log's name is not followed: it could send the daemon's lines into
  // whatever file it names.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The size comes from the file itself, so what an earlier run left in it counts towards the
  // limit. After a failed open fd_ stays -1, and the next line tries again.
  struct stat st {};
  size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? st.st_size : 0;
}

void DaemonLogRotator::WriteLine(std::string_view line) {
  std::lock_guard lk(mu_);
  openLocked();
  // With a limit of 100 bytes and 90 written, a line of 10 still fits and one of 11 rotates. The
  // size_ > 0 test keeps an empty file from being rotated for a line that is too long by itself.
  // rotateLocked leaves the file closed, hence the second open.
  if (fd_ >= 0 && size_ > 0 && size_ + static_cast<std::int64_t>(line.size()) > opts_.maxBytes) {
    rotateLocked();
    openLocked();
  }
  if (fd_ < 0) return;
  writeAll(fd_, line);
  size_ += static_cast<std::int64_t>(line.size());
}

void DaemonLogRotator::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DaemonLogRotator::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  auto [stem, ext] = splitExt(PathBase(path_));
  std::string rotated = JoinPath(PathDir(path_), stem + "-" + stamp(now()) + ext);
  // When the rename fails, the caller reopens the same file and keeps appending, so logging goes
  // on and the next line that does not fit tries the rotation again.
  if (std::rename(path_.c_str(), rotated.c_str()) != 0) return;
  // Compressing here keeps the writer free of threads; a 20 MiB log takes a fraction
  // of a second, once per 20 MiB of records.
  if (opts_.compress) (void)gzipFile(rotated, rotated + ".gz");
  pruneLocked();
}

// Takes no lock, because pruneLocked calls it with mu_ held and std::mutex must not be locked
// twice by one thread. The live file is never listed: its name has no dash after the stem.
std::vector<std::string> DaemonLogRotator::Backups() const {
  auto [stem, ext] = splitExt(PathBase(path_));
  const std::string prefix = stem + "-";
  std::vector<std::string> names;
  std::string dir = PathDir(path_);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!HasPrefix(name, prefix)) continue;
      std::string rest = name.substr(prefix.size());
      // Both forms count, since a rotated file stays uncompressed when compression is off or has
      // failed.
      if (!HasSuffix(rest, ext) && !HasSuffix(rest, ext + ".gz")) continue;
      names.push_back(name);
    }
    ::closedir(d);
  }
  // The stamps sort in time order.
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n = JoinPath(dir, n);
  return names;
}

void DaemonLogRotator::pruneLocked() {
  std::vector<std::string> backups = Backups();
  const auto cutoff = now() - opts_.maxAge;
  // The comparison comes first because the subtraction is unsigned and would wrap around. Seven
  // backups with maxBackups 5 give 2, so indexes 0 and 1, the oldest, are deleted.
  std::size_t excess = backups.size() > static_cast<std::size_t>(opts_.maxBackups)
                           ? backups.size() - static_cast<std::size_t>(opts_.maxBackups)
                           : 0;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    bool old = false;
    struct stat st {};
    if (::stat(backups[i].c_str(), &st) == 0) {
      // Age is measured from the file's modification time, not from the stamp in its name. A file
      // that cannot be examined is not taken as old, but can still go as excess.
      old = std::chrono::system_clock::from_time_t(st.st_mtime) < cutoff;
    }
    if (i < excess || old) ::unlink(backups[i].c_str());
  }
}

// Opens with the same flags as the rotator, so a path it could not use shows up here as an error,
// whereas WriteLine would drop the lines silently.
Error prepareDaemonLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  ::close(fd);
  return {};
}

std::shared_ptr<DaemonLogRotator> newDaemonLogRotator(const Env& env, const std::string& path) {
  return std::make_shared<DaemonLogRotator>(path, logRotationFromEnv(env));
}

Error gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathErr("open", src, errno);
  gzFile out = gzopen(dst.c_str(), "wbe");
  if (!out) {
    ::close(in);
    return Errorf("gzip {}: cannot create", dst);
  }
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out data zlib still holds, so a full disk may show only here. The source is
  // therefore removed after this check and not before.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return Errorf("gzip {}: write failed", dst);
  }
  ::unlink(src.c_str());
  return {};
}

}  // namespace tavix::daemon
