// The agent-kind, goal and code-wiki steps whose own changes have not landed yet.
#include "daemon/execenv/provider_steps.h"

namespace tavix::execenv {

Result<GoalRoot> prepareGoalRoot(const PrepareParams&) {
  return Fail(NewError("execenv: goal environments are not supported by this daemon yet"));
}

Result<GoalRoot> reuseGoalRoot(const ReuseParams&) {
  return Fail(NewError("execenv: goal environments are not supported by this daemon yet"));
}

void injectIssueCodeWiki(const std::string&, std::string_view, const std::string&, TaskContextForEnv&, const Logger&,
                         const std::vector<std::string>&) {}

Error PrepareCodeWikiProject(const std::string&, const std::string&, const Logger&) { return {}; }


}  // namespace tavix::execenv
