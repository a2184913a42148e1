// `tavix property` (the workspace's custom issue property definitions: definition.h)
// and `tavix issue property` (their values on one issue: value.h).
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, archive and unarchive, added to the root's `property`.
void addPropertyCommands(cmdkit::Command& property);
// The `property` subgroup of `issue`: list, set and unset (built in value.cpp).
std::unique_ptr<cmdkit::Command> newIssuePropertyCmd();

}  // namespace tavix::cmd
