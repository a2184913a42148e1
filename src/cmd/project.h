// `tavix project`: the workspace's projects and the resources attached to them. This
// file only declares the tree; each action reads its flags into an options record and
// hands it to a run function of the cli component.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, delete, status and the `resource` subgroup, added to
// the `project` group of the root.
void addProjectCommands(cmdkit::Command& project);

}  // namespace tavix::cmd
