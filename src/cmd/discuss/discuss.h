// `tavix discuss -- <command...>` (alias `ds`).
#pragma once

#include "cmdkit/command.h"
#include "discuss/session.h"

namespace tavix::cmd {

// Gives the `discuss` entry of the root its flags and action; a test's `runF` takes
// the place of the run.
void addDiscussCommand(cmdkit::Command& group, cmdkit::RunFunc<discuss::DiscussOptions> runF = {});

}  // namespace tavix::cmd
