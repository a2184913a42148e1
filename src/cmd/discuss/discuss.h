// `tavix discuss -- <command...>` (alias `ds`).
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// Gives the `discuss` entry of the root its flags and action.
void addDiscussCommand(cmdkit::Command& discuss);

}  // namespace tavix::cmd
