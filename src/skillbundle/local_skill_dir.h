// The skills a user keeps in an agent program's skills folder on this machine, read
// the one careful way every reader of them shares (the local-skills listing and
// import, the seeding of a task's Codex home): a skill is a directory holding a
// SKILL.md, found at most kMaxSearchDepth directories below the folder; a directory
// whose real location lies outside the folder (a link out of it) is no skill; inside a
// skill no link is followed; and the file, size and count limits of bundle_policy.h
// end a skill's collection as soon as one is passed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavix::skillbundle {

// Directories 0..kMaxSearchDepth below a skills folder may hold skills.
inline constexpr int kMaxSearchDepth = 4;

// One file of a skill directory other than its SKILL.md.
struct SkillFile {
  std::string Path;  // relative to the skill directory, cleaned
  std::string Content;
};

// True for an entry of a skills folder that is never searched: hidden entries and
// licence files.
bool IsIgnoredSkillEntry(std::string_view name);

// The path with its links resolved; nothing when it cannot be resolved.
std::optional<std::string> RealPath(const std::string& path);

// The names in the directory but "." and "..", in byte order; nothing when it cannot be
// read.
std::optional<std::vector<std::string>> SortedDirEntries(const std::string& dir);

// The path with its links resolved, when that lies inside `rootReal` (itself a
// resolved path); nothing when it lies elsewhere or cannot be resolved.
std::optional<std::string> RealPathWithin(const std::string& rootReal, const std::string& path);

// Calls `found` for each skill directory below `root` in byte order of names, with its
// path under `root` and the relative path from `root` ("a/b"). The search does not
// descend into a skill, enters each real directory once and never leaves the folder.
void FindSkillDirs(const std::string& root,
                   const std::function<void(const std::string& path, const std::string& rel)>& found);

// The skill directory's SKILL.md: a regular file inside the skill directory (links
// resolved) of at most kMaxFileBytes, read without blocking on a FIFO or a device.
Result<std::string> ReadSkillDocument(const std::string& skillDir);

struct SkillWalkOptions {
  bool withContents = false;
  // Every regular file but the top SKILL.md, not only the companion files a bundle
  // carries (ShouldSkipFile): what a copy of the skill needs. Skipped directories stay
  // skipped.
  bool everyFile = false;
};

// The skill's files, sorted by path. Links and what is not a regular file are passed
// over, and so is a file above kMaxFileBytes; more than kMaxFiles files or
// kMaxTotalBytes in total is TooManyFilesError or TotalSizeError.
Result<std::vector<SkillFile>> CollectSkillFiles(const std::string& skillDir, SkillWalkOptions opts = {});

}  // namespace tavix::skillbundle
