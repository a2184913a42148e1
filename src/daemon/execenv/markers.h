// The small JSON files that mark directories the daemon manages:
//  - .tavix_task_root.json in an environment root: the daemon made this directory for
//    a task (garbage collection removes no directory without it, see gc.h);
//  - .tavix/agent-task.json in a work directory names the task it was prepared for;
//  - .tavix/daemon_task_context.json in the workspaces root marks the whole tree.
// (The channel-context-read marker beside the agent-task marker, which the command line
// writes, is protocol/channel_context_marker.h.) Each carries a managed_by value naming its writer. Writers never overwrite another
// writer's file or anything but a regular file; readers treat such a path as absent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavix::execenv {

struct sidecarManifest;
struct TaskContextForEnv;

inline constexpr std::string_view kAgentTaskMarkerManagedBy = "tavix-daemon";
inline constexpr std::string_view kWorkspacesRootMarkerManagedBy = "tavix-daemon-task";
inline constexpr std::string_view kTaskRootMarkerFile = ".tavix_task_root.json";
inline constexpr std::string_view kTaskRootMarkerManagedBy = "tavix-daemon-task-root";

struct AgentTaskMarkerData {
  std::string ManagedBy{};
  std::string WorkspaceID{};
  std::string TaskID{};
  std::string AgentID{};
  std::string IssueID{};

  friend bool operator==(const AgentTaskMarkerData&, const AgentTaskMarkerData&) = default;
};

// The agent-task marker's path in a work directory.
std::string agentTaskMarkerPath(const std::string& workDir);

// Before anything is written: `.tavix` must be a real directory or absent, and an
// existing marker must be the daemon's own regular file.
Error preflightAgentTaskMarker(const std::string& workDir);

// Whether something is at the marker path, and why it cannot be the daemon's marker.
std::pair<bool, Error> inspectAgentTaskMarker(const std::string& markerPath);

// Writes the marker for this task, through the manifest when one is given; an earlier
// marker of the daemon's own is replaced (and restored by the clean-up).
Error writeAgentTaskMarker(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& task);

// The marker and true only for a valid marker of the daemon's own with a task id.
std::pair<AgentTaskMarkerData, bool> ReadAgentTaskMarker(const std::string& workDir);

// The marker names this workspace, issue and agent (all given) and some task.
bool AgentTaskMarkerMatches(const std::string& workDir, std::string_view workspaceID, std::string_view issueID,
                            std::string_view agentID);

// Marks an environment root as made by the daemon for this workspace and task.
Error WriteTaskRootMarker(const std::string& root, std::string_view workspaceID, std::string_view taskID);
// Whether the root carries that marker: a regular file (never a link, never read, so
// no special file can hold the caller up).
bool HasTaskRootMarker(const std::string& root);

// Makes sure the workspaces root carries the daemon's marker; a foreign marker is an
// error, a file there that is not JSON is replaced.
Error EnsureWorkspacesRootMarker(const std::string& workspacesRoot);

// Replaces the marker file by rename.
Error writeWorkspacesRootMarkerAtomic(const std::string& markerPath, std::string_view data);

}  // namespace tavix::execenv
