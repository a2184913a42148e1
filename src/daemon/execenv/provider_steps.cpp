// The agent-kind, goal and code-wiki steps whose own changes have not landed yet.
#include "daemon/execenv/provider_steps.h"

namespace tavix::execenv {

Result<GoalRoot> prepareGoalRoot(const PrepareParams&) {
  return Fail(NewError("execenv: goal environments are not supported by this daemon yet"));
}

Result<GoalRoot> reuseGoalRoot(const ReuseParams&) {
  return Fail(NewError("execenv: goal environments are not supported by this daemon yet"));
}

Error materializeSkillRepos(const std::string&, std::string_view, const std::string&, const std::string&,
                            const std::string&, const std::vector<std::string>&, const Logger&) {
  return {};
}

void injectIssueCodeWiki(const std::string&, std::string_view, const std::string&, TaskContextForEnv&, const Logger&,
                         const std::vector<std::string>&) {}

Error PrepareCodeWikiProject(const std::string&, const std::string&, const Logger&) { return {}; }

Result<CodexSandboxHome> prepareCodexSandboxHome(const std::string&, std::string_view, std::string_view,
                                                 const Logger&) {
  return CodexSandboxHome{};
}

std::string codexSessionStoreKey(std::string_view, std::string_view, std::string_view) { return ""; }

Error prepareCodexHomeWithOpts(const std::string&, const Logger&, const CodexHomeOptions&) { return {}; }

Error seedUserCodexSkills(const std::string&, const std::vector<SkillContextForEnv>&, const Logger&) { return {}; }

bool sharedCodexSkillClaimsSlug(std::string_view) { return false; }

Result<OpenclawConfig> prepareOpenclawConfig(const std::string&, const std::string&, const OpenclawConfigOptions&) {
  return OpenclawConfig{};
}

}  // namespace tavix::execenv
