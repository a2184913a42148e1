// `label create`, `label update` and `label delete`.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct LabelCreateOptions {
  std::string Name;
  std::string Color;
  std::string Project;
  std::string Output = "json";
};

struct LabelUpdateOptions {
  std::string ID;
  std::string Name;   // empty: unchanged
  std::string Color;  // empty: unchanged
  std::string Output = "json";
};

struct LabelDeleteOptions {
  std::string ID;
  std::string Output = "json";
};

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newLabelCreateCmd(cmdkit::RunFunc<LabelCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newLabelUpdateCmd(cmdkit::RunFunc<LabelUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newLabelDeleteCmd(cmdkit::RunFunc<LabelDeleteOptions> runF = {});

Error runLabelCreate(const cli::CommandEnv& env, const LabelCreateOptions& opts);
Error runLabelUpdate(const cli::CommandEnv& env, const LabelUpdateOptions& opts);
Error runLabelDelete(const cli::CommandEnv& env, const LabelDeleteOptions& opts);

}  // namespace tavix::cmd
