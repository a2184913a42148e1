// Steps the login flows share.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "cli/api_client.h"
#include "cli/config_file.h"
#include "cmd/auth/login_flows.h"

namespace tavix::cmd {

// The machine's name for the tokens' labels; "unknown" when it cannot be read.
std::string loginHostName(const LoginSession& s);

// The value under `key` when it is a JSON string, else "".
std::string stringMember(const Json& j, const char* key);

// Applies `change` to the instance's configuration under its lock; a configuration
// that cannot be loaded stops the save with its own error instead of being replaced.
Error saveLogin(const LoginSession& s, const cli::CLIConfigChange& change);

// An answer that carries a new credential is never quoted back: a decoding failure
// of it is reported without the decoder's excerpt. HTTP and network errors pass.
Error withoutExcerpt(Error err, std::string_view endpoint);

// GET "/api/workspaces": the listed workspaces in the server's order.
Result<std::vector<Json>> listWorkspaces(const Context& ctx, const cli::APIClient& client);

}  // namespace tavix::cmd
