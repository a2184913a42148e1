// What the agent programs installed on this machine keep for themselves: their skill
// folders (and Claude Code's slash commands and enabled plugins), and their user-level
// MCP servers. The server asks for these in heartbeat acknowledgements; the task
// runner merges a runtime's MCP servers into an agent's MCP configuration.
//
// LocalSkills owns only its inputs (the daemon's environment snapshot: HOME,
// CODEX_HOME, GROK_HOME, CLAWDBOT_CONFIG_PATH, OPENCLAW_STATE_DIR, XDG_CONFIG_HOME).
// It only reads the file system: nothing is written, cached or kept between calls,
// so there is no lock and no thread; any number of calls may run at once on any
// thread. It calls nothing else in the daemon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/jobs/server_jobs.h"

namespace tavix::daemon {

// One folder in which skills are searched.
struct localSkillRoot {
  std::string path;
  std::string kind;       // "provider", "universal" or "plugin"
  std::string keyPrefix;  // "<plugin name>:" for a plugin root, else empty
  std::string plugin;     // the plugin's identifier for a plugin root
};

// One enabled Claude Code plugin.
struct claudePluginInstall {
  std::string ID;
  std::string Name;
  std::string InstallPath;
};

struct claudePluginManifest {
  std::string name;
  Json skills;      // raw: a string or a list of strings; anything else adds nothing
  Json mcpServers;  // the same
};

// A listing that may fail: the error, and whether the provider is supported anyway.
template <class T>
struct localListingResult {
  std::optional<std::vector<T>> items;  // absent when unsupported or failed
  bool supported = false;
  Error err;
};

struct localBundleResult {
  std::optional<runtimeLocalSkillBundle> bundle;
  bool supported = false;
  Error err;
};

struct runtimeMcpTable {
  Json servers = Json::object();
  bool supported = false;
  Error err;
};

struct LocalSkillsDeps {
  Env env;
};

class LocalSkills {
 public:
  explicit LocalSkills(LocalSkillsDeps deps);

  // The provider's skills, sorted by key in byte order.
  localListingResult<runtimeLocalSkillSummary> listRuntimeLocalSkills(const std::string& provider) const;
  // One skill by the key the listing gave it.
  localBundleResult loadRuntimeLocalSkillBundle(const std::string& provider, const std::string& key) const;
  // The provider's skill roots in search order.
  localListingResult<localSkillRoot> localSkillRootsForProvider(const std::string& provider) const;

  // The provider's MCP servers, sorted by lower-cased name.
  localListingResult<runtimeLocalMcpServerSummary> listRuntimeLocalMcpServers(const std::string& provider) const;
  // The user's servers of the provider, enabled Claude plugins' servers included where
  // they apply.
  runtimeMcpTable loadRuntimeMcpServerConfigs(const std::string& provider) const;
  // The agent's MCP configuration with the runtime's servers under it, as compact JSON
  // with sorted keys; the configuration unchanged when there is nothing to merge.
  Result<std::string> mergeRuntimeAndAgentMcpConfig(const std::string& provider,
                                                    const std::string& agentMcpConfig) const;

  // The services of the local-skill server jobs, over this inventory.
  void fillServerJobServices(serverJobServices& services) const;

 private:
  Result<std::string> home() const;
  std::string relativizeHomePath(const std::string& path) const;
  Result<std::string> claudeCommandsRoot(const std::string& provider) const;

  LocalSkillsDeps deps_;
};

// Helpers of the inventory, open for their tests.
bool isIgnoredLocalSkillEntry(std::string_view name);
Result<std::string> normalizeLocalSkillKey(std::string_view key);
Result<std::string> readLocalSkillMainFile(const std::string& skillDir);
Result<std::vector<runtimeLocalSkillFile>> collectLocalSkillFiles(const std::string& skillDir, bool withContents);

std::vector<claudePluginInstall> listEnabledClaudePlugins(const std::string& home);
std::pair<claudePluginManifest, bool> readClaudePluginManifest(const std::string& installPath);
std::vector<std::string> claudePluginComponentPaths(const std::string& installPath, const Json& raw,
                                                    const std::vector<std::string>& defaults);
std::string runtimeMcpTransport(const Json& entry);
std::vector<runtimeLocalMcpServerSummary> runtimeMcpSummaries(const Json& table, const std::string& source);

}  // namespace tavix::daemon
