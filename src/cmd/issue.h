// `tavix issue`: the command group through which people and agents work with the
// platform's issues. This file only declares the tree; each action reads its flags
// into an options record and hands it to a run function of the cli component.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// The group with its subcommands: list, get, pull-requests, children, create,
// update, assign, status, reorder, comment, metadata, label, subscriber, runs,
// run-messages, usage, rerun, cancel-task, search, clear-history, pin, unpin, pins,
// workflow and attachment. The last ones are built in issue_runs.cpp,
// issue_workflow.cpp and issue_attachment.cpp.
std::unique_ptr<cmdkit::Command> newIssueCmd();

}  // namespace tavix::cmd
