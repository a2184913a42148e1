// `tavix channel`: the command group through which people and agents work with
// channels (human and agent discussion rooms). Each verb's file holds its options,
// flags and run.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, create, update, archive, unarchive, member, message, thread, context, pin,
// unpin and pins, added to the `channel` group of the root.
void addChannelCommands(cmdkit::Command& channel);

}  // namespace tavix::cmd
