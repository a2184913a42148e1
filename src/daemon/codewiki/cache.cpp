// The local copies of code-wiki snapshots.
#include "daemon/codewiki/cache.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <stdio.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::codewiki {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMetaFile = ".meta.json";
constexpr std::string_view kStagingInfix = ".tmp-";

void removeTree(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// Removes the staging directories "<name>.tmp-*" beside the copy: a replacement that
// crashed left them, and the caller holds the only right to replace this copy.
void removeStaleStaging(const std::string& parent, const std::string& name) {
  std::error_code ec;
  stdfs::directory_iterator it(parent, ec);
  if (ec) return;
  const std::string prefix = name + std::string(kStagingInfix);
  for (const stdfs::directory_entry& entry : it) {
    const std::string base = entry.path().filename().string();
    if (HasPrefix(base, prefix)) removeTree(entry.path().string());
  }
}

// Moves the staging directory in for `dest`, the old copy out of the way first.
Error replaceDir(const std::string& staging, const std::string& dest) {
  const std::string old = dest + ".old";
  removeTree(old);
  if (::access(dest.c_str(), F_OK) == 0) {
    if (::rename(dest.c_str(), old.c_str()) != 0) {
      return Wrap(PathErr("rename", dest, errno), "code wiki cache: rotate current");
    }
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    Error err = PathErr("rename", staging, errno);
    (void)::rename(old.c_str(), dest.c_str());
    return Wrap(err, "code wiki cache: install");
  }
  removeTree(old);
  return {};
}

// Writes the valid pages below root; the first file-system failure ends it.
Error writeWikiPages(const std::string& root, const std::vector<CodeWikiPage>& pages) {
  if (TrimSpace(root).empty()) return {};
  if (Error err = MkdirAll(root, 0755)) return err;
  for (const CodeWikiPage& page : pages) {
    const std::string path = TrimSpace(page.Path);
    if (!validWikiSnapshotPath(path) || page.Content.size() > kMaxWikiPageBytes) continue;
    const std::string target = JoinPath(root, path);
    if (!HasPrefix(target, CleanPath(root) + "/")) continue;
    if (Error err = MkdirAll(PathDir(target), 0755)) return err;
    if (Error err = WriteFileAtomic(target, page.Content, 0644)) return err;
  }
  return {};
}

}  // namespace

bool validCacheKey(std::string_view raw) {
  const std::string id = TrimSpace(raw);
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string::npos && id.find('\\') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

std::string CodeWikiCacheDir(const std::string& workspacesRoot, const std::string& workspaceID,
                             const std::string& wikiProjectID) {
  if (TrimSpace(workspacesRoot).empty() || !validCacheKey(workspaceID) || !validCacheKey(wikiProjectID)) return {};
  return JoinPath(workspacesRoot, workspaceID, ".code-wiki", wikiProjectID);
}

std::string LocalWikiSyncedAt(const std::string& cacheDir) {
  if (cacheDir.empty()) return {};
  Result<std::string> text = ReadRegularFile(JoinPath(cacheDir, kMetaFile), 1 << 20);
  if (!text) return {};
  Result<Json> meta = ParseJSON(*text);
  if (!meta || !meta->is_object()) return {};
  std::string stamp;
  if (ReadField(*meta, "synced_at", stamp)) return {};
  return TrimSpace(stamp);
}

bool WikiCacheCurrent(const std::string& cacheDir, const std::string& syncedAt) {
  const std::string stamp = TrimSpace(syncedAt);
  if (stamp.empty() || cacheDir.empty()) return false;
  Result<bool> dir = IsDir(cacheDir);
  if (!dir || !*dir) return false;
  return LocalWikiSyncedAt(cacheDir) == stamp;
}

bool validWikiSnapshotPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxWikiPagePathBytes || !HasSuffix(path, ".md") || path.front() == '/') {
    return false;
  }
  if (path.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) return false;
  for (const std::string& elem : Split(path, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

Error ReplaceCodeWikiCache(const std::string& cacheDir, const std::string& wikiProjectID, const std::string& syncedAt,
                           const std::vector<CodeWikiPage>& pages) {
  const std::string stamp = TrimSpace(syncedAt);
  if (cacheDir.empty() || !validCacheKey(wikiProjectID) || stamp.empty()) {
    return NewError("code wiki cache: invalid destination");
  }
  const std::string dest = CleanPath(cacheDir);
  const std::string parent = PathDir(dest);
  const std::string name = PathBase(dest);
  if (Error err = MkdirAll(parent, 0755)) return err;
  removeStaleStaging(parent, name);

  std::string pattern = JoinPath(parent, name + std::string(kStagingInfix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return PathErr("mkdtemp", pattern, errno);
  const std::string staging = pattern;
  struct stagingGuard {
    const std::string& dir;
    ~stagingGuard() { removeTree(dir); }
  } guard{staging};

  if (Error err = writeWikiPages(staging, pages)) return err;
  OrderedJson meta;
  meta["wiki_project_id"] = wikiProjectID;
  meta["synced_at"] = stamp;
  if (Error err = WriteFileAtomic(JoinPath(staging, kMetaFile), MarshalGo(meta), 0644)) return err;
  return replaceDir(staging, dest);
}

Error linkWorkdirToWikiCache(const std::string& workDir, const std::string& cacheDir) {
  if (workDir.empty() || cacheDir.empty()) return {};
  const std::string dir = JoinPath(workDir, ".tavix");
  if (Error err = MkdirAll(dir, 0755)) return err;
  const std::string link = JoinPath(dir, "code-wiki");
  removeTree(link);
  if (::symlink(cacheDir.c_str(), link.c_str()) != 0) return PathErr("symlink", link, errno);
  return {};
}

}  // namespace tavix::codewiki
