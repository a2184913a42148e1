// Which files of a skill directory on this machine travel in a bundle, and how big a
// local skill may be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::skillbundle {

// Limits of a local skill: one file and the skill document each, all companion files
// together, and the number of companion files.
inline constexpr std::int64_t kMaxFileBytes = 1048576;
inline constexpr std::int64_t kMaxTotalBytes = 8388608;
inline constexpr int kMaxFiles = 128;

// The errors of a local skill past a limit: "local skill exceeds 128 files",
// "local skill exceeds 8388608 bytes in total", "SKILL.md exceeds 1048576 bytes".
Error TooManyFilesError();
Error TotalSizeError();
Error SkillDocumentSizeError();

struct NormalizedPath {
  std::string Path;  // the cleaned path; empty when refused
  bool OK = false;
};

// Trims white space, reads "\" as "/" and cleans the path lexically. Refuses ".",
// absolute paths and paths that climb out ("..", "../...").
NormalizedPath NormalizePath(std::string_view path);

// True for a directory whose contents never belong in a bundle (version control,
// dependency and build folders, caches, hidden directories, an empty name).
bool ShouldSkipDir(std::string_view name);

// True for a relative path that NormalizePath refuses or that lies below a skipped
// directory.
bool ShouldSkipPath(std::string_view path);

// True for a file that is not carried as a companion file: a skipped path, the skill
// document itself, licence files, hidden files and likely-binary files.
bool ShouldSkipFile(std::string_view path);

// True when the path's extension names a non-text format.
bool IsLikelyBinaryPath(std::string_view path);

}  // namespace tavix::skillbundle
