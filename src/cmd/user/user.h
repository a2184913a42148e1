// `tavix user`: the signed-in user's own account; the profile's verbs, with their
// options, flags and runs, are profile.h's.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// The `profile` subgroup with get and update, added to the `user` group of the root.
void addUserCommands(cmdkit::Command& user);

}  // namespace tavix::cmd
