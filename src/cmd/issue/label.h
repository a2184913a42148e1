// `issue label list|add|remove`: the workspace labels attached to one issue.
#pragma once

#include <memory>
#include <iosfwd>
#include <string>

#include "cmdkit/command.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct IssueLabelOptions {
  std::string IssueRef;
  std::string LabelRef;  // add, remove: a full UUID or a unique prefix
  std::string Output = "table";
  bool FullID = false;
};

// ID, NAME, COLOR for each object of `labels`, in order; the header alone otherwise.
void printLabelTable(std::ostream& out, const Json* labels, bool fullID);

Error runIssueLabelList(const cli::CommandEnv& env, const IssueLabelOptions& opts);
Error runIssueLabelAdd(const cli::CommandEnv& env, const IssueLabelOptions& opts);
Error runIssueLabelRemove(const cli::CommandEnv& env, const IssueLabelOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
// list, add and remove; the label verbs name the issue and, but for list, the label.
std::unique_ptr<cmdkit::Command> newIssueLabelListCmd(cmdkit::RunFunc<IssueLabelOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueLabelAddCmd(cmdkit::RunFunc<IssueLabelOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueLabelRemoveCmd(
    cmdkit::RunFunc<IssueLabelOptions> runF = {});
// The `label` subgroup with its verbs.
std::unique_ptr<cmdkit::Command> newIssueLabelCmd();

}  // namespace tavix::cmd
