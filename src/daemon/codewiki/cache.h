// The local, read-only copies of code-wiki snapshots: where a copy lives, how its
// version stamp is read, how a copy is replaced whole, and the link that shows a copy
// inside a task's work directory.
//
// A copy is <workspaces root>/<workspace id>/.code-wiki/<wiki project id>: the pages
// at their relative paths and ".meta.json" with the project id and the stamp. A
// replacement writes a sibling staging directory ("<id>.tmp-XXXXXX") and swaps it in
// with one rename, so a reader sees the old copy or the new one, never a half-written
// one. Writing the staging directory is the long part and needs no lock; only the swap
// must be serialised with the currency tests, which CodeWikiSync does.
//
// Locks: stagingMu (in cache.cpp, process-wide) is held only while the leftovers of
// crashed or stopped replacements are looked for and a new staging directory is made
// and locked, so one replacement never takes another's staging directory for a
// leftover; the leftovers are removed after it. Each staging
// directory carries an flock while its replacement lives; a leftover is one whose lock
// is free.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/serverlink/gc_records.h"

namespace tavix::codewiki {

using daemon::CodeWikiPage;

// A page path is at most this long, a page at most this large; others are passed over.
inline constexpr std::size_t kMaxWikiPagePathBytes = 500;
inline constexpr std::size_t kMaxWikiPageBytes = std::size_t{2} << 20;

// Once the context a copy was staged under has ended (the daemon is stopping), what the
// copy leaves is removed for at most this long: a copy of tens of thousands of pages on
// a busy disk takes seconds to remove, longer than the stop may wait. The rest stays,
// unlocked, as a leftover the next replacement of that copy clears.
inline constexpr std::chrono::milliseconds kStopCleanupBudget{1000};

// Whether an id can stand as one directory name: non-empty after trimming, not "." or
// "..", no "/" or backslash.
bool validCacheKey(std::string_view id);

// The copy's directory; "" when the root is blank or an id is no valid directory name.
std::string CodeWikiCacheDir(const std::string& workspacesRoot, const std::string& workspaceID,
                             const std::string& wikiProjectID);

// The trimmed "synced_at" of the copy's .meta.json; "" when it is missing or unreadable.
std::string LocalWikiSyncedAt(const std::string& cacheDir);

// Whether the copy exists and carries exactly this (trimmed, non-empty) stamp.
bool WikiCacheCurrent(const std::string& cacheDir, const std::string& syncedAt);

// A relative, "/"-separated page path that stays below the copy: at most 500 bytes,
// ending in ".md", without backslash, NUL, CR or LF and without empty, "." or ".."
// elements.
bool validWikiSnapshotPath(std::string_view path);

// A new copy written beside the copy it is to replace and not yet swapped in. What it
// leaves (the staging directory, or after Install the replaced copy) is removed when it
// is destroyed, so a caller holding the swap's lock lets it go after the lock; after the
// staging context's end only within the stop's cleanup budget.
class StagedWikiCopy {
 public:
  StagedWikiCopy(StagedWikiCopy&& other) noexcept;
  StagedWikiCopy& operator=(StagedWikiCopy&&) = delete;
  StagedWikiCopy(const StagedWikiCopy&) = delete;
  StagedWikiCopy& operator=(const StagedWikiCopy&) = delete;
  ~StagedWikiCopy();

  // Swaps the new copy in at the destination (the old copy goes aside at once). The
  // failures read "code wiki cache: rotate current: ..." and "code wiki cache:
  // install: ..." (the old copy is put back on the latter).
  Error Install();

 private:
  friend Result<StagedWikiCopy> StageCodeWikiCopy(const Context&, const std::string&, const std::string&,
                                                  const std::string&, const std::vector<CodeWikiPage>&,
                                                  std::chrono::milliseconds);
  StagedWikiCopy(std::string staging, std::string dest, int lockFd, Context ctx,
                 std::chrono::milliseconds stopCleanup);
  void removeLeft(const std::string& path) const;

  Context ctx_;
  std::chrono::milliseconds stopCleanup_;
  std::string staging_;  // "" once it was moved from
  std::string dest_;
  std::string discard_;  // after Install: where the replaced copy went
  int lockFd_ = -1;
  bool installed_ = false;
};

// Writes the valid pages and a .meta.json into a new staging directory beside the copy,
// without syncing page by page. Staging directories that a crashed or stopped
// replacement left beside the copy are removed first (after the context's end, within
// stopCleanup). Fails with "code wiki cache: invalid
// destination" for an empty directory, an unsafe id or a blank stamp, with the
// context's error when it ends during the writing (what was written is then removed
// within stopCleanup, the rest left as a leftover), and with the first file-system
// failure.
Result<StagedWikiCopy> StageCodeWikiCopy(const Context& ctx, const std::string& cacheDir,
                                         const std::string& wikiProjectID, const std::string& syncedAt,
                                         const std::vector<CodeWikiPage>& pages,
                                         std::chrono::milliseconds stopCleanup = kStopCleanupBudget);

// StageCodeWikiCopy, then Install.
Error ReplaceCodeWikiCache(const Context& ctx, const std::string& cacheDir, const std::string& wikiProjectID,
                           const std::string& syncedAt, const std::vector<CodeWikiPage>& pages);

// Points <workDir>/.tavix/code-wiki at the copy, replacing whatever is there.
Error linkWorkdirToWikiCache(const std::string& workDir, const std::string& cacheDir);

}  // namespace tavix::codewiki
