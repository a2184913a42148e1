// Collection of expired task traces.

#include "daemon/trace/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "daemon/trace/jsonl_file.h"
#include "daemon/trace/paths.h"

namespace tavix::trace {

namespace {

// A directory without run files leaves stats.newest at its default, which would look long expired,
// so the directory's own time stands in.
SysTime newestTime(const TaskDirStats& stats, SysTime dirTime) {
  return stats.files > 0 ? stats.newest : dirTime;
}

}  // namespace

// Measures each task directory without the store's lock, then leaves the final decision to
// deleteTaskTraceIfExpired, which measures again under the locks. A failure on one task becomes a
// warning and the walk goes on.
std::pair<TraceGCStats, std::vector<std::string>> JSONLStore::GC(SysTime cutoff) {
  TraceGCStats totals;
  std::vector<std::string> warnings;

  auto entries = ReadDir(root_);
  if (!entries) {
    if (!Is(entries.error(), ErrNotExist)) {
      warnings.push_back(fmt::format("read trace root: {}", entries.error().Message()));
    }
    return {totals, warnings};
  }

  for (const DirEntry& e : *entries) {
    if (!e.isDir) continue;
    const std::string taskDir = JoinPath(root_, e.name);
    auto st = Lstat(taskDir);
    if (!st || S_ISLNK(st->mode)) continue;
    if (!StrictlyInside(root_, taskDir)) continue;

    auto stats = MeasureTaskDir(taskDir);
    if (!stats) {
      warnings.push_back(fmt::format("stat task dir {}: {}", e.name, stats.error().Message()));
      continue;
    }
    // A time equal to the cutoff counts as expired: with a cutoff of 12:00, a newest write at
    // 12:00 goes and one at 12:01 stays.
    if (newestTime(*stats, st->modTime) > cutoff) continue;

    auto [removed, err] = deleteTaskTraceIfExpired(e.name, taskDir, st->modTime, cutoff);
    if (err) warnings.push_back(fmt::format("remove task dir {}: {}", e.name, err.Message()));
    // Added even when err is set, because a directory can be removed although closing one of its
    // files failed.
    totals.TaskDirsRemoved += removed.TaskDirsRemoved;
    totals.FilesRemoved += removed.FilesRemoved;
    totals.BytesReclaimed += removed.BytesReclaimed;
  }
  return {totals, warnings};
}

std::pair<TraceGCStats, Error> JSONLStore::deleteTaskTraceIfExpired(const std::string& taskID,
                                                                    const std::string& taskDir,
                                                                    SysTime dirTime,
                                                                    SysTime cutoff) {
  // Store lock first, then the task's file locks: the same order as Append, so an
  // append either finishes its write before the files go, or finds no open file and
  // starts a new one after the directory is gone.
  std::lock_guard storeLock(mu_);
  // The slash keeps task "a1" from matching the keys of task "a10", which start with "a10/".
  const std::string prefix = taskID + "/";
  struct openHandle {
    std::string key;
    std::shared_ptr<jsonlFile> jf;
  };
  // Declared before fileLocks so that it is destroyed after them: once open_ drops its reference,
  // these pointers keep each mutex alive until it is unlocked.
  std::vector<openHandle> handles;
  std::vector<std::unique_lock<std::mutex>> fileLocks;  // released before storeLock
  for (auto it = open_.lower_bound(prefix); it != open_.end() && it->first.starts_with(prefix);
       ++it) {
    handles.push_back(openHandle{it->first, it->second});
    fileLocks.emplace_back(it->second->mu);
  }

  // An append may have written since GC measured the directory, so the age is checked again now
  // that no append can run on this task.
  auto stats = MeasureTaskDir(taskDir);
  if (!stats) {
    if (Is(stats.error(), ErrNotExist)) return {TraceGCStats{}, Error()};
    return {TraceGCStats{}, stats.error()};
  }
  if (newestTime(*stats, dirTime) > cutoff) return {TraceGCStats{}, Error()};

  Error closeErr;
  // A failed close is remembered but does not stop the removal; the first such error is returned
  // with the totals.
  for (const openHandle& h : handles) {
    if (Error err = h.jf->closeFile(); err && !closeErr) closeErr = err;
    open_.erase(h.key);
  }

  std::error_code ec;
  std::filesystem::remove_all(taskDir, ec);
  if (ec) return {TraceGCStats{}, PathErr("unlinkat", taskDir, ec.value())};

  TraceGCStats removed;
  removed.TaskDirsRemoved = 1;
  // Counts run files only, although remove_all takes whatever else the directory held.
  removed.FilesRemoved = stats->files;
  removed.BytesReclaimed = stats->bytes;
  return {removed, closeErr};
}

}  // namespace tavix::trace
