// `tavix agent`: the workspace's agents (manage.h), their skill assignments and their
// custom environment (skills.h), each verb's options, flags and run together; input.h
// reads the secrets a verb is given, shared.h holds the group's own kinds of flag.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, archive, restore, tasks, avatar, skills and env, added to
// the `agent` group of the root.
void addAgentCommands(cmdkit::Command& agent);

}  // namespace tavix::cmd
