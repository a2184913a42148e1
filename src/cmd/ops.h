// `tavix ops`: the operations console (access, runtime configuration, grants, audit
// log). Registered on the root outside the help groups.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newOpsCmd();

}  // namespace tavix::cmd
