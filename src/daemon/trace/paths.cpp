/*
 * Turns ids into paths below the trace root and reads the directory entries, sizes and times that
 * listing and collection work from. CheckID looks at the id alone, ChildPath tests the joined
 * path, and StrictlyInside compares absolute forms. These path checks work on text and do not
 * resolve links, so callers that care about links use Lstat or the directory flag of ReadDir.
 */
#include "daemon/trace/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/fs.h"
#include "base/quote.h"

namespace tavix::trace {

Error CheckID(std::string_view kind, std::string_view id) {
  if (id.empty()) return Errorf("{} is required", kind);
  if (id == "." || id == "..")
    return Errorf("invalid {} {}: must not be \".\" or \"..\"", kind, Quote(id));
  // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
  // byte.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Errorf("invalid {} {}: must not contain a slash, a backslash or a NUL byte", kind,
                  Quote(id));
  }
  return {};
}

Result<std::string> ChildPath(const std::string& parent, std::string_view name) {
  std::string path = JoinPath(parent, std::string(name));
  std::string base = CleanPath(parent);
  std::string prefix = base == "." ? "" : base == "/" ? base : base + "/";
  // With parent "/t", the name "a" leaves "a" and passes, while "a/b" still holds a slash and is
  // refused. The min keeps substr from throwing when the path is shorter than the prefix, as when
  // ".." leads upwards.
  std::string_view rest = std::string_view(path).substr(std::min(prefix.size(), path.size()));
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      rest.find('/') != std::string_view::npos || rest == "." || rest == "..") {
    return Fail(Errorf("trace path {} is not inside {}", Quote(path), Quote(base)));
  }
  return path;
}

// ".jsonl" is all extension, which leaves an empty id once ListRuns strips it.
std::string_view FileExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(PathErr("open", dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(PathErr("readdirent", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is looked up without following links.
    // If that lookup fails, the entry counts as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::move(name), isDir});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileStat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathErr("lstat", path, errno));
  using namespace std::chrono;
  FileStat out;
  out.mode = st.st_mode;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.modTime = SysTime(duration_cast<SysTime::duration>(seconds(st.st_mtim.tv_sec) +
                                                         nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

// Looks at run files directly in the directory and skips any that vanish after the listing, so the
// totals cover what could still be read.
Result<TaskDirStats> MeasureTaskDir(const std::string& dir) {
  auto entries = ReadDir(dir);
  if (!entries) return Fail(entries.error());
  TaskDirStats stats;
  for (const DirEntry& e : *entries) {
    if (e.isDir || FileExt(e.name) != kRunFileExt) continue;
    auto st = Lstat(JoinPath(dir, e.name));
    if (!st) continue;
    // The test for the first file replaces the default time even when that file's time is older.
    if (stats.files == 0 || st->modTime > stats.newest) stats.newest = st->modTime;
    ++stats.files;
    stats.bytes += st->size;
  }
  return stats;
}

namespace {

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and so on. Any other
  // failure falls back to the cleaned relative path.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return CleanPath(p);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return JoinPath(cwd, p);
}

}  // namespace

bool StrictlyInside(const std::string& root, const std::string& path) {
  std::string r = absolutePath(root);
  std::string p = absolutePath(path);
  // The closing slash keeps "/t2" from counting as inside "/t", and the size test below refuses
  // the root itself.
  std::string prefix = r == "/" ? r : r + "/";
  return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace tavix::trace
