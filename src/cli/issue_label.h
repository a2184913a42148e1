// `issue label list|add|remove`: the workspace labels attached to one issue.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct IssueLabelOptions {
  std::string IssueRef;
  std::string LabelRef;  // add, remove: a full UUID or a unique prefix
  std::string Output = "table";
  bool FullID = false;
};

// ID, NAME, COLOR for each object of `labels`, in order; the header alone otherwise.
void printLabelTable(std::ostream& out, const Json* labels, bool fullID);

Error runIssueLabelList(const CommandEnv& env, const IssueLabelOptions& opts);
Error runIssueLabelAdd(const CommandEnv& env, const IssueLabelOptions& opts);
Error runIssueLabelRemove(const CommandEnv& env, const IssueLabelOptions& opts);

}  // namespace tavix::cli
