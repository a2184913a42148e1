// What every agent backend does before it starts its program: the child's
// environment, the user's extra arguments filtered against the backend's blocked
// flags, the refusal to bypass permissions as root, the temporary MCP configuration
// file, and the sink that logs the child's standard error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capability.h"
#include "agent/diagnostics.h"
#include "base/error.h"
#include "base/log.h"

namespace tavix::agent {

// mergeEnv over this process's environment.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& unset);
// `base` without the variables of an enclosing Claude Code session, without any name
// that starts with TAVIX_ (in any case) and without the names to unset; then the
// extras, which come last and so win.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& unset);

// The arguments that survive the blocked table, in order and unquoted; each drop is
// logged as a warning with the flag.
std::vector<std::string> filterCustomArgs(const std::vector<std::string>& args, const blockedArgTable& blocked,
                                          const tavix::Logger& logger);
// The arguments without every "--resume"/"-r" whose value is not a session id (an
// IsIDToken: never a path, never a flag), each drop logged as a warning; a resume flag
// without a value stays.
std::vector<std::string> filterResumeArgs(const std::vector<std::string>& args, const tavix::Logger& logger);
// The argument without one pair of surrounding quotes (of a "--flag=value" only the
// value's).
std::string unshellQuoteArg(std::string_view arg);

// The effective user id, replaceable so that the root refusal can be tested.
extern std::function<uid_t()> effectiveUserID;

// Whether the last IS_SANDBOX entry says 1, on, yes or true (any case).
bool envHasSandbox(const std::vector<std::string>& env);
// Refuses arguments that bypass permissions when running as root outside a sandbox.
tavix::Error claudeRootSudoPreflight(const std::vector<std::string>& args, const std::vector<std::string>& env);

// Writes the configuration to mcp-config.json (mode 0600) in a new "tavix-mcp-*"
// directory of the temporary directory; the file's path.
tavix::Result<std::string> writeMcpConfigToTemp(const std::string& raw);
// Removes the file, and its directory when that is one of ours; errors are ignored.
void cleanupMcpConfigTemp(const std::string& path);

// Logs each trimmed, non-empty chunk at debug level behind the prefix; never fails.
class logWriter final : public Writer {
 public:
  logWriter(tavix::Logger logger, std::string prefix) : logger_(std::move(logger)), prefix_(std::move(prefix)) {}
  tavix::Error Write(std::string_view data) override;

 private:
  tavix::Logger logger_;
  std::string prefix_;
};

}  // namespace tavix::agent
