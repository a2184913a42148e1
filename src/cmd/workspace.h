// `tavix workspace`: the user's workspaces, the profile's default workspace, and a
// workspace's members. The actions read their flags into the option records of
// cli/workspace_manage.h.
#pragma once

#include "cli/workspace_manage.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// list, create, get, member, update and switch, added to the `workspace` group of the
// root.
void addWorkspaceCommands(cmdkit::Command& workspace);

// The workspace commands' environment for a running command.
cli::WorkspaceEnv workspaceEnv(cmdkit::Command& cmd);

}  // namespace tavix::cmd
