#include "cli/command_env.h"

#include <istream>
#include <ostream>

#include "cli/issue_input.h"

namespace tavix::cli {

std::istream& CommandEnv::In() const { return *io.in; }
std::ostream& CommandEnv::Out() const { return *io.out; }
std::ostream& CommandEnv::Err() const { return *io.err; }

Result<std::shared_ptr<APIClient>> CommandEnv::Client() const {
  if (!newClient) return Fail(NewError("no API client available"));
  auto client = newClient();
  // Transfers show their progress only to a person watching.
  if (client && *client && io.errIsTerminal) (*client)->ProgressOut = io.err;
  return client;
}

Error CommandEnv::RequireAgentTaskToken() const {
  return requireAgentTaskToken ? requireAgentTaskToken() : Error();
}

Result<std::string> CommandEnv::RequireWorkspaceID(const APIClient& client) const {
  if (requireWorkspaceID) return requireWorkspaceID();
  if (!client.WorkspaceID.empty()) return client.WorkspaceID;
  return Fail(NewError("workspace_id is required: use --workspace-id flag, set TAVIX_WORKSPACE_ID "
                       "env, or run 'tavix config set workspace_id <id>'"));
}

bool CommandEnv::Sleep(const Context& c, Duration d) const {
  return retrySleep ? retrySleep(c, d) : assigneeResolveRetrySleep(c, d);
}

std::string CommandEnv::HomeDir() const { return env.Get("HOME"); }

}  // namespace tavix::cli
