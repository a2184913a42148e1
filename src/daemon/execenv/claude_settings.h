// The Claude Code settings file of a task whose model traffic must go through a
// gateway: its environment block points Claude Code at the gateway and empties the
// other credentials and provider switches, so nothing of the user's own setup leaks in.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace tavix::execenv {

inline constexpr const char* kClaudeGatewayBaseURLEnv = "TAVIX_CLAUDE_GATEWAY_BASE_URL";
inline constexpr const char* kClaudeGatewayKeyEnv = "TAVIX_CLAUDE_GATEWAY_KEY";

// ROOT/claude-settings.json; empty for an empty root.
std::string ClaudeManagedSettingsPath(const std::string& root);

// Writes the settings file (mode 0600, replaced atomically) when both gateway pins are
// set in `overrides` and returns its path; empty (and nothing written) otherwise.
Result<std::string> WriteClaudeManagedSettings(const std::string& root,
                                               const std::map<std::string, std::string>* overrides);

}  // namespace tavix::execenv
