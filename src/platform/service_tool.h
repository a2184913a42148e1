// The one way the service-manager layers (launchd, systemd) run their program.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace tavix::platform {

// Runs `spec` under a 15-second deadline, its output discarded. Failures name the
// tool and its subcommand ("launchctl bootstrap: exit status 5"); `withMessage` adds
// what the tool said on standard error, trimmed and bounded.
Error runServiceTool(std::string_view tool, std::string_view subcommand, ProcessSpec spec, bool withMessage = false);

}  // namespace tavix::platform
