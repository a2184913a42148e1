// `tavix config`: show the instance's configuration and change one key at a time.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newConfigCmd();

}  // namespace tavix::cmd
