// `knowledge search`: one ranked search over the workspace's reviewed knowledge
// items, printed as a table or as the server's JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct KnowledgeSearchOptions {
  std::string Query;
  std::string Issue;  // trimmed; sent only when non-empty
  int64_t Limit = 5;
  std::string Output = "table";
};

// White space runs as one blank, trimmed, then at most `limit` code points, the last
// three of them "..." when cut.
std::string truncateTableValue(std::string_view text, std::size_t limit);
std::string knowledgeSearchScope(const Json& item);
std::string knowledgeSearchSource(const Json& source);
std::string knowledgeSearchSummary(const Json& item);

Error runKnowledgeSearch(const cli::CommandEnv& env, const KnowledgeSearchOptions& opts);


// The verb; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newKnowledgeSearchCmd(
    cmdkit::RunFunc<KnowledgeSearchOptions> runF = {});

}  // namespace tavix::cmd
