/*
 * Handles paths as plain text and reads, copies, replaces and probes files through descriptors.
 * The readers share one bounded loop that hands chunks to a callback, and those for foreign files
 * first check the opened descriptor, not the path, so the file examined is the file read. An
 * atomic write fills a temporary file beside the target and renames it only after the earlier
 * steps succeeded; the first error is kept while cleanup still runs. Descriptors are closed by a
 * small guard or by hand where the result of the close matters.
 */
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_sync.h"
#include "base/fs_write.h"
#include "base/fast_random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavix {

// Works in one pass over the text and never asks the file system. For "a/../../b" the output goes
// "a", "", "..", "../b": the first ".." removes "a", the second has nothing left to remove and is
// kept.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads the input; dotdot is where out can no longer be backtracked by "..".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  // Tests the end before it reads, so it may be asked about index n. A false answer for r + 1 also
  // proves that path[r + 1] exists, which the ".." test below relies on.
  auto sep = [&](size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && sep(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && sep(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with the slash before it: "/a/b" has w stop at 2 and
        // becomes "/a". For "/a" the bound is 1, so the root slash stays.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the floor past the kept "..", so a later ".." is added after it and does not
        // cancel it.
        dotdot = out.size();
      }
    } else {
      // A rooted output of size 1 is just "/", which already ends in the separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    // Only leading empty elements are skipped here, since a slash put after one would make the
    // result absolute. A later empty one leaves a double slash that CleanPath folds: "a", "", "b"
    // gives "a//b", then "a/b".
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  if (!started) return "";
  return CleanPath(joined);
}

std::string PathDir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/x" yields "/" and not an empty string. A trailing slash
  // counts as the last one: "a/b/" gives "a/b".
  return CleanPath(path.substr(0, i + 1));
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

namespace {

// Closes the descriptor it holds when it goes.
struct FdCloser {
  // Set to -1 to hand the descriptor on without closing it.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Error tooLargeErr(const std::string& path, std::size_t maxBytes) {
  return MakeError<PathError>("read", path, NewError("file exceeds " + std::to_string(maxBytes) + " bytes"));
}

// Opens a file of another program for reading without waiting for a writer, and refuses
// it unless it is a regular file of at most `maxBytes` (as far as its size tells).
// With a directory descriptor and O_NOFOLLOW in `extraFlags`, `name` is opened below
// that directory and a link there is refused as not a regular file; `path` is what
// messages show.
Result<int> openRegularFile(const std::string& path, std::size_t maxBytes, struct stat& st, int dirFd = AT_FDCWD,
                            const std::string* name = nullptr, int extraFlags = 0) {
  int fd = ::openat(dirFd, (name ? *name : path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
  // Without O_NOFOLLOW, ELOOP means a chain of links that cannot be resolved, so it stays an
  // ordinary open error.
  if (fd < 0 && errno == ELOOP && (extraFlags & O_NOFOLLOW)) {
    return Fail(MakeError<PathError>("read", path, NewError("not a regular file")));
  }
  if (fd < 0) return Fail(PathErr("open", path, errno));
  FdCloser closer{fd};
  if (::fstat(fd, &st) != 0) return Fail(PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathErr("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(MakeError<PathError>("read", path, NewError("not a regular file")));
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return Fail(tooLargeErr(path, maxBytes));
  // All checks passed: the guard lets go and the caller now owns the descriptor.
  closer.fd = -1;
  return fd;
}

// Reads the descriptor to its end in chunks handed to `sink`; more than `maxBytes` in
// all is an error (a file may grow after its stat, and those of /proc report no size).
template <class Sink>
Error readBounded(int fd, const std::string& path, std::size_t maxBytes, Sink&& sink) {
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // `total` never exceeds `maxBytes`, so the subtraction cannot wrap, while adding first could
      // overflow with a limit of SIZE_MAX. With a limit of 100 and 90 read, a chunk of 20 exceeds
      // the remaining 10 and is refused before the sink sees it.
      if (static_cast<std::size_t>(n) > maxBytes - total) return tooLargeErr(path, maxBytes);
      total += static_cast<std::size_t>(n);
      if (Error err = sink(std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return PathErr("read", path, errno);
    }
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  FdCloser closer{fd};
  std::string out;
  struct stat st {};
  // The size only saves reallocations; if it is unknown or zero, the loop still reads to the end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  if (Error err = readBounded(fd, path, SIZE_MAX, [&](std::string_view chunk) {
        out.append(chunk);
        return Error();
      })) {
    return Fail(err);
  }
  return out;
}

const Error ErrNotPrivateFile = NewError("not a private regular file");

Result<std::string> ReadPrivateFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(MakeError<PathError>("read", path, ErrNotPrivateFile));
    return Fail(PathErr("open", path, errno));
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathErr("stat", path, errno));
  // The mask covers the group and other bits: 0600 and 0400 pass, 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return Fail(MakeError<PathError>("read", path, ErrNotPrivateFile));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return Fail(tooLargeErr(path, maxBytes));
  std::string out;
  // The size was checked against the limit just above, so this reservation is bounded by
  // `maxBytes`.
  out.reserve(static_cast<std::size_t>(st.st_size));
  if (Error err = readBounded(fd, path, maxBytes, [&](std::string_view chunk) {
        out.append(chunk);
        return Error();
      })) {
    return Fail(err);
  }
  return out;
}

Result<int> OpenRegularFile(const std::string& path) {
  struct stat st {};
  return openRegularFile(path, SIZE_MAX, st);
}

namespace {

// `st` comes by reference because the caller's openRegularFile call fills it while the arguments
// are evaluated; its size is therefore set when the body starts. It is used only once `fd` is
// known to be good.
Result<std::string> readOpenedRegularFile(const std::string& path, std::size_t maxBytes, struct stat& st,
                                          Result<int> fd) {
  if (!fd) return Fail(fd.error());
  FdCloser closer{*fd};
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  if (Error err = readBounded(*fd, path, maxBytes, [&](std::string_view chunk) {
        out.append(chunk);
        return Error();
      })) {
    return Fail(err);
  }
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  struct stat st {};
  return readOpenedRegularFile(path, maxBytes, st, openRegularFile(path, maxBytes, st));
}

Result<std::string> ReadRegularFileAt(int dirFd, const std::string& name, const std::string& shownPath,
                                      std::size_t maxBytes) {
  struct stat st {};
  return readOpenedRegularFile(shownPath, maxBytes, st,
                               openRegularFile(shownPath, maxBytes, st, dirFd, &name, O_NOFOLLOW));
}

Error CopyRegularFile(const std::string& src, const std::string& dst, mode_t mode, std::size_t maxBytes) {
  struct stat st {};
  auto in = openRegularFile(src, maxBytes, st);
  if (!in) return in.error();
  FdCloser inCloser{*in};
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // Returns before the cleanup below, so a file that already stood at `dst` is not unlinked.
  if (out < 0) return PathErr("open", dst, errno);
  Error err;
  // The mode given to open is reduced by the umask; this sets it exactly.
  if (::fchmod(out, mode) != 0) err = PathErr("chmod", dst, errno);
  if (!err) {
    err = readBounded(*in, src, maxBytes, [&](std::string_view chunk) -> Error {
      // WriteAll reports a bare errno, so the destination is named here; otherwise the failure
      // would carry no path.
      if (Error w = WriteAll(out, chunk)) return MakeError<PathError>("write", dst, w);
      return {};
    });
  }
  // A close can report a delayed write error, so it counts as a failed copy unless an earlier
  // error is already held.
  if (::close(out) != 0 && !err) err = PathErr("close", dst, errno);
  if (err) ::unlink(dst.c_str());
  return err;
}

namespace {

std::string RandomDigits() {
  return std::to_string(static_cast<std::uint32_t>(FastRandom()));
}

}  // namespace

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr(errno);
    }
    // A short write leaves the rest in `data` for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Opens a new file "<dir>/<prefix><random><suffix>" exclusively with mode 0600.
Result<int> CreateTemp(const std::string& dir, std::string_view pattern, std::string& name) {
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(MakeError<PathError>("createtemp", std::string(pattern), NewError("pattern contains path separator")));
  }
  std::string prefix(pattern), suffix;
  // Splits at the last star: "a*b*c" gives prefix "a*b" and suffix "c". Without a star the digits
  // go at the end.
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = base + prefix + RandomDigits() + suffix;
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Only a name already taken is worth another draw; any other error would recur. After the last
    // attempt errno is still EEXIST and is reported below.
    if (errno != EEXIST) break;
  }
  // Saved first, as the string work below may change errno.
  int e = errno;
  name.clear();
  return Fail(PathErr("createtemp", base + prefix + "*" + suffix, e));
}

// A rename replaces whatever stands at the target: a device, a FIFO or a socket would
// become a regular file (as root, a path naming /dev/null would replace the device).
// Such a target is refused. The target itself is examined, not what a link names: a
// caller that wants links followed resolves them before it calls. A directory is left
// to the rename, which refuses it on its own.
Error RefuseSpecialTarget(const std::string& path) {
  struct stat st {};
  // A missing target is the normal case for a new file; any other lstat failure is left for the
  // rename to report.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return MakeError<PathError>("replace", path, NewError("not a regular file"));
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPattern) {
  return WriteFileAtomic(path, data, mode, tempPattern, WriteSync::kSynced);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPattern,
                      WriteSync sync) {
  const bool synced = sync == WriteSync::kSynced;
  const std::string dir = PathDir(path);
  std::string pattern(tempPattern);
  if (pattern.empty()) {  // appended piecewise: `"." + std::string&&` trips a g++ 12 -O3 false -Wrestrict
    pattern.push_back('.');
    pattern += PathBase(path);
    pattern += ".tmp-*";
  }
  std::string tmp;
  auto fd = CreateTemp(dir, pattern, tmp);
  if (!fd) return fd.error();

  Error err;
  // Each step runs only if those before it succeeded. The sync must come before the rename, or a
  // crash could leave the new name on data that never reached the disk.
  if (::fchmod(*fd, mode) != 0) {
    err = PathErr("chmod", tmp, errno);
  } else if (Error w = WriteAll(*fd, data)) {
    err = MakeError<PathError>("write", tmp, w);
  } else if (synced && ::fsync(*fd) != 0) {
    err = PathErr("sync", tmp, errno);
  }
  if (::close(*fd) != 0 && !err) err = PathErr("close", tmp, errno);
  // On refusal `err` skips the rename and leads to the removal of the temporary file.
  if (!err) err = RefuseSpecialTarget(path);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    Error cause = ErrnoErr(errno);
    err = WithCause("rename " + tmp + " " + path + ": " + cause.Message(), cause);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (!synced) return {};
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  // For "a/b//", i stops after "b" and j at its start, so the parent passed on is "a". With "/x"
  // or "x", j is 1 or 0 and the recursion ends.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    // The parent, without its trailing slash (but "/" stays "/").
    if (Error err = MkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno.
    int e = errno;
    // "foo/." and races with another creator end here with a directory in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, e);
  }
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as false, including a parent directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool> IsDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("stat", path, errno));
  return S_ISDIR(st.st_mode);
}

bool IsOutOfSpace(const Error& err) {
  if (!err) return false;
  if (const auto* e = dynamic_cast<const ErrnoError*>(err.get())) {
    if (e->Code() == ENOSPC || e->Code() == EDQUOT) return true;
  }
  // Searches depth first and stops at the first match; an empty cause ends its branch.
  for (const Error& cause : err.get()->UnwrapAll()) {
    if (IsOutOfSpace(cause)) return true;
  }
  return false;
}

Error ProbeWrite(const std::string& dir, std::size_t bytes, bool sync) {
  std::string path = JoinPath(dir, ".space-probe-XXXXXX");
  // mkstemp writes the chosen name into `path` itself, so the messages and the unlink below use
  // the real one.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return PathErr("create", path, errno);
  constexpr std::size_t kBlock = 64 * 1024;
  const std::vector<char> block(std::min(bytes, kBlock), '\0');
  Error err;
  for (std::size_t written = 0; written < bytes && !err;) {
    // The last write is cut to what remains: 150000 bytes go as 65536, 65536 and 18928. With zero
    // bytes the loop does not run and only the creation is tested.
    const ssize_t n = ::write(fd, block.data(), std::min(block.size(), bytes - written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathErr("write", path, errno);
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  // Flushed before the unlink, while the blocks are still needed; an earlier write error is kept
  // instead.
  if (!err && sync && ::fdatasync(fd) != 0) err = PathErr("sync", path, errno);
  ::close(fd);
  ::unlink(path.c_str());
  return err;
}

}  // namespace tavix
