// `tavix repo checkout <url>`: run by an agent inside a daemon task, it asks the daemon
// that runs the task for a worktree of the repository in the current directory.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct RepoCheckoutOptions {
  std::string URL;
  std::string Ref;
};

// The verb; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newRepoCheckoutCmd(cmdkit::RunFunc<RepoCheckoutOptions> runF = {});

Error runRepoCheckout(const cli::CommandEnv& env, const RepoCheckoutOptions& opts);

}  // namespace tavix::cmd
