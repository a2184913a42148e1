// What each server-facing command resolves for itself before it runs: profile,
// configuration path, server and web application URLs, token and workspace, and the
// REST client built from them, with the stricter rules inside the execution contexts
// the daemon creates for agent processes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cmdkit/command.h"
#include "protocol/task_token.h"

namespace tavix::cmd {

using protocol::kTaskTokenPrefix;

std::string resolveProfile(cmdkit::Command& cmd);
std::string resolveConfigPath(cmdkit::Command& cmd);
// Normalised server URL from the flag, TAVIX_SERVER_URL or the configuration; empty
// when none is known. A value that is no http(s) URL fails (exit status 5).
Result<std::string> tryResolveServerURL(cmdkit::Command& cmd);
// As above, but with no server the one-line hint to run setup is printed and the
// command ends with status 1 and nothing more (the silent error).
Result<std::string> resolveServerURL(cmdkit::Command& cmd);
Result<std::string> resolveAppURL(cmdkit::Command& cmd);
Result<std::string> resolveTokenStrict(cmdkit::Command& cmd);
std::string resolveWorkspaceID(cmdkit::Command& cmd);
Result<std::string> requireWorkspaceID(cmdkit::Command& cmd);
Result<std::shared_ptr<cli::APIClient>> newAPIClient(cmdkit::Command& cmd);
Error requireAgentTaskTokenForAuditWrite(cmdkit::Command& cmd);
// Whether this build has the command at `path` ("workspace list") and it can run, so
// that hints never send the user to a command that is not there.
bool commandAvailable(cmdkit::Command& cmd, std::string_view path);
// A field of a JSON object in its default text form; empty for absent or null.
std::string strVal(const Json& object, std::string_view key);

}  // namespace tavix::cmd
