// `tavix setup`: one step from a fresh machine to a signed-in CLI with a running
// daemon, for the managed cloud service or a self-hosted server.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// The group with its `cloud` and `self-host` verbs; bare, it runs the cloud setup.
std::unique_ptr<cmdkit::Command> newSetupCmd();

}  // namespace tavix::cmd
