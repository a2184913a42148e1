// The `update` command: replaces the installed tavix with the latest release, through
// Homebrew for Homebrew installs and from the update manifest otherwise.
#pragma once

#include <memory>

#include "cmdkit/command.h"
#include "selfupdate/deps.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newUpdateCmd();

// The action over the given outside world; the command passes UpdateDepsFor its
// injected environment.
Error runUpdate(cmdkit::Command& c, const selfupdate::UpdateDeps& deps);

}  // namespace tavix::cmd
