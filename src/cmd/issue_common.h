// What the files of the `issue` command group share: the leaf-command builder, the
// reads of flags that count as given even when empty, and the builders of the
// subcommand groups that live in files of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

inline constexpr const char* kOutputHelp = "Output format: table or json";

// A flag's value when it was given on the command line, even empty.
std::optional<std::string> givenString(cmdkit::Command& c, const char* name);

// A command with its use line, short help, an exact argument count (-1: any) and
// its action.
std::unique_ptr<cmdkit::Command> leaf(const char* use, const char* shortDesc, int exactCount,
                                      cmdkit::Action action);

// A leaf whose action runs only when every flag of `required` was given; otherwise
// the run fails naming each missing one: required flag(s) "a", "b" not set.
std::unique_ptr<cmdkit::Command> requiredLeaf(const char* use, const char* shortDesc,
                                              int exactCount, std::vector<std::string> required,
                                              cmdkit::Action action);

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
