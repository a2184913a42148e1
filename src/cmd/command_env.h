// The bridge from a running command to the run functions of the object commands:
// the command's streams, environment and working directory, and its bootstrap
// (client, task-token check, workspace) behind callables, resolved only when a run
// function asks.
#pragma once

#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// Valid while the command runs; the callables refer to `cmd`.
cli::CommandEnv commandEnv(cmdkit::Command& cmd);

}  // namespace tavix::cmd
