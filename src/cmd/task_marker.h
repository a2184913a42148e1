// The marker files the daemon leaves in directories it manages, and the execution
// contexts they put a command into.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace tavix::cmd {

enum class TaskMarkerState : int {
  taskMarkerAbsent = 0,  // no marker and no trace of one
  taskMarkerOwned = 1,   // a regular marker file whose content is accepted
  taskMarkerUnsafe = 2,  // something is at the marker's place but cannot be trusted or read
};
using enum TaskMarkerState;

struct taskMarkerProbe {
  std::string Path;  // the marker path examined; empty when nothing was found
  TaskMarkerState State = taskMarkerAbsent;
};

using MarkerValidator = std::function<bool(std::string_view content)>;

inline constexpr const char* kAgentTaskMarker = ".tavix/agent-task.json";
inline constexpr const char* kDaemonTaskContextMarker = ".tavix/daemon_task_context.json";

bool validAgentTaskMarker(std::string_view content);
bool validDaemonTaskContextMarker(std::string_view content);

// Looks at one marker path without following symbolic links, except that the user's
// own configuration directory `configDir` (~/.tavix, which dotfiles setups often link
// elsewhere) is looked into through its link: the link alone is no marker.
taskMarkerProbe probeTaskMarker(const std::string& markerPath, const MarkerValidator& valid,
                                std::string_view configDir = {});
// Searches from `workDir` upwards; the nearest marker wins, even an untrustworthy one.
taskMarkerProbe findTaskMarkerFromCWD(const std::string& workDir, std::string_view relMarker,
                                      const MarkerValidator& valid,
                                      std::string_view configDir = {});

// ~/.tavix of `env`'s HOME; empty without a HOME.
std::string userConfigDir(const Env& env);

// Started by the daemon for an agent: its variables, or an agent-task marker above
// the working directory.
bool inAgentExecutionContext(const Env& env, const std::string& workDir);
// Any process the daemon manages: the agent context, the daemon's port variable, or
// the marker at the daemon's workspaces root.
bool inDaemonManagedExecutionContext(const Env& env, const std::string& workDir);

}  // namespace tavix::cmd
