// `tavix squad`: squads, their members and the leader's evaluations, each verb's
// options, flags and run together in manage.h.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, delete, member and activity, added to the `squad` group
// of the root.
void addSquadCommands(cmdkit::Command& squad);

}  // namespace tavix::cmd
