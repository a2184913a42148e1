// A task's execution environment: a directory tree below the workspaces root with the
// agent's working directory, the context, marker and skill files the agent reads, and
// per agent kind a private home or configuration file.
//
//   <workspaces root>/<workspace id>/<task id>/   the environment root
//       workdir/   the agent's working directory (absent for a local-directory task)
//       output/ logs/
//       .managed_env.json .gc_meta.json .tavix_sidecar_manifest.json ...
//
// Prepare builds a fresh environment; Reuse refreshes the working directory an earlier
// run on the same issue left behind, and gives nothing when that directory may not be
// used, so that the caller prepares afresh.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/provider_steps.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

// The goal binding of a Codex goal execution.
struct GoalEnvironment {
  std::string ID{};
  std::string RuntimeID{};
  std::string OriginatorID{};
  bool Resume = false;
};

struct PrepareParams {
  std::optional<GoalEnvironment> Goal{};
  std::string WorkspacesRoot{};
  std::string WorkspaceID{};
  std::string TaskID{};
  std::string AgentName{};
  std::string Profile{};
  std::string Provider{};
  std::string CodexVersion{};
  std::string OpenclawBin{};
  std::string OpenclawModel{};
  std::string McpConfig{};  // raw JSON
  std::string CursorMcpAuthSource{};
  OpenclawGatewayPin OpenclawGateway{};
  std::string LocalWorkDir{};  // an assigned local directory; empty for an ordinary task
  std::string HermesSourceHome{};
  bool HermesSourceMustExist = false;
  std::map<std::string, std::string> HermesEnv{};
  std::map<std::string, std::string> ClaudeManagedEnv{};
  std::optional<execenv::CodexGatewayProvider> CodexGatewayProvider{};
  TaskContextForEnv Task{};
  // Told of a task's root as soon as it exists and carries its marker, before anything
  // slow is put in it, so the root can be recorded for garbage collection even when the
  // daemon dies during the rest of the preparation. Empty: nobody is told.
  std::function<void(const std::string& root)> RootCreated{};
};

struct ReuseParams {
  std::optional<GoalEnvironment> Goal{};
  std::string WorkspacesRoot{};
  std::string WorkDir{};  // the earlier run's working directory
  std::string Provider{};
  std::string CodexVersion{};
  std::string ResumeSessionID{};
  std::string OpenclawBin{};
  std::string OpenclawModel{};
  std::string McpConfig{};
  std::string CursorMcpAuthSource{};
  OpenclawGatewayPin OpenclawGateway{};
  std::string Profile{};
  bool LocalDirectory = false;
  std::string HermesSourceHome{};
  bool HermesSourceMustExist = false;
  std::map<std::string, std::string> HermesEnv{};
  std::map<std::string, std::string> ClaudeManagedEnv{};
  std::optional<execenv::CodexGatewayProvider> CodexGatewayProvider{};
  TaskContextForEnv Task{};
};

// One prepared environment, held by the task runner for the task's lifetime.
class Environment {
 public:
  std::string RootDir;
  std::string WorkDir;
  // The work dir is a local directory assigned to the task: when the task ends, the
  // runner takes the runtime brief and the recorded additions out of it again.
  bool LocalDirectory = false;
  std::string CodexHome;
  std::string TaskHome;
  std::string OpenclawConfigPath;
  std::string OpenclawIncludeRoot;
  std::string CursorDataDir;
  std::string HermesHome;
  std::string ClaudeSettingsPath;

  // The task's skills after the local-preview rule; the runtime brief gets these.
  const std::vector<SkillContextForEnv>& EffectiveAgentSkills() const { return effectiveAgentSkills_; }
  const Logger& TaskLogger() const { return logger_; }

  // Releases the goal execution lease when the environment holds one; only the first
  // call does anything.
  Error ReleaseGoalLease();

 private:
  friend Result<Environment> Prepare(const PrepareParams& params, const Logger& logger);
  friend std::optional<Environment> Reuse(const ReuseParams& params, const Logger& logger);

  GoalLeaseRelease goalLeaseRelease_;
  std::vector<SkillContextForEnv> effectiveAgentSkills_;
  Logger logger_;
};

// Where a task's environment root is or will be, without touching the disk: the
// workspaces root, the workspace id and the whole task id, joined and cleaned. "" when
// any is empty, or when either id is not one safe path segment.
std::string PredictRootDir(const std::string& workspacesRoot, const std::string& workspaceID,
                           const std::string& taskID);

// Nothing for an id that is one safe path segment (not empty, no "/", "\" or NUL, not
// "." or ".."); otherwise "invalid <what> <quoted id>: ...".
Error checkServerID(std::string_view what, std::string_view id);

Result<Environment> Prepare(const PrepareParams& params, const Logger& logger);
std::optional<Environment> Reuse(const ReuseParams& params, const Logger& logger);

// Whether `workDir` is the workdir of an environment root this daemon prepared in the
// workspace for this issue and agent: <workspaces root>/<workspace>/<name>/workdir
// (links resolved), with a matching provenance record and agent-task marker.
bool IsManagedPriorWorkdir(const std::string& workspacesRoot, const std::string& workDir,
                           const std::string& workspaceID, const std::string& issueID, const std::string& agentID);

// A goal's root is never removed: its base name begins "goal-", or its identity file
// exists or cannot be examined.
bool IsGoalProtectedRoot(const std::string& dir);

// The skill list after the local-preview rule, and whether the built-in local preview
// skill was dropped because another skill or a native entry takes its name.
std::pair<std::vector<SkillContextForEnv>, bool> effectiveAgentSkills(const std::string& workDir,
                                                                      std::string_view provider,
                                                                      const std::vector<SkillContextForEnv>& skills);

// The Codex home's skills: cleared, seeded with the user's own, then the task's.
Error hydrateCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& skills,
                         const Logger& logger);

}  // namespace tavix::execenv
