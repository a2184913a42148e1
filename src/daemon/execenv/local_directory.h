// Local-directory assignments: a project may name a directory on one member's machine
// as its working place, and a task of that project run by that member's daemon then
// works directly in it. This decides which directory a task gets on this daemon and
// whether that directory is safe and usable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

inline constexpr std::string_view kLocalDirectoryResourceType = "local_directory";

struct localDirectoryRef {
  std::string LocalPath{};  // "local_path"
  std::string DaemonID{};   // "daemon_id"
  std::string Label{};      // "label", optional
};

struct localDirectoryAssignment {
  localDirectoryRef Ref{};
  std::string AbsPath{};   // the normalised absolute path
  std::string RealPath{};  // AbsPath with every link resolved (AbsPath when that fails)
};

// What the task runner and the claim loop know of a task when they ask for its
// directory. A code-atlas task's local source is resolved by the code-atlas run
// itself and handed in whole: it then decides alone.
struct LocalDirectoryTaskFacts {
  bool IsLeaderTask = false;
  std::vector<ProjectResourceForEnv> ProjectResources{};
  bool IsCodeAtlasTask = false;
  std::optional<localDirectoryAssignment> CodeAtlasAssignment{};
  Error CodeAtlasError{};
};

// None for a leader task; the code-atlas answer for a code-atlas task; otherwise the
// one local_directory resource of the project that names this daemon.
Result<std::optional<localDirectoryAssignment>> localDirectoryAssignmentForTask(const LocalDirectoryTaskFacts& task,
                                                                                std::string_view daemonID);

Result<std::optional<localDirectoryAssignment>> findLocalDirectoryAssignment(
    const std::vector<ProjectResourceForEnv>& resources, std::string_view daemonID);

// The trimmed path, cleaned; it must be absolute.
Result<std::string> normalizeLocalPath(std::string_view path);

// Nothing when the directory may be used as a task's working place; otherwise an error
// whose text is shown to the user. `homeDir` empty means the home directory is not
// known.
Error validateLocalPath(const std::string& absPath, std::string_view homeDir);

// (reason, refused) for the given path and for its link-resolved form: protected roots
// and the home directory exactly, system trees and credential directories with
// everything below them.
std::pair<std::string, bool> isBlacklistedLocalPath(const std::string& path, std::string_view homeDir);
std::pair<std::string, bool> isBlacklistedRealPath(const std::string& realPath, std::string_view homeDir);

// The directory can be listed and a file created in it.
Error checkDirReadWrite(const std::string& dir);

}  // namespace tavix::execenv
