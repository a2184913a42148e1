// `tavix local-run`: the tree only; the work is localrun's.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// `sync-pending`, added to the `local-run` group of the root.
void addLocalRunCommands(cmdkit::Command& localRun);

}  // namespace tavix::cmd
