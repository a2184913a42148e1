// The one call through which `daemon start --foreground` runs the daemon: everything
// before it (flags, configuration, logging, signals, the pid file) belongs to the
// command, everything after it to the daemon object.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

// Builds the daemon's feature-flag service ("FF_" variables of `env`, the server's
// snapshot, the rules file TAVIX_FEATURE_FLAGS_FILE names) and installs it and its
// snapshot provider process-wide for the daemon's run. An unreadable or malformed
// rules file is the error, and nothing is installed. The answer clears both again;
// call it once the daemon has stopped.
Result<std::function<void()>> configureDaemonFeatureFlags(const Logger& log, const Env& env);

// Runs the daemon until `ctx` ends or the daemon stops itself. Returns the path of
// the executable to hand over to after a self-update, or "" when there is none. A
// stop through `ctx` or the local shutdown route is a success; failures (the health
// port already taken, say) are errors.
Result<std::string> RunDaemon(const Context& ctx, const Config& cfg, Logger& log);

}  // namespace tavix::daemon
