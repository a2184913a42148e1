// `tavix label`: the workspace's and projects' issue labels. Each verb's options, flags
// and run sit together in the group's files: read.h (list, get) and write.h (create,
// update, delete).
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update and delete, added to the `label` group of the root, with
// the group's long help.
void addLabelCommands(cmdkit::Command& label);

}  // namespace tavix::cmd
