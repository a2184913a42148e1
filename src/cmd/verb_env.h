// The bridge from a running verb to its run function: the CommandEnv (cli/command_env.h)
// filled from the command's streams, environment and working directory, with its
// bootstrap (client, task-token check, workspace) behind callables, resolved only when
// a run function asks.
#pragma once

#include <functional>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// Valid while the command runs; the callables refer to `cmd`.
cli::CommandEnv commandEnv(cmdkit::Command& cmd);

// Runs a command that moves a file with a context that Ctrl-C (or SIGTERM) ends
// instead of killing the process, so that what it leaves behind is cleaned up: the
// partial download removed, the server's upload session aborted. It then ends as
// interrupted.
Error interruptible(cmdkit::Command& cmd, const std::function<Error(const cli::CommandEnv&)>& run);
// The same for a command that moves files only when given some (--attachment): without
// them it runs as any other command does.
Error interruptibleIf(bool movesFiles, cmdkit::Command& cmd,
                      const std::function<Error(const cli::CommandEnv&)>& run);

}  // namespace tavix::cmd
