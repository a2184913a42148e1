// `tavix run <issue> -- <command...>` and the hidden `__claude-session-hook` that
// Claude Code runs as the hook command of a local run.
#pragma once

#include <cstdint>
#include <string>

#include "cmdkit/command.h"
#include "localrun/run.h"

namespace tavix::cmd {

struct ClaudeSessionHookOptions {
  std::int64_t Port = 0;
  std::string Event = "session-start";
  std::string SecretFile;
};

// Gives the `run` entry of the root its flags, argument check and action; a test's
// `runF` takes the place of the run.
void addRunCommand(cmdkit::Command& run, cmdkit::RunFunc<localrun::RunOptions> runF = {});
// Gives the hidden hook command its flags and action.
void addClaudeSessionHookCommand(cmdkit::Command& hook, cmdkit::RunFunc<ClaudeSessionHookOptions> runF = {});

}  // namespace tavix::cmd
