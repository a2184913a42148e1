// The disk-usage report of a workspaces root: how much room each task directory and
// each workspace takes, and how much of it is in the artifact directories that
// garbage collection removes. Read-only, asks no server, runs on the caller's thread.
// Only id-like workspace names count (the daemon's dot-directories are its caches,
// not workspaces), and within a workspace its dot-directories (.skill-repos,
// .code-wiki) are caches, not task directories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavix::daemon::gc {

struct TaskDiskUsage {
  std::string WorkspaceID;
  std::string WorkspaceShort;
  std::string TaskShort;
  std::string Path;
  std::string Kind;
  std::string ParentStatus;
  std::int64_t AgeSeconds = 0;
  std::int64_t SizeBytes = 0;
  std::int64_t ArtifactSizeBytes = 0;
};

struct WorkspaceDiskUsage {
  std::string WorkspaceID;
  std::string WorkspaceShort;
  int TaskCount = 0;
  std::int64_t SizeBytes = 0;
  std::int64_t ArtifactSizeBytes = 0;
  double ArtifactRatio = 0;
  std::int64_t OldestAgeSeconds = 0;
};

// A list that is JSON null until something was put in it.
template <class T>
using nullableList = std::optional<std::vector<T>>;

struct DiskUsageReport {
  std::string WorkspacesRoot;
  SysTime GeneratedAt{};
  std::vector<std::string> ArtifactPatterns;
  nullableList<TaskDiskUsage> Tasks;
  nullableList<WorkspaceDiskUsage> Workspaces;
  int TotalTaskCount = 0;
  int TotalWorkspaceCount = 0;
  std::int64_t TotalSizeBytes = 0;
  std::int64_t TotalArtifactSizeBytes = 0;
  double TotalArtifactRatio = 0;
};

struct DiskUsageRoot {
  std::string Profile;
  std::string Root;
};

struct RootDiskUsage {
  std::string Profile;
  DiskUsageReport Report;
};

struct AggregateDiskUsageReport {
  SysTime GeneratedAt{};
  std::vector<std::string> ArtifactPatterns;
  nullableList<RootDiskUsage> Roots;
  int TotalTaskCount = 0;
  int TotalWorkspaceCount = 0;
  std::int64_t TotalSizeBytes = 0;
  std::int64_t TotalArtifactSizeBytes = 0;
  double TotalArtifactRatio = 0;
};

// The id without dashes, cut to 8 characters.
std::string ShortID(std::string_view id);

// The report of one root, measured at `now` (the system time when not given).
Result<DiskUsageReport> ScanDiskUsage(const std::string& root, const std::vector<std::string>& patterns,
                                      std::optional<SysTime> now = std::nullopt);
Result<AggregateDiskUsageReport> ScanDiskUsageRoots(const std::vector<DiskUsageRoot>& roots,
                                                    const std::vector<std::string>& patterns,
                                                    std::optional<SysTime> now = std::nullopt);

// The total size and the artifact size of a task directory.
std::pair<std::int64_t, std::int64_t> taskSize(const std::string& path, const std::vector<std::string>& patterns);

// The number of task directories under a root, by the same rules as the scan.
int countDiskUsageTaskDirs(const std::string& root);

OrderedJson ToJSON(const TaskDiskUsage& t);
OrderedJson ToJSON(const WorkspaceDiskUsage& w);
OrderedJson ToJSON(const DiskUsageReport& r);
OrderedJson ToJSON(const RootDiskUsage& r);
OrderedJson ToJSON(const AggregateDiskUsageReport& r);

}  // namespace tavix::daemon::gc
