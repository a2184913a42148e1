// `tavix project`: the workspace's projects (manage.h) and the resources attached to
// them (resource.h), each verb's options, flags and run together.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, delete, status and the `resource` subgroup, added to
// the `project` group of the root.
void addProjectCommands(cmdkit::Command& project);

}  // namespace tavix::cmd
