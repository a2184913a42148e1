// `tavix run <issue> -- <command...>` and the hidden `__claude-session-hook` that
// Claude Code runs as the hook command of a local run.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// Gives the `run` entry of the root its flags, argument check and action.
void addRunCommand(cmdkit::Command& run);
// Gives the hidden hook command its flags and action.
void addClaudeSessionHookCommand(cmdkit::Command& hook);

}  // namespace tavix::cmd
