// `tavix preview`: start, list, status, logs, stop, restart and gc of the previews the
// local daemon runs.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// The subcommands, added to the `preview` group of the root.
void addPreviewCommands(cmdkit::Command& preview);

}  // namespace tavix::cmd
