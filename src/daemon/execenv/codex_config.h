// The daemon's managed blocks in a task's Codex config.toml: sandbox, multi-agent,
// memory, model gateway and shell-environment policy. Each ensure operation removes its
// own blocks and the user's directives they replace, places the block again and saves
// the file (through a temporary file and a rename, keeping its mode) only when the text
// changed. Pure text functions apart from the file reads and writes; no state, no locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/codex_home.h"
#include "daemon/execenv/provider_steps.h"

namespace tavix::execenv {

// Block families: begin and end markers.
struct codexBlockMarkers {
  std::string_view begin;
  std::string_view end;
};
extern const codexBlockMarkers kCodexSandboxBlock;
extern const codexBlockMarkers kCodexMultiAgentBlock;
extern const codexBlockMarkers kCodexMemoryFeatureBlock;
extern const codexBlockMarkers kCodexMemoryConfigBlock;
extern const codexBlockMarkers kCodexGatewayRootBlock;
extern const codexBlockMarkers kCodexGatewayTableBlock;
extern const codexBlockMarkers kCodexShellEnvBlock;
// Every block of the family removed, with the line feeds after each end marker.
std::string removeCodexBlocks(std::string_view content, const codexBlockMarkers& family);

// Sandbox.
std::string renderTavixManagedBlock(const codexSandboxPolicy& policy);
std::string upsertTavixManagedBlock(std::string_view content, const codexSandboxPolicy& policy);
std::string stripLegacySandboxDirectives(std::string_view content);
Error ensureCodexSandboxConfig(const std::string& configPath, std::string_view detectedVersion, const Logger& logger,
                               const codexSandboxPolicy& policy);

// Multi-agent and memory (switched off unless the daemon's environment asks otherwise).
bool codexMultiAgentEnabled();
bool codexMemoryEnabled();
std::string stripUserMultiAgentDirectives(std::string_view content);
std::string stripUserMemoryDirectives(std::string_view content);
// The switch the detected version reads: `agents.enabled`, or `features.multi_agent`
// for a version older than the one that deprecated it.
bool codexWantsLegacyMultiAgentSwitch(std::string_view detectedVersion);
Error ensureCodexMultiAgentConfig(const std::string& configPath, std::string_view detectedVersion,
                                  const Logger& logger);
Error ensureCodexMemoryConfig(const std::string& configPath, const Logger& logger);

// Model gateway.
std::optional<CodexGatewayProvider> CodexGatewayProviderFromCustomEnv(const std::map<std::string, std::string>* customEnv);
struct codexSemver {
  long long major = 0, minor = 0, patch = 0;
  bool lessThan(const codexSemver& o) const;
};
Result<codexSemver> parseCodexSemver(std::string_view raw);
std::string CodexGatewayWireAPI(std::string_view detectedVersion);
std::string renderTavixGatewayRootBlock();
std::string renderTavixGatewayProviderBlock(std::string_view baseURL, std::string_view detectedVersion);
std::string stripCodexGatewayConflicts(std::string_view content);
Error ensureCodexGatewayProviderConfig(const std::string& configPath, std::string_view baseURL,
                                       std::string_view detectedVersion, const Logger& logger);

// Shell-environment policy (the policy itself: agent/codex/shell_env.h).
Result<std::string> renderTavixShellEnvBlock(const std::vector<std::string>& includeOnly);
Result<std::string> stripUserShellEnvPolicy(std::string_view content);
Error EnsureCodexShellEnvPolicyConfig(const std::string& configPath, const std::vector<std::string>& includeOnly,
                                      const Logger* logger);

// The task runner's step: the allowlist for a Codex task, written into its home's
// config.toml. Any other provider gets an empty list and nothing is written.
Result<std::vector<std::string>> configureCodexTaskShellEnvironment(std::string_view provider,
                                                                    std::string_view codexHome,
                                                                    const std::vector<std::string>& inherited,
                                                                    const std::map<std::string, std::string>& agentEnv,
                                                                    const Logger* logger);

}  // namespace tavix::execenv
