// The steps of Prepare and Reuse that belong to single agent kinds, to goal executions
// and to the code wiki. Each has its final shape here; those whose own change has not
// landed yet do nothing, so Prepare and Reuse already call
// them at their places.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

struct sidecarManifest;
struct PrepareParams;
struct ReuseParams;

// Releases a goal execution lease; runs once.
using GoalLeaseRelease = std::function<Error()>;

struct GoalRoot {
  std::string root;
  GoalLeaseRelease release;
};

// A goal's own root and its execution lease, for a new execution and for one that
// continues (goal_root.cpp; goal_root.h has the rest of goal environments).
Result<GoalRoot> prepareGoalRoot(const PrepareParams& params);
Result<GoalRoot> reuseGoalRoot(const ReuseParams& params);

// Skills from the repositories the runtime configuration names (reserved names are the
// task's own skills).
Error materializeSkillRepos(const std::string& workDir, std::string_view provider, const std::string& workspacesRoot,
                            const std::string& workspaceID, const std::string& runtimeConfig,
                            const std::vector<std::string>& reservedNames, const Logger& logger);

// May attach the issue's code-wiki binding to the task.
void injectIssueCodeWiki(const std::string& workDir, std::string_view provider, const std::string& workspacesRoot,
                         TaskContextForEnv& task, const Logger& logger, const std::vector<std::string>& reservedNames);

Error PrepareCodeWikiProject(const std::string& workDir, const std::string& runtimeConfig, const Logger& logger);

// Codex: the task HOME and the directories the sandbox may write (both empty on macOS).
struct CodexSandboxHome {
  std::string taskHome;
  std::vector<std::string> writableRoots;
};
Result<CodexSandboxHome> prepareCodexSandboxHome(const std::string& root, std::string_view goos,
                                                 std::string_view codexVersion, const Logger& logger);

struct CodexGatewayProvider {
  std::string BaseURL;
};

struct CodexHomeOptions {
  bool GoalState = false;
  std::string CodexVersion;
  std::string GOOS;
  bool PreferWorkspaceWrite = false;
  std::string ResumeSessionID;
  bool IsLocalDirectory = false;
  std::string SessionStoreKey;
  std::vector<std::string> WritableRoots;
  std::optional<CodexGatewayProvider> GatewayProvider;
};

std::string codexSessionStoreKey(std::string_view profile, std::string_view agentID, std::string_view issueID);
Error prepareCodexHomeWithOpts(const std::string& codexHome, const Logger& logger, const CodexHomeOptions& opts);
// Copies the user's own Codex skills into the task's Codex home.
Error seedUserCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& skills,
                          const Logger& logger);
// The user's shared Codex skills hold a skill with this slug.
bool sharedCodexSkillClaimsSlug(std::string_view slug);

Error prepareHermesHome(const std::string& hermesHome, const std::string& sourceHome, bool sourceMustExist,
                        const std::vector<SkillContextForEnv>& skills, const std::map<std::string, std::string>& env,
                        const Logger& logger);

// The Cursor data directory of the task.
Result<std::string> prepareCursorMcpConfig(const std::string& root, const std::string& workDir,
                                           const std::string& mcpConfig, const std::string& authSource,
                                           sidecarManifest* manifest);

struct OpenclawGatewayPin {
  std::string Host;
  int Port = 0;
  std::string Token;
  bool TLS = false;
};

struct OpenclawConfigOptions {
  std::string Bin;
  std::string Model;
  int TimeoutSeconds = 0;  // 0: the default
  std::string McpConfig;
  std::string Provider;
  OpenclawGatewayPin Gateway;
};

struct OpenclawConfig {
  std::string configPath;
  std::string includeRoot;
};
Result<OpenclawConfig> prepareOpenclawConfig(const std::string& root, const std::string& workDir,
                                             const OpenclawConfigOptions& opts);

}  // namespace tavix::execenv
