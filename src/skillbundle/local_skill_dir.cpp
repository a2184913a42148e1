/*
 * Walks skill folders on disk and reads what the skills in them hold. FindSkillDirs reports the
 * skill directories, ReadSkillDocument loads one skill's SKILL.md, and CollectSkillFiles gathers
 * the files beside it; a caller can use them one after another, since they share no state.
 * Containment is judged on resolved paths in the search and the document read, while the file walk
 * passes links over altogether. File contents are read through ReadRegularFile with kMaxFileBytes
 * as the bound, whatever an earlier stat said.
 */
#include "skillbundle/local_skill_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "skillbundle/bundle_policy.h"

namespace tavix::skillbundle {

namespace {

// Both paths must already be resolved. The added "/" keeps "/a/bc" from counting as inside "/a/b";
// a root of "/" already ends in one, and "//" would match nothing.
bool isWithin(const std::string& root, const std::string& path) {
  return path == root || HasPrefix(path, root == "/" ? root : root + "/");
}

// A relative path that stays inside its folder.
bool safeRelative(const std::string& rel) {
  return !rel.empty() && rel != "." && !HasPrefix(rel, "/") && !HasPrefix(rel, "..");
}

// stat follows links, so a link to a directory counts as a directory here; callers that care where
// it leads check with RealPathWithin.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::vector<std::string>> SortedDirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order, so the names are sorted to give the same result on each run.
  std::sort(names.begin(), names.end());
  return names;
}

bool IsIgnoredSkillEntry(std::string_view name) {
  // The empty test has to come first, as front() on an empty view is undefined.
  if (name.empty() || name.front() == '.') return true;
  const std::string lower = ToLower(name);
  return lower == "license" || lower == "license.md" || lower == "license.txt";
}

std::optional<std::string> RealPathWithin(const std::string& rootReal, const std::string& path) {
  std::optional<std::string> real = RealPath(path);
  if (!real || !isWithin(rootReal, *real)) return std::nullopt;
  return real;
}

void FindSkillDirs(const std::string& root,
                   const std::function<void(const std::string& path, const std::string& rel)>& found) {
  const std::optional<std::string> rootReal = RealPath(root);
  if (!rootReal) return;
  // Holds the resolved paths of directories already searched. A link back to a parent resolves to
  // a path in this set, so a cycle ends there instead of running on to the depth limit.
  std::set<std::string> visited;
  std::function<void(const std::string&, const std::string&, int)> search = [&](const std::string& dir,
                                                                               const std::string& relDir,
                                                                               int depth) {
    if (depth > kMaxSearchDepth) return;
    // A link may lead anywhere: what lies outside the folder is not the folder's.
    std::optional<std::string> real = RealPathWithin(*rootReal, dir);
    if (!real || !visited.insert(*real).second) return;
    std::optional<std::vector<std::string>> names = SortedDirEntries(dir);
    if (!names) return;
    for (const std::string& name : *names) {
      if (IsIgnoredSkillEntry(name)) continue;
      const std::string path = JoinPath(dir, name);
      if (!isDir(path)) continue;
      const std::string rel = relDir.empty() ? name : relDir + "/" + name;
      // Any SKILL.md that stat can reach makes the directory a skill; whether it is a regular file
      // is left to ReadSkillDocument. A dangling link does not count, and the directory is then
      // searched like a plain one.
      if (!exists(JoinPath(path, "SKILL.md"))) {
        search(path, rel, depth + 1);
        continue;
      }
      // search makes this check only for directories it enters, so a skill reached by a link needs
      // its own.
      if (!RealPathWithin(*rootReal, path)) continue;
      found(path, rel);
    }
  };
  search(root, "", 0);
}

Result<std::string> ReadSkillDocument(const std::string& skillDir) {
  const std::string path = JoinPath(skillDir, "SKILL.md");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NewError("SKILL.md is not a regular file"));
  if (st.st_size > kMaxFileBytes) return Fail(SkillDocumentSizeError());
  // The skill directory is resolved as well, because it may itself be reached through a link. A
  // SKILL.md that links to another file of the same skill therefore passes.
  const std::optional<std::string> dirReal = RealPath(skillDir);
  if (!dirReal || !RealPathWithin(*dirReal, path)) return Fail(NewError("SKILL.md links out of its skill directory"));
  // Opened again to read: bounded, and never blocking should the file have changed.
  return ReadRegularFile(path, static_cast<std::size_t>(kMaxFileBytes));
}

Result<std::vector<SkillFile>> CollectSkillFiles(const std::string& skillDir, SkillWalkOptions opts) {
  const std::string walkRoot = RealPath(skillDir).value_or(skillDir);
  std::vector<SkillFile> files;
  std::int64_t total = 0;
  Error failure;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& relDir) {
    std::optional<std::vector<std::string>> names = SortedDirEntries(dir);
    // A directory that cannot be listed adds nothing; if it is the skill's root, the result is an
    // empty list and not an error.
    if (!names) return;
    for (const std::string& name : *names) {
      // Tested on each turn so that a limit passed deep in the tree also stops the loops of the
      // parent directories.
      if (failure) return;
      const std::string path = JoinPath(dir, name);
      struct stat st {};
      // lstat describes the link itself where stat would describe its target, which is what lets
      // links be recognised.
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      const std::string rel = relDir.empty() ? name : relDir + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        if (!ShouldSkipDir(name)) walk(path, rel);
        continue;
      }
      // Only regular files: a FIFO or device would block or never end a read.
      if (!S_ISREG(st.st_mode)) continue;
      const std::string cleaned = CleanPath(rel);
      if (!safeRelative(cleaned)) continue;
      // The comparison is with the whole relative path, so a nested "docs/SKILL.md" is not caught
      // by it.
      if (opts.everyFile ? (ShouldSkipPath(cleaned) || cleaned == "SKILL.md") : ShouldSkipFile(cleaned)) continue;
      if (st.st_size > kMaxFileBytes) continue;
      // Tested before the file is added: exactly kMaxFiles files are accepted, and the next one
      // that qualifies fails the walk.
      if (files.size() >= static_cast<std::size_t>(kMaxFiles)) {
        failure = TooManyFilesError();
        return;
      }
      total += st.st_size;
      if (total > kMaxTotalBytes) {
        failure = TotalSizeError();
        return;
      }
      SkillFile f;
      f.Path = cleaned;
      if (opts.withContents) {
        // Read as it is now, whatever the listing saw: bounded and never blocking.
        Result<std::string> text = ReadRegularFile(path, static_cast<std::size_t>(kMaxFileBytes));
        if (!text) continue;
        f.Content = std::move(*text);
      }
      files.push_back(std::move(f));
    }
  };
  walk(walkRoot, "");
  if (failure) return Fail(failure);
  // The walk's order is not path order: directory "a" comes before "a.txt", giving "a/x" first,
  // yet "a.txt" sorts before "a/x" because "." is less than "/".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return files;
}

}  // namespace tavix::skillbundle
