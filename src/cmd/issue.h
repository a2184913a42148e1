// `tavix issue`: the command group through which people and agents work with the
// platform's issues. This file only declares the tree; each action reads its flags
// into an options record and hands it to a run function of the cli component.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// The group with its subcommands: list, get, pull-requests, children, create,
// update, comment (list, add, delete, resolve, unresolve) and metadata (list, get,
// set, delete). Later groups hang further subcommands under it with AddCommand.
std::unique_ptr<cmdkit::Command> newIssueCmd();

}  // namespace tavix::cmd
