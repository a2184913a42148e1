// `tavix property` (the workspace's custom issue property definitions) and
// `tavix issue property` (their values on one issue). The trees only; the work is
// done by cli/property_definition.h and cli/property_value.h.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, archive and unarchive, added to the root's `property`.
void addPropertyCommands(cmdkit::Command& property);
// The `property` subgroup of `issue`: list, set and unset.
std::unique_ptr<cmdkit::Command> newIssuePropertyCmd();

}  // namespace tavix::cmd
