// File-system pieces of the trace store: id checks, paths below the root, directory
// listing and the measuring of a task directory. Internal to the store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavix::trace {

inline constexpr std::string_view kRunFileExt = ".jsonl";

// Task and run ids name a directory and a file below the root; they arrive from the
// server and from local requests, so anything that could step out of its place is
// refused. `kind` is the field name used in the message ("task_id", "run_id").
Error CheckID(std::string_view kind, std::string_view id);

// <parent>/<name>, refused unless it is a direct child of `parent`.
Result<std::string> ChildPath(const std::string& parent, std::string_view name);

// The extension of a file name: the text from its last ".", or nothing.
std::string_view FileExt(std::string_view name);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real directory; a link to one is not
};

// The entries of a directory without "." and "..", sorted by name. Errors are path
// errors ("open <dir>: ...") that match ErrNotExist when the directory is missing.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

struct FileStat {
  mode_t mode = 0;
  std::int64_t size = 0;
  SysTime modTime{};
};

// lstat(2): links are not followed.
Result<FileStat> Lstat(const std::string& path);

// What a task directory holds of run files.
struct TaskDirStats {
  int files = 0;
  std::int64_t bytes = 0;
  SysTime newest{};  // newest modification time of a run file; meaningful when files > 0
};

Result<TaskDirStats> MeasureTaskDir(const std::string& dir);

// Whether `path` lies strictly inside `root`, both made absolute and clean.
bool StrictlyInside(const std::string& root, const std::string& path);

}  // namespace tavix::trace
