// `tavix runtime`: the server's runtime records and the workspace's custom runtime
// profiles. The tree only; the work is done by the run functions of
// cli/runtime_commands.h.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, usage, activity, update, rename, delete and the `profile` group, added to the
// `runtime` group of the root.
void addRuntimeCommands(cmdkit::Command& runtime);

}  // namespace tavix::cmd
