// `wiki list|get|create|update|delete`: the pages of the workspace wiki, one request
// each under a fixed 15-second budget. Page content comes inline, from standard input
// or from a file inside the working directory.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"
#include "cli/issue_input.h"

namespace tavix::cli {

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
Result<ResolvedText> resolveWikiContent(const CommandEnv& env, const TextSource& source);

Error runWikiList(const CommandEnv& env, const WikiListOptions& opts);
Error runWikiGet(const CommandEnv& env, const WikiGetOptions& opts);
Error runWikiCreate(const CommandEnv& env, const WikiCreateOptions& opts);
Error runWikiUpdate(const CommandEnv& env, const WikiUpdateOptions& opts);
Error runWikiDelete(const CommandEnv& env, const WikiDeleteOptions& opts);

}  // namespace tavix::cli
