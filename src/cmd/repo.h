// `tavix repo`: the workspace's repository registry (list, add, remove), kept on the
// server's workspace record as one array, and `checkout`, through which an agent of a
// daemon task gets a worktree of a repository from the local daemon.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// list, add, remove and checkout, added to the `repo` group of the root.
void addRepoCommands(cmdkit::Command& repo);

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

struct RepoCheckoutOptions {
  std::string URL;
  std::string Ref;
};

// The --url values and then the arguments, trimmed, first occurrences kept.
Result<std::vector<std::string>> repoURLsFromArgsAndFlags(const std::vector<std::string>& flagURLs,
                                                          const std::vector<std::string>& args);

Error runRepoList(const cli::CommandEnv& env, const RepoListOptions& opts);
Error runRepoAdd(const cli::CommandEnv& env, const RepoAddOptions& opts);
Error runRepoRemove(const cli::CommandEnv& env, const RepoRemoveOptions& opts);
Error runRepoCheckout(const cli::CommandEnv& env, const RepoCheckoutOptions& opts);

}  // namespace tavix::cmd
