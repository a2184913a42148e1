// The agent-kind and code-wiki steps whose own changes have not landed yet.
#include "daemon/execenv/provider_steps.h"

namespace tavix::execenv {

void injectIssueCodeWiki(const std::string&, std::string_view, const std::string&, TaskContextForEnv&, const Logger&,
                         const std::vector<std::string>&) {}

Error PrepareCodeWikiProject(const std::string&, const std::string&, const Logger&) { return {}; }


}  // namespace tavix::execenv
