// `label list` and `label get`: the labels of the workspace (and of a project), and one
// label.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct LabelListOptions {
  std::string Project;
  std::string Output = "table";
  bool FullID = false;
};

struct LabelGetOptions {
  std::string ID;
  std::string Output = "json";
};

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newLabelListCmd(cmdkit::RunFunc<LabelListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newLabelGetCmd(cmdkit::RunFunc<LabelGetOptions> runF = {});

Error runLabelList(const cli::CommandEnv& env, const LabelListOptions& opts);
Error runLabelGet(const cli::CommandEnv& env, const LabelGetOptions& opts);

}  // namespace tavix::cmd
