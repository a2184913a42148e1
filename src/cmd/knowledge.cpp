/*
 * Attaches the search verb to the knowledge group it is given. The handler copies the query and
 * three flags into an options struct and leaves the request and the printing to
 * cli::runKnowledgeSearch.
 */
#include "cmd/knowledge.h"

#include "cli/knowledge_search.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {

void addKnowledgeCommands(cmdkit::Command& knowledge) {
  auto c = leaf("search <query>", "Search reviewed workspace knowledge", 1,
                [](cmdkit::Command& c, const std::vector<std::string>& args) -> Error {
                  cli::KnowledgeSearchOptions o;
                  o.Query = args[0];
                  o.Issue = c.GetString("issue");
                  o.Limit = c.GetInt("limit");
                  o.Output = c.GetString("output");
                  return cli::runKnowledgeSearch(commandEnv(c), o);
                });
  c->Flags().String("issue", "", "Issue ID or identifier used to add task context");
  c->Flags().Int("limit", 5, "Maximum number of knowledge items to return");
  c->Flags().String("output", "table", kOutputHelp);
  knowledge.AddCommand(std::move(c));
}

}  // namespace tavix::cmd
