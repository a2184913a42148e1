// A goal's own environment: one root per goal (and daemon profile) that every
// execution of the goal shares, the identity it was created for, and the goal
// execution lease, an exclusive non-blocking flock on the root's lock file that keeps
// two executions of one goal (in this daemon or another process) from running at once.
//
//   <workspaces root>/<workspace id>/goal-<goal id>-<16 hex digits of the profile digest>/
//       .goal_identity.json   who the root was made for (written once, 0600)
//       .goal_executor.lock   the lease's lock file (0600, never removed)
//       .goal_executor.json   the executor record; read here, written by the runner
//
// prepareGoalRoot and reuseGoalRoot (provider_steps.h) return with the lease held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/execenv.h"

namespace tavix::execenv {

inline constexpr std::string_view kGoalIdentityFile = ".goal_identity.json";
inline constexpr std::string_view kGoalLockFile = ".goal_executor.lock";
inline constexpr std::string_view kGoalExecutorFile = ".goal_executor.json";

// Parses as a UUID, is not all zeros and is written in the lower-case 36-character form.
bool isCanonicalGoalUUID(std::string_view id);

// The goal root, or "goal workspaces root must be absolute" / "invalid canonical goal
// identity".
Result<std::string> PredictGoalRootDir(const std::string& workspacesRoot, const std::string& workspaceID,
                                       const std::string& profile, const std::string& goalID);

struct goalEnvironmentIdentity {
  std::string GoalID;
  std::string RuntimeID;
  std::string OriginatorID;
  std::string WorkspaceID;
  std::string AgentID;
  std::string IssueID;
  std::string Profile;
  std::string WorkDir;
  bool LocalDirectory = false;
  bool operator==(const goalEnvironmentIdentity&) const = default;
};

std::string encodeGoalIdentity(const goalEnvironmentIdentity& id);

Result<goalEnvironmentIdentity> goalIdentity(std::string_view profile, std::string_view provider,
                                             const TaskContextForEnv& task,
                                             const std::optional<GoalEnvironment>& goal, const std::string& workDir,
                                             bool localDirectory);

// Exists and is a directory, not a symbolic link.
Error requireGoalDirectory(const std::string& path);
// No record, or one reading "prepared" or "stopped"; otherwise "goal executor exit
// unconfirmed" (a read error other than absence is returned as it is).
Error requireGoalExecutorStopped(const std::string& root);

// The lease: "goal executor lease unavailable: %w" when the lock file cannot be opened,
// "goal executor lease held: %w" when another open file holds the lock.
Result<GoalLeaseRelease> acquireGoalLease(const std::string& root);
// acquireGoalLease, then requireGoalExecutorStopped while it is held.
Result<GoalLeaseRelease> acquireGoalExecutionLease(const std::string& root);

Result<goalEnvironmentIdentity> readGoalIdentity(const std::string& root);
// Creates the identity file exclusively and syncs it.
Error writeGoalIdentity(const std::string& root, const goalEnvironmentIdentity& identity);

}  // namespace tavix::execenv
