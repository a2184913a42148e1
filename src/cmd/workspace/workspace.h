// `tavix workspace`: the user's workspaces, the profile's default workspace, and a
// workspace's members. The verbs, their options, flags and runs are in manage.h.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, create, get, member, update and switch, added to the `workspace` group of the
// root.
void addWorkspaceCommands(cmdkit::Command& workspace);

}  // namespace tavix::cmd
