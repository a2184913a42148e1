// `tavix repo`: the workspace's repository registry (list, add, remove: registry.h),
// and `checkout` (checkout.h), through which an agent of a daemon task gets a worktree
// of a repository from the local daemon.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, add, remove and checkout, added to the `repo` group of the root.
void addRepoCommands(cmdkit::Command& repo);

}  // namespace tavix::cmd
