// `tavix repo list|add|remove`: the workspace's repository registry, kept on the
// server's workspace record as one array.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct RepoListOptions {
  std::string Output = "table";
};

struct RepoAddOptions {
  std::vector<std::string> URLs;  // --url values first, then the arguments
  std::string Description;
  bool DescriptionGiven = false;  // --description on the command line, even empty
  std::string Output = "json";
};

struct RepoRemoveOptions {
  std::vector<std::string> URLs;
  std::string Output = "json";
};

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newRepoListCmd(cmdkit::RunFunc<RepoListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRepoAddCmd(cmdkit::RunFunc<RepoAddOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRepoRemoveCmd(cmdkit::RunFunc<RepoRemoveOptions> runF = {});

// The --url values and then the arguments, trimmed, first occurrences kept.
Result<std::vector<std::string>> repoURLsFromArgsAndFlags(const std::vector<std::string>& flagURLs,
                                                          const std::vector<std::string>& args);

Error runRepoList(const cli::CommandEnv& env, const RepoListOptions& opts);
Error runRepoAdd(const cli::CommandEnv& env, const RepoAddOptions& opts);
Error runRepoRemove(const cli::CommandEnv& env, const RepoRemoveOptions& opts);

}  // namespace tavix::cmd
