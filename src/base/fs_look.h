// Looking at a path without following a symbolic link, for the small marker files that
// must be a regular file (or sit in a real directory) at the path itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/fs_read.h"

namespace tavix {

// What lstat saw at a path.
struct PathLook {
  int err = 0;  // 0, ENOENT or another errno
  mode_t mode = 0;
  bool Absent() const { return err == ENOENT; }
  bool Regular() const { return err == 0 && S_ISREG(mode); }
  bool Dir() const { return err == 0 && S_ISDIR(mode); }
};

inline PathLook LookAtPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno, 0};
  return {0, st.st_mode};
}

// The failed look as "lstat <path>: <cause>".
inline Error LookError(const std::string& path, const PathLook& l) {
  return PathErr("lstat", path, l.err);
}

// The content of the file when it is a readable regular file at the path itself.
inline Result<std::string> ReadRegularFileHere(const std::string& path) {
  PathLook l = LookAtPath(path);
  if (l.err != 0) return Fail(LookError(path, l));
  if (!l.Regular()) return Fail(Errorf("not a regular file: {}", path));
  return ReadRegularFile(path);
}

}  // namespace tavix
