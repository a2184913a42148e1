/*
 * Hangs the workspace verbs on the given group; since AddCommand() sorts children by name, the
 * order of these calls does not matter.
 */
#include "cmd/workspace/workspace.h"

#include "cmd/workspace/manage.h"

namespace tavix::cmd {

void addWorkspaceCommands(cmdkit::Command& workspace) {
  workspace.AddCommand(newWorkspaceListCmd());
  workspace.AddCommand(newWorkspaceCreateCmd());
  workspace.AddCommand(newWorkspaceGetCmd());
  workspace.AddCommand(newWorkspaceMemberCmd());
  workspace.AddCommand(newWorkspaceUpdateCmd());
  workspace.AddCommand(newWorkspaceSwitchCmd());
}

}  // namespace tavix::cmd
