/*
 * Lists, measures and deletes directory trees for the collector without following links met on the
 * way. listDir is the base: the walks read directories through it and rely on it reporting links
 * as links. Deletions go through removeTreeInside, which first compares resolved paths against a
 * given root.
 */
#include "daemon/gc/gc_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/id_token.h"
#include "base/strings.h"

namespace tavix::daemon::gc {

bool isIDLikeName(std::string_view name) { return IsIDToken(name); }

// Takes the mode from the entry itself, so a link to a directory does not appear as a directory.
// An entry that cannot be examined, for instance one deleted meanwhile, is left out. Sorting gives
// a repeatable order, as readdir promises none.
Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tl::unexpected(PathErr("open", dir, errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry entry;
    entry.name = std::string(name);
    entry.mode = st.st_mode;
    entry.size = static_cast<std::int64_t>(st.st_size);
    entry.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

int listDirErrno(const Error& err) {
  const auto* e = As<ErrnoError>(err);
  return e ? e->Code() : 0;
}

// Keeps its own stack, so a deep tree does not deepen the call chain. visit must return true for
// real directories only, because opendir would follow a link. Unreadable directories are passed
// over.
void walkTree(const std::string& root, const std::function<bool(const std::string& dir, const DirEntry& e)>& visit) {
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = listDir(dir);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (visit(dir, e)) stack.push_back(JoinPath(dir, e.name));
    }
  }
}

std::int64_t dirSize(const std::string& path) {
  std::int64_t total = 0;
  walkTree(path, [&](const std::string&, const DirEntry& e) {
    if (e.isRegular()) total += e.size;
    return e.isDir();
  });
  return total;
}

// Names are matched whole, without wildcards, against one entry name at a time, so a pattern such
// as a/b is dropped.
std::set<std::string> buildPatternSet(const std::vector<std::string>& patterns) {
  std::set<std::string> set;
  for (const std::string& p : patterns) {
    std::string t = TrimSpace(p);
    if (t.empty() || t.find('/') != std::string::npos || t.find('\\') != std::string::npos) continue;
    set.insert(std::move(t));
  }
  return set;
}

namespace {

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// The added slash keeps out siblings that share a prefix: for base /w, /w/a is inside and /w2/a is
// not. An empty path, which resolved returns on failure, is outside.
bool inside(const std::string& base, const std::string& p) {
  if (base.empty() || p.empty()) return false;
  if (p == base) return true;
  std::string prefix = base == "/" ? base : base + "/";
  return HasPrefix(p, prefix);
}

}  // namespace

// Resolves the parent and not the path, whose last part lstat has already shown to be a real
// directory. The root itself is refused, since its parent lies outside it.
Error removeTreeInside(const std::string& root, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("remove {}: not a directory (links are never followed)", path);
  std::string base = resolved(root);
  std::string parent = resolved(PathDir(path));
  if (!inside(base, parent)) return Errorf("remove {}: outside the workspaces root {}", path, root);
  std::error_code ec;
  std::filesystem::remove_all(JoinPath(parent, PathBase(path)), ec);
  if (ec) return Errorf("remove {}: {}", path, ec.message());
  return {};
}

ArtifactCleanup cleanTaskArtifacts(const std::string& taskDir, const std::vector<std::string>& patterns,
                                   const Logger& logger) {
  ArtifactCleanup out;
  if (taskDir.empty() || patterns.empty()) return out;
  std::set<std::string> set = buildPatternSet(patterns);
  if (set.empty()) return out;
  std::string root = resolved(taskDir);
  if (root.empty()) return out;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = listDir(dir);
    if (!entries) {
      if (dir == root) logger.Warn("gc: artifact walk failed", {{"dir", taskDir}, {"error", entries.error()}});
      continue;
    }
    for (const DirEntry& e : *entries) {
      if (!e.isDir() || e.name == ".git") continue;  // links are not directories here
      std::string path = JoinPath(dir, e.name);
      // A matching directory is removed whole and not entered, so a node_modules nested in another
      // counts once.
      if (!set.count(e.name)) {
        stack.push_back(std::move(path));
        continue;
      }
      std::int64_t size = dirSize(path);
      if (Error err = removeTreeInside(root, path)) {
        logger.Warn("gc: artifact remove failed", {{"path", path}, {"error", err}});
        continue;
      }
      ++out.removed;
      out.bytes += size;
      ++out.perPattern[e.name];
      logger.Info("gc: artifact removed", {{"path", path}, {"bytes", size}});
    }
  }
  return out;
}

}  // namespace tavix::daemon::gc
