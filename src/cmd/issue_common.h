// What the files of the `issue` command group share: the builders of the subcommand
// groups that live in files of their own (and, through cmd/verb.h, the verb kit).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/verb.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// `issue runs`, `run-messages`, `usage`, `rerun`, `cancel-task`, `search` and
// `clear-history`, added to the group.
void addIssueRunCommands(cmdkit::Command& issue);
// `issue subscriber list|add|remove`.
std::unique_ptr<cmdkit::Command> newIssueSubscriberCmd();
// `issue pin`, `unpin` and `pins`, added to the group.
void addIssuePinCommands(cmdkit::Command& issue);
// `issue workflow ...`.
std::unique_ptr<cmdkit::Command> newIssueWorkflowCmd();
// `issue attachment list|remove|replace`.
std::unique_ptr<cmdkit::Command> newIssueAttachmentCmd();

}  // namespace tavix::cmd
