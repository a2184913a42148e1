// The local copies of code-wiki snapshots.
#include "daemon/codewiki/cache.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_sync.h"
#include "base/fs_write.h"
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

// How long a removal may go on: while the context lives, without end; once it is seen
// ended (the daemon is stopping), for the stop's cleanup budget.
class removalBudget {
 public:
  removalBudget(const Context& ctx, std::chrono::milliseconds budget) : ctx_(ctx), budget_(budget) {}

  bool more() {
    if (!ctx_.Done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!endSeen_) {
      endSeen_ = true;
      until_ = now + budget_;
    }
    return now < until_;
  }

 private:
  const Context& ctx_;
  std::chrono::milliseconds budget_;
  bool endSeen_ = false;
  std::chrono::steady_clock::time_point until_;
};

// Removes the tree depth first while the budget lasts; says whether it is gone. An
// emptied directory is removed even past the budget, since that is one call.
bool removeTreeWithin(const std::string& path, removalBudget& budget) {
  std::error_code ec;
  const stdfs::file_status st = stdfs::symlink_status(path, ec);
  if (ec) return st.type() == stdfs::file_type::not_found;
  if (st.type() == stdfs::file_type::directory) {
    std::vector<std::string> children;
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path().string());
    }
    for (const std::string& child : children) {
      if (!budget.more() || !removeTreeWithin(child, budget)) break;
    }
  }
  return stdfs::remove(path, ec) && !ec;
}

// Serialises the clearing of leftovers with the making and locking of a new staging
// directory (see cache.h).
std::mutex stagingMu;

// Whether the directory is a leftover: a directory (not a link) whose flock nobody
// holds. A live replacement holds its staging directory's lock until it ends.
bool unlockedDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR || errno == ELOOP;  // a stray file or link: also a leftover
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// What crashed or stopped replacements left beside the copy: staging directories
// "<name>.tmp-*" that no live replacement holds, and an old rotation "<name>.old".
// Looked for under stagingMu; removed after it, since no replacement takes up a
// leftover again and a large one must hold up no other project's replacement.
std::vector<std::string> staleStaging(const std::string& parent, const std::string& name) {
  std::vector<std::string> stale;
  std::error_code ec;
  stdfs::directory_iterator it(parent, ec);
  if (ec) return stale;
  const std::string prefix = name + std::string(kStagingInfix);
  for (const stdfs::directory_entry& entry : it) {
    const std::string base = entry.path().filename().string();
    if (base == name + ".old" || (HasPrefix(base, prefix) && unlockedDir(entry.path().string()))) {
      stale.push_back(entry.path().string());
    }
  }
  return stale;
}

// Writes the valid pages below root; the first file-system failure, or the end of the
// context, ends it. The staging directory is this replacement's alone, so a page is
// written in place and not synced: the swap is what readers depend on.
Error writeWikiPages(const Context& ctx, const std::string& root, const std::vector<CodeWikiPage>& pages) {
  std::string lastDir = root;
  for (const CodeWikiPage& page : pages) {
    if (ctx.Done()) return ctx.Err();
    const std::string path = TrimSpace(page.Path);
    if (!validWikiSnapshotPath(path) || page.Content.size() > kMaxWikiPageBytes) continue;
    const std::string target = JoinPath(root, path);
    if (!HasPrefix(target, CleanPath(root) + "/")) continue;
    if (const std::string dir = PathDir(target); dir != lastDir) {
      if (Error err = MkdirAll(dir, 0755)) return err;
      lastDir = dir;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return PathErr("open", target, errno);
    Error err = WriteAll(fd, page.Content);
    if (::close(fd) != 0 && !err) err = PathErr("close", target, errno);
    if (err) return Wrapf(err, "write {}", target);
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

StagedWikiCopy::StagedWikiCopy(std::string staging, std::string dest, int lockFd, Context ctx,
                               std::chrono::milliseconds stopCleanup)
    : ctx_(std::move(ctx)),
      stopCleanup_(stopCleanup),
      staging_(std::move(staging)),
      dest_(std::move(dest)),
      lockFd_(lockFd) {}

StagedWikiCopy::StagedWikiCopy(StagedWikiCopy&& other) noexcept
    : ctx_(other.ctx_),
      stopCleanup_(other.stopCleanup_),
      staging_(std::exchange(other.staging_, {})),
      dest_(std::move(other.dest_)),
      discard_(std::exchange(other.discard_, {})),
      lockFd_(std::exchange(other.lockFd_, -1)),
      installed_(other.installed_) {}

StagedWikiCopy::~StagedWikiCopy() {
  if (!installed_ && !staging_.empty()) removeLeft(staging_);
  if (!discard_.empty()) removeLeft(discard_);
  // Only now is what removeLeft could not finish a leftover to the next replacement.
  if (lockFd_ >= 0) ::close(lockFd_);
}

void StagedWikiCopy::removeLeft(const std::string& path) const {
  removalBudget budget(ctx_, stopCleanup_);
  (void)removeTreeWithin(path, budget);
}

Error StagedWikiCopy::Install() {
  if (installed_ || staging_.empty()) return NewError("code wiki cache: install: nothing staged");
  if (::access(dest_.c_str(), F_OK) == 0) {
    // One exchange: the destination never goes missing for a reader.
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, dest_.c_str(), RENAME_EXCHANGE) == 0) {
      installed_ = true;
      discard_ = staging_;
      return {};
    }
    // A file system without the exchange: the old copy is rotated away first.
    const std::string old = staging_ + ".old";
    if (::rename(dest_.c_str(), old.c_str()) != 0) {
      return Wrap(PathErr("rename", dest_, errno), "code wiki cache: rotate current");
    }
    if (::rename(staging_.c_str(), dest_.c_str()) != 0) {
      Error err = PathErr("rename", staging_, errno);
      (void)::rename(old.c_str(), dest_.c_str());
      return Wrap(err, "code wiki cache: install");
    }
    installed_ = true;
    discard_ = old;
    return {};
  }
  if (::rename(staging_.c_str(), dest_.c_str()) != 0) {
    return Wrap(PathErr("rename", staging_, errno), "code wiki cache: install");
  }
  installed_ = true;
  return {};
}

Result<StagedWikiCopy> StageCodeWikiCopy(const Context& ctx, const std::string& cacheDir,
                                         const std::string& wikiProjectID, const std::string& syncedAt,
                                         const std::vector<CodeWikiPage>& pages,
                                         std::chrono::milliseconds stopCleanup) {
  const std::string stamp = TrimSpace(syncedAt);
  if (cacheDir.empty() || !validCacheKey(wikiProjectID) || stamp.empty()) {
    return Fail(NewError("code wiki cache: invalid destination"));
  }
  const std::string dest = CleanPath(cacheDir);
  const std::string parent = PathDir(dest);
  const std::string name = PathBase(dest);
  if (Error err = MkdirAll(parent, 0755)) return Fail(err);

  std::string staging = JoinPath(parent, name + std::string(kStagingInfix) + "XXXXXX");
  int lockFd = -1;
  std::vector<std::string> stale;
  {
    std::lock_guard lock(stagingMu);
    stale = staleStaging(parent, name);
    if (::mkdtemp(staging.data()) == nullptr) return Fail(PathErr("mkdtemp", staging, errno));
    lockFd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      Error err = PathErr("lock", staging, errno);
      if (lockFd >= 0) ::close(lockFd);
      removeTree(staging);
      return Fail(err);
    }
  }
  StagedWikiCopy copy(staging, dest, lockFd, ctx, stopCleanup);
  removalBudget budget(ctx, stopCleanup);
  for (const std::string& path : stale) {
    if (!budget.more()) break;
    (void)removeTreeWithin(path, budget);
  }
  if (Error err = writeWikiPages(ctx, staging, pages)) return Fail(err);
  if (ctx.Done()) return Fail(ctx.Err());
  OrderedJson meta;
  meta["wiki_project_id"] = wikiProjectID;
  meta["synced_at"] = stamp;
  if (Error err = WriteFileAtomic(JoinPath(staging, kMetaFile), MarshalGo(meta), 0644, "", WriteSync::kUnsynced)) {
    return Fail(err);
  }
  return copy;
}

Error ReplaceCodeWikiCache(const Context& ctx, const std::string& cacheDir, const std::string& wikiProjectID,
                           const std::string& syncedAt, const std::vector<CodeWikiPage>& pages) {
  Result<StagedWikiCopy> staged = StageCodeWikiCopy(ctx, cacheDir, wikiProjectID, syncedAt, pages);
  if (!staged) return staged.error();
  return staged->Install();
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
