// The local, read-only copies of code-wiki snapshots: where a copy lives, how its
// version stamp is read, how a copy is replaced whole, and the link that shows a copy
// inside a task's work directory.
//
// A copy is <workspaces root>/<workspace id>/.code-wiki/<wiki project id>: the pages
// at their relative paths and ".meta.json" with the project id and the stamp. A
// replacement writes a sibling staging directory and swaps it in through a ".old"
// rotation, so a reader sees the old copy or the new one, never a half-written one.
//
// Nothing here takes a lock; CodeWikiSync serialises currency tests and replacements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/serverlink/gc_records.h"

namespace tavix::codewiki {

using daemon::CodeWikiPage;

// A page path is at most this long, a page at most this large; others are passed over.
inline constexpr std::size_t kMaxWikiPagePathBytes = 500;
inline constexpr std::size_t kMaxWikiPageBytes = std::size_t{2} << 20;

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

// Installs the valid pages and a .meta.json as the new copy. Staging directories that
// a crashed replacement left beside the copy are removed first. Fails with "code wiki
// cache: invalid destination" for an empty directory, an unsafe id or a blank stamp;
// the swap's failures read "code wiki cache: rotate current: ..." and "code wiki
// cache: install: ..." (the old copy is put back on the latter).
Error ReplaceCodeWikiCache(const std::string& cacheDir, const std::string& wikiProjectID, const std::string& syncedAt,
                           const std::vector<CodeWikiPage>& pages);

// Points <workDir>/.tavix/code-wiki at the copy, replacing whatever is there.
Error linkWorkdirToWikiCache(const std::string& workDir, const std::string& cacheDir);

}  // namespace tavix::codewiki
