// `tavix agent`: the workspace's agents, their skill assignments and their custom
// environment.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, archive, restore, tasks, avatar, skills and env, added to
// the `agent` group of the root.
void addAgentCommands(cmdkit::Command& agent);

}  // namespace tavix::cmd
