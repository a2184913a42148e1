// `tavix user`: the signed-in user's own account. The actions read their flags into
// the option records of cli/user_profile.h.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// The `profile` subgroup with get and update, added to the `user` group of the root.
void addUserCommands(cmdkit::Command& user);

}  // namespace tavix::cmd
