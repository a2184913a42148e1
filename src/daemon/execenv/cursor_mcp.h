// The Cursor agent's managed MCP servers for one task: the project's .cursor/mcp.json,
// and a data directory of the task's own in which those servers are already approved
// and the project already trusted, so the unattended agent neither asks nor skips them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavix::execenv {

inline constexpr std::string_view kCursorMcpAuthSourceEnv = "CURSOR_MCP_AUTH_SOURCE";
inline constexpr std::string_view kCursorMcpAuthFile = "mcp-auth.json";

// Present unless blank or exactly "null".
bool hasManagedCursorMcpConfig(std::string_view raw);
// Server name → the server's JSON text as received.
Result<std::map<std::string, std::string>> parseCursorManagedMcpServers(std::string_view raw);
// The content of .cursor/mcp.json.
Result<std::string> marshalCursorMcpConfig(const std::map<std::string, std::string>& servers);
// "<name>-<16 hex digits>" per server, in name order: the SHA-256 of the compact
// {"path":PROJECT,"server":<server bytes>}; a change of either, member order
// included, changes the key.
Result<std::vector<std::string>> cursorMcpApprovalKeys(const std::string& project,
                                                       const std::map<std::string, std::string>& servers);
// The directory at or above `workDir` holding ".git", looked for no higher than
// `boundary` (the environment root, or the assigned local directory); `workDir`
// itself (links resolved, absolute) when none is found.
std::string cursorProjectRoot(const std::string& workDir, const std::string& boundary);
std::string cursorSlugifyPath(std::string_view path);
// The credentials file a source names: "~" expanded, absolute, a file called
// mcp-auth.json or a directory holding one.
Result<std::string> resolveCursorMcpAuthSource(std::string_view source);

}  // namespace tavix::execenv
