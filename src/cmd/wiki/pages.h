// `wiki list|get|create|update|delete`: the pages of the workspace wiki, one request
// each under a fixed 15-second budget. Page content comes inline, from standard input
// or from a file inside the working directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cmd/text_input.h"
#include "cmdkit/command.h"
#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct WikiListOptions {
  std::string Output = "table";
  bool FullID = false;
};

struct WikiGetOptions {
  std::string PageID;
  std::string Output = "json";
};

struct WikiCreateOptions {
  std::string Title;
  TextSource Content;  // base "content"
  std::string Parent;
  std::optional<double> Position;  // given on the command line, 0 included
  std::string Output = "json";
};

struct WikiUpdateOptions {
  std::string PageID;
  std::optional<std::string> Title;
  TextSource Content;
  std::optional<double> Position;
  std::string Output = "json";
};

struct WikiDeleteOptions {
  std::string PageID;
  std::string Output = "json";
};

// The content of create and update. A --content-file outside the working directory
// is refused with advice that names flags these commands have.
Result<ResolvedText> resolveWikiContent(const cli::CommandEnv& env, const TextSource& source);

Error runWikiList(const cli::CommandEnv& env, const WikiListOptions& opts);
Error runWikiGet(const cli::CommandEnv& env, const WikiGetOptions& opts);
Error runWikiCreate(const cli::CommandEnv& env, const WikiCreateOptions& opts);
Error runWikiUpdate(const cli::CommandEnv& env, const WikiUpdateOptions& opts);
Error runWikiDelete(const cli::CommandEnv& env, const WikiDeleteOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newWikiListCmd(cmdkit::RunFunc<WikiListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWikiGetCmd(cmdkit::RunFunc<WikiGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWikiCreateCmd(cmdkit::RunFunc<WikiCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWikiUpdateCmd(cmdkit::RunFunc<WikiUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWikiDeleteCmd(cmdkit::RunFunc<WikiDeleteOptions> runF = {});

}  // namespace tavix::cmd
