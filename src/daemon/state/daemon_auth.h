// The daemon's sign-in: the token of the instance's CLI configuration, installed on
// the REST client before the daemon speaks to the server.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/serverlink/client.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

// Failures: "load CLI config: %w"; without a token "not authenticated: run 'tavix
// login' first" ("'tavix login --profile <name>'" for a profile). The token is never
// logged, only its length.
Error ResolveAuth(const Env& env, const Config& cfg, Client& client, const Logger& log);

}  // namespace tavix::daemon
