// Paths and files the way the rest of the system expects them: lexical path
// handling with Go's rules, whole-file reads, atomic replacement of files that other
// processes read, and directory creation. Failures are PathErrors such as
// "open /x: permission denied".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix {

// The shortest lexically equal path: repeated slashes become one, "." elements go,
// "dir/.." pairs go, ".." at the root goes; "" becomes ".". Trailing slashes are
// removed except for the root.
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are
// empty. A later absolute element does not replace the earlier ones:
// JoinPath("a", "/b") is "a/b".
std::string JoinPath(std::initializer_list<std::string_view> elems);
template <class... Ps>
  requires(std::convertible_to<const Ps&, std::string_view> && ...)
std::string JoinPath(const Ps&... elems) {
  return JoinPath({std::string_view(elems)...});
}

// All but the last element, cleaned ("." when there is no slash; "/" for "/x").
std::string PathDir(std::string_view path);
// The last element, trailing slashes ignored; "." for "", "/" for a path of slashes.
std::string PathBase(std::string_view path);

Result<std::string> ReadFile(const std::string& path);

// File times come from the kernel's coarse clock, which lags the clock a process reads
// by up to a tick (a few milliseconds): a file written just after a process read the
// time can carry a modification time before that reading. Asking whether a file was
// written since a moment this process read allows this much below it.
inline constexpr std::chrono::milliseconds kFileClockSlack{100};

// Replaces `path` with `data` so that readers see the old file or the new one, never
// a mix: a temporary file in the same directory (named from `tempPattern`, whose last
// "*" becomes random digits; appended when there is no "*"; the default is
// ".<base>.tmp-*") gets exactly `mode` (no umask), the data and an fsync, then is
// renamed over the target and the directory is synced. On failure the temporary file
// is removed and the old file is untouched. The directory sync is best effort: once the
// rename succeeded the new content is in place and that is reported as success.
// A target that exists and is neither a regular file, a symbolic link (the link itself
// is replaced) nor a directory is refused with "replace <path>: not a regular file".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPattern = "");

// Creates the directory and any missing parents with `mode` (less the umask); an
// existing directory is success, an existing non-directory is "mkdir <path>: not a
// directory".
Error MkdirAll(const std::string& path, mode_t mode);

// Whether the path names something (symbolic links followed: a dangling link is false).
bool PathExists(const std::string& path);
// Whether the path is a directory (links followed); the stat error when it cannot be
// read, so a missing path gives an error for which Is(err, ErrNotExist) holds.
Result<bool> IsDir(const std::string& path);

// Whether an errno of the error's chain (any branch) says that a device or a quota is
// out of space (ENOSPC, EDQUOT).
bool IsOutOfSpace(const Error& err);
// Writes `bytes` of zeros to a new hidden file in `dir` (".space-probe-*") and removes
// it again: whether the file system takes that much now. With `sync` the data is
// flushed as well, for file systems that reserve blocks only then. The error is the
// PathError of the step that failed ("create", "write" or "sync").
Error ProbeWrite(const std::string& dir, std::size_t bytes, bool sync);

}  // namespace tavix
