#include "daemon/daemon.h"

namespace tavix::daemon {

// A shared billing account needs the managed credentials of the platform; without
// them the task must not fall back to the user's own account silently.
Result<Daemon::sharedClaudeEnv> Daemon::prepareSharedClaudeEnv(const Context&, const Task& task, const std::string&,
                                                               const std::string&,
                                                               const std::map<std::string, std::string>& customEnv) {
  if (!task.Agent || task.Agent->BillingAccount != "shared") return sharedClaudeEnv{customEnv, [] {}};
  return Fail(NewError("shared billing is not available in this build"));
}

}  // namespace tavix::daemon
