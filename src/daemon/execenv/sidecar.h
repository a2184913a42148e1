// The sidecar manifest: everything preparation adds to a work directory, recorded so
// that it can be taken away again without touching what was there before. A user's own
// directory keeps every file it had, byte for byte.
//
// Recorded writers never overwrite a path that exists. The files the daemon itself owns
// in a work directory (context summary, project record, channel snapshot, agent-task
// marker) are always written fresh for the task: when such a path already holds a
// regular file, its bytes and mode are copied into the environment root first and put
// back by the clean-up.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs_sync.h"

namespace tavix::execenv {

inline constexpr std::string_view kSidecarManifestName = ".tavix_sidecar_manifest.json";
inline constexpr std::string_view kLegacySidecarManifestName = ".pellumo_sidecar_manifest.json";
// Below the environment root: copies of the files a task replaced.
inline constexpr std::string_view kSidecarBackupDirName = ".tavix_sidecar_backups";

// "execenv: refuse to overwrite pre-existing path"; recognised by identity (Is).
extern const Error errPathPreExists;

struct replacedFile {
  std::string Path;    // the file in the work directory
  std::string Backup;  // its earlier bytes, in the environment root
  mode_t Mode = 0;     // its earlier permission bits

  friend bool operator==(const replacedFile&, const replacedFile&) = default;
};

struct sidecarManifest {
  std::vector<std::string> Files;  // created files, in creation order
  std::vector<std::string> Dirs;   // created directories, each after its parent
  std::vector<replacedFile> Replaced;
  // Where copies of replaced files go; not saved. Empty: existing files are refused.
  std::string backupDir;
};

// A new empty manifest whose replaced files are kept below `envRoot`.
sidecarManifest newSidecarManifest(const std::string& envRoot);

// Creates the directory and its missing parents; with a manifest, each directory that
// did not exist is recorded, outermost first.
Error recordMkdirAll(const std::string& path, mode_t mode, sidecarManifest* manifest);

// Without a manifest: writes the file, replacing an existing one. With one: the path
// must not exist (a dangling link counts as existing); the new file is recorded.
Error recordWriteFile(const std::string& path, std::string_view data, mode_t mode, sidecarManifest* manifest);

// For the daemon's own files: like recordWriteFile, but an existing regular file is
// replaced after its bytes and mode were saved for the clean-up. Anything else at the
// path, or a manifest without a backup directory, is refused with errPathPreExists.
Error recordReplaceFile(const std::string& path, std::string_view data, mode_t mode, sidecarManifest* manifest);

// The first free name among the slug, slug-tavix and slug-tavix-2 ... slug-tavix-63,
// with its full path. Creates nothing.
Result<std::pair<std::string, std::string>> allocateCollisionFreeSkillDir(const std::string& skillsDir,
                                                                          std::string_view baseSlug);

// Saves the manifest (an absent one as an empty object) in the environment root.
// Synced unless the caller says that nothing needs it after a crash.
Error writeSidecarManifest(const std::string& envRoot, const sidecarManifest* manifest,
                           WriteSync sync = WriteSync::kSynced);

// Takes away what the latest preparation recorded: created files, then replaced files
// restored, then created directories that are empty (deepest first), then the manifest.
// Every step is tried; the first failure is returned.
Error CleanupSidecars(const std::string& envRoot);

// Removes, with their contents, the recorded directories directly inside `skillsDir`.
Error removeReusedManagedSkillDirs(const std::string& envRoot, const std::string& skillsDir);

// (has entries, readable); a missing directory is (false, true).
std::pair<bool, bool> dirHasEntries(const std::string& dir);

// The manifest to read: the legacy name when only that file exists.
std::string sidecarManifestPathForRead(const std::string& envRoot);

// `legacy` when `canonical` does not exist and `legacy` does (links followed), else
// `canonical`.
std::string existingLegacyPathWhenCanonicalMissing(const std::string& canonical, const std::string& legacy);

// The manifest in the text of a manifest file.
Result<sidecarManifest> parseSidecarManifest(std::string_view text);

}  // namespace tavix::execenv
