// The file-system side of garbage collection and of the disk-usage report: which
// names count as workspaces, directory listings that never follow links, tree sizes,
// artifact removal and the one removal that garbage collection uses.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace tavix::daemon::gc {

// Whether a directory name under the workspaces root names a workspace: 1 to 128
// characters of ASCII letters, digits, "-" and "_", beginning with a letter or digit.
// The daemon's own directories (".repos", ".traces", ".skill-cache", ".previews",
// ".skill-repos") and anything else a user left there are not.
bool isIDLikeName(std::string_view name);

// One entry of a directory, as lstat sees it (a link is a link, never its target).
struct DirEntry {
  std::string name;
  mode_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool isDir() const { return S_ISDIR(mode); }
  bool isRegular() const { return S_ISREG(mode); }
};

// The entries of `dir` in name order, "." and ".." left out; entries whose lstat
// fails are left out. Fails when the directory cannot be opened; the error's errno
// is kept so callers can tell a missing directory (ENOENT) apart.
Result<std::vector<DirEntry>> listDir(const std::string& dir);
// The errno of a failed listDir, 0 for another error.
int listDirErrno(const Error& err);

// Walks the tree below `root` depth first without following links: each entry of each
// directory reached goes to `visit` with the directory it is in, and a directory whose
// entry `visit` answers true for is entered. Directories that cannot be listed are
// passed over.
void walkTree(const std::string& root, const std::function<bool(const std::string& dir, const DirEntry& e)>& visit);

// The sum of the sizes of the regular files in the tree; links, directories and
// special files add nothing, unreadable entries are passed over.
std::int64_t dirSize(const std::string& path);

// The artifact pattern set: each pattern trimmed, blank ones and ones holding "/" or
// "\" dropped, duplicates collapsed.
std::set<std::string> buildPatternSet(const std::vector<std::string>& patterns);

struct ArtifactCleanup {
  int removed = 0;
  std::int64_t bytes = 0;
  std::map<std::string, int> perPattern;
};

// Removes every real directory below `taskDir` (never `taskDir` itself) whose name is
// in the pattern set, at any depth, without entering `.git` directories, links or the
// removed directories. Counts only what was removed.
ArtifactCleanup cleanTaskArtifacts(const std::string& taskDir, const std::vector<std::string>& patterns,
                                   const Logger& logger);

// Removes the tree at `path` when it is a real directory (not a link) whose parent
// resolves to a place inside `root` (resolved as well). Refuses anything else.
Error removeTreeInside(const std::string& root, const std::string& path);

}  // namespace tavix::daemon::gc
