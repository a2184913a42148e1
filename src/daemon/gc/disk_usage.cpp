/*
 * Measures task directories on disk and adds the results up per workspace, per root and across
 * roots. ScanDiskUsage walks root, workspace and task levels, has buildTaskUsage describe each
 * task, and sums the sizes on the way; ScanDiskUsageRoots repeats that for several roots with one
 * shared time. The ToJSON overloads at the end render the finished reports. Directories that
 * cannot be listed below the root are passed over, so a report can be partial without an error.
 */
#include "daemon/gc/disk_usage.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/gc/gc_fs.h"

namespace tavix::daemon::gc {
namespace {

// An empty whole gives 0 rather than a division by zero, which would put NaN in the report.
double ratio(std::int64_t part, std::int64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

std::vector<std::string> sortedPatterns(const std::vector<std::string>& patterns) {
  std::set<std::string> set = buildPatternSet(patterns);
  return {set.begin(), set.end()};
}

std::int64_t secondsSince(SysTime now, SysTime then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The caller has already checked that the entry is a directory.
bool isTaskDirName(std::string_view name) { return !name.empty() && name.front() != '.'; }

// Kind stays "unknown" when no metadata can be read, but metadata with an empty kind counts as
// "issue".
TaskDiskUsage buildTaskUsage(const std::string& path, const std::string& ws, const DirEntry& entry,
                             const std::vector<std::string>& patterns, SysTime now) {
  TaskDiskUsage t;
  t.Kind = "unknown";
  t.WorkspaceID = ws;
  t.WorkspaceShort = ShortID(ws);
  t.TaskShort = entry.name;
  t.Path = path;
  if (auto meta = execenv::ReadGCMeta(path)) {
    t.Kind = meta->Kind.empty() ? "issue" : meta->Kind;
    if (auto done = ParseRFC3339(TrimSpace(meta->CompletedAt)); done && !TrimSpace(meta->CompletedAt).empty()) {
      t.AgeSeconds = secondsSince(now, *done);
    }
  }
  // The directory's modification time stands in when there is no usable completion time, and also
  // when that time lies less than a second back or in the future, since both give an age of 0 or
  // below.
  if (t.AgeSeconds <= 0) {
    SysTime mtime{std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(entry.mtimeNs))};
    t.AgeSeconds = secondsSince(now, mtime);
  }
  auto [size, artifacts] = taskSize(path, patterns);
  t.SizeBytes = size;
  t.ArtifactSizeBytes = artifacts;
  return t;
}

}  // namespace

// For example "12ab-34cd-56ef" becomes "12ab34cd"; an id with fewer than 8 characters left is
// returned whole.
std::string ShortID(std::string_view id) {
  std::string s;
  for (char c : id) {
    if (c != '-') s.push_back(c);
  }
  if (s.size() > 8) s.resize(8);
  return s;
}

// Artifact bytes are part of the total, not added to it: 10 bytes of plain files and a matching
// directory of 90 give {100, 90}. An empty path or one that cannot be resolved gives zeros.
std::pair<std::int64_t, std::int64_t> taskSize(const std::string& path, const std::vector<std::string>& patterns) {
  if (path.empty()) return {0, 0};
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {0, 0};
  std::set<std::string> set = buildPatternSet(patterns);
  std::int64_t total = 0, artifacts = 0;
  // The callback returns true to descend into a directory and false to leave it.
  walkTree(buf, [&](const std::string& dir, const DirEntry& e) {
    if (e.isRegular()) {
      total += e.size;
      return false;
    }
    // This test comes before the pattern test, so a .git directory met here is not counted even if
    // a pattern names it.
    if (!e.isDir() || e.name == ".git") return false;
    if (!set.count(e.name)) return true;
    // A matching directory is measured as a whole and not entered; descending as well would count
    // its files twice.
    std::int64_t n = dirSize(JoinPath(dir, e.name));
    total += n;
    artifacts += n;
    return false;
  });
  return {total, artifacts};
}

Result<DiskUsageReport> ScanDiskUsage(const std::string& root, const std::vector<std::string>& patterns,
                                      std::optional<SysTime> now) {
  if (root.empty()) return tl::unexpected(NewError("disk-usage: workspaces root is required"));
  DiskUsageReport r;
  r.WorkspacesRoot = root;
  r.GeneratedAt = now ? *now : std::chrono::system_clock::now();
  r.ArtifactPatterns = sortedPatterns(patterns);
  auto entries = listDir(root);
  if (!entries) {
    // A root that does not exist yet is an empty report, with both lists still null; any other
    // listing failure is an error.
    if (listDirErrno(entries.error()) == ENOENT) return r;
    return tl::unexpected(Wrap(entries.error(), "disk-usage: read workspaces root"));
  }
  std::vector<TaskDiskUsage> tasks;
  std::vector<WorkspaceDiskUsage> workspaces;
  for (const DirEntry& ws : *entries) {
    if (!ws.isDir() || !isIDLikeName(ws.name)) continue;
    std::string wsDir = JoinPath(root, ws.name);
    auto inner = listDir(wsDir);
    if (!inner) continue;
    // Filled at the first task directory, so a workspace without one does not appear in the report
    // or its count.
    std::optional<WorkspaceDiskUsage> rec;
    for (const DirEntry& e : *inner) {
      if (!e.isDir() || !isTaskDirName(e.name)) continue;
      TaskDiskUsage t = buildTaskUsage(JoinPath(root, ws.name, e.name), ws.name, e, patterns, r.GeneratedAt);
      r.TotalSizeBytes += t.SizeBytes;
      r.TotalArtifactSizeBytes += t.ArtifactSizeBytes;
      if (!rec) {
        rec.emplace();
        rec->WorkspaceID = ws.name;
        rec->WorkspaceShort = ShortID(ws.name);
      }
      ++rec->TaskCount;
      rec->SizeBytes += t.SizeBytes;
      rec->ArtifactSizeBytes += t.ArtifactSizeBytes;
      // The maximum starts from 0, so a task dated in the future cannot make the oldest age
      // negative.
      rec->OldestAgeSeconds = std::max(rec->OldestAgeSeconds, t.AgeSeconds);
      tasks.push_back(std::move(t));
    }
    if (rec) {
      rec->ArtifactRatio = ratio(rec->ArtifactSizeBytes, rec->SizeBytes);
      workspaces.push_back(std::move(*rec));
    }
  }
  // Largest first; the stable sort keeps the listing order among equal sizes.
  auto bySize = [](const auto& a, const auto& b) { return a.SizeBytes > b.SizeBytes; };
  std::stable_sort(tasks.begin(), tasks.end(), bySize);
  std::stable_sort(workspaces.begin(), workspaces.end(), bySize);
  r.TotalTaskCount = static_cast<int>(tasks.size());
  r.TotalWorkspaceCount = static_cast<int>(workspaces.size());
  // Taken from the summed bytes, not averaged over workspaces: 90 of 100 and 0 of 900 give 0.09,
  // not 0.45.
  r.TotalArtifactRatio = ratio(r.TotalArtifactSizeBytes, r.TotalSizeBytes);
  // With no tasks found, the task list stays null while the workspace list below becomes an empty
  // array.
  if (!tasks.empty()) r.Tasks = std::move(tasks);
  r.Workspaces = std::move(workspaces);
  return r;
}

// The first root that fails ends the scan and drops what was gathered. A missing root does not
// fail; it adds an empty report.
Result<AggregateDiskUsageReport> ScanDiskUsageRoots(const std::vector<DiskUsageRoot>& roots,
                                                    const std::vector<std::string>& patterns,
                                                    std::optional<SysTime> now) {
  AggregateDiskUsageReport a;
  a.GeneratedAt = now ? *now : std::chrono::system_clock::now();
  a.ArtifactPatterns = sortedPatterns(patterns);
  for (const DiskUsageRoot& root : roots) {
    // Passing the time on keeps ages comparable between roots.
    auto r = ScanDiskUsage(root.Root, patterns, a.GeneratedAt);
    if (!r) return tl::unexpected(r.error());
    a.TotalTaskCount += r->TotalTaskCount;
    a.TotalWorkspaceCount += r->TotalWorkspaceCount;
    a.TotalSizeBytes += r->TotalSizeBytes;
    a.TotalArtifactSizeBytes += r->TotalArtifactSizeBytes;
    if (!a.Roots) a.Roots.emplace();
    // The totals above must be read before the report is moved away here.
    a.Roots->push_back({root.Profile, std::move(*r)});
  }
  a.TotalArtifactRatio = ratio(a.TotalArtifactSizeBytes, a.TotalSizeBytes);
  return a;
}

// Counts without measuring any sizes, which makes it much cheaper than a scan. Listing failures
// are not reported: an unreadable root gives 0 and an unreadable workspace adds nothing.
int countDiskUsageTaskDirs(const std::string& root) {
  auto entries = listDir(root);
  if (!entries) return 0;
  int n = 0;
  for (const DirEntry& ws : *entries) {
    if (!ws.isDir() || !isIDLikeName(ws.name)) continue;
    auto inner = listDir(JoinPath(root, ws.name));
    if (!inner) continue;
    for (const DirEntry& e : *inner) {
      if (e.isDir() && isTaskDirName(e.name)) ++n;
    }
  }
  return n;
}

namespace {

// Keeps an absent list (null) apart from one that is present but empty ([]).
template <class T>
OrderedJson listJSON(const nullableList<T>& list) {
  if (!list) return nullptr;
  OrderedJson arr = OrderedJson::array();
  for (const T& v : *list) arr.push_back(ToJSON(v));
  return arr;
}

}  // namespace

OrderedJson ToJSON(const TaskDiskUsage& t) {
  OrderedJson j;
  j["workspace_id"] = t.WorkspaceID;
  j["workspace_short"] = t.WorkspaceShort;
  j["task_short"] = t.TaskShort;
  j["path"] = t.Path;
  j["kind"] = t.Kind;
  j["parent_status"] = t.ParentStatus;
  j["age_seconds"] = t.AgeSeconds;
  j["size_bytes"] = t.SizeBytes;
  j["artifact_size_bytes"] = t.ArtifactSizeBytes;
  return j;
}

OrderedJson ToJSON(const WorkspaceDiskUsage& w) {
  OrderedJson j;
  j["workspace_id"] = w.WorkspaceID;
  j["workspace_short"] = w.WorkspaceShort;
  j["task_count"] = w.TaskCount;
  j["size_bytes"] = w.SizeBytes;
  j["artifact_size_bytes"] = w.ArtifactSizeBytes;
  j["artifact_ratio"] = w.ArtifactRatio;
  j["oldest_age_seconds"] = w.OldestAgeSeconds;
  return j;
}

OrderedJson ToJSON(const DiskUsageReport& r) {
  OrderedJson j;
  j["workspaces_root"] = r.WorkspacesRoot;
  j["generated_at"] = FormatRFC3339Nano(r.GeneratedAt);
  j["artifact_patterns"] = r.ArtifactPatterns;
  j["tasks"] = listJSON(r.Tasks);
  j["workspaces"] = listJSON(r.Workspaces);
  j["total_task_count"] = r.TotalTaskCount;
  j["total_workspace_count"] = r.TotalWorkspaceCount;
  j["total_size_bytes"] = r.TotalSizeBytes;
  j["total_artifact_size_bytes"] = r.TotalArtifactSizeBytes;
  j["total_artifact_ratio"] = r.TotalArtifactRatio;
  return j;
}

OrderedJson ToJSON(const RootDiskUsage& r) {
  OrderedJson j;
  j["profile"] = r.Profile;
  j["report"] = ToJSON(r.Report);
  return j;
}

// Workspaces and tasks appear only inside each root's nested report; the totals here cover all
// roots together.
OrderedJson ToJSON(const AggregateDiskUsageReport& r) {
  OrderedJson j;
  j["generated_at"] = FormatRFC3339Nano(r.GeneratedAt);
  j["artifact_patterns"] = r.ArtifactPatterns;
  j["roots"] = listJSON(r.Roots);
  j["total_task_count"] = r.TotalTaskCount;
  j["total_workspace_count"] = r.TotalWorkspaceCount;
  j["total_size_bytes"] = r.TotalSizeBytes;
  j["total_artifact_size_bytes"] = r.TotalArtifactSizeBytes;
  j["total_artifact_ratio"] = r.TotalArtifactRatio;
  return j;
}

}  // namespace tavix::daemon::gc
