// The one call through which `daemon start --foreground` runs the daemon: everything
// before it (flags, configuration, logging, signals, the pid file) belongs to the
// command, everything after it to the daemon object.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

// Runs the daemon until `ctx` ends or the daemon stops itself. Returns the path of
// the executable to hand over to after a self-update, or "" when there is none. A
// stop through `ctx` or the local shutdown route is a success; failures (the health
// port already taken, say) are errors.
Result<std::string> RunDaemon(const Context& ctx, const Config& cfg, Logger& log);

}  // namespace tavix::daemon
