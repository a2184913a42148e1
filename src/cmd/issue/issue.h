// `tavix issue`: the command group through which people and agents work with the
// platform's issues. Each family of verbs keeps its options, flags and runs together:
// read.h, write.h, state.h, comment.h, label.h, metadata.h, pin.h, runs.h (with the
// subscribers) and workflow.h; what they share is shared.h.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// The group with its subcommands: list, get, pull-requests, children, create,
// update, assign, status, reorder, comment, metadata, label, subscriber, runs,
// run-messages, usage, rerun, cancel-task, search, clear-history, pin, unpin, pins,
// workflow and attachment (the last built with the attachment command, in
// cmd/attachment/attachment.cpp).
std::unique_ptr<cmdkit::Command> newIssueCmd();

}  // namespace tavix::cmd
