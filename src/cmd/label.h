// `tavix label`: the workspace's and projects' issue labels. The tree only; the work
// is done by the run functions of cli/label_commands.h.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update and delete, added to the `label` group of the root, with
// the group's long help.
void addLabelCommands(cmdkit::Command& label);

}  // namespace tavix::cmd
