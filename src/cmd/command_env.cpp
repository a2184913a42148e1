/*
 * Hands over the invocation's streams, environment, context and directory at once, and leaves
 * client, token and workspace to lambdas that capture cmd by reference.
 */
#include "cmd/command_env.h"

#include "cmd/bootstrap.h"
#include "cmd/task_marker.h"

namespace tavix::cmd {

cli::CommandEnv commandEnv(cmdkit::Command& cmd) {
  cmdkit::Invocation& inv = cmd.Inv();
  cli::CommandEnv env;
  env.io = inv.io;
  env.env = inv.env;
  env.ctx = inv.ctx;
  env.workDir = inv.workDir;
  // Worked out immediately, from environment and directory alone.
  env.agentContext = inAgentExecutionContext(inv.env, inv.workDir);
  env.newClient = [&cmd] { return newAPIClient(cmd); };
  env.requireAgentTaskToken = [&cmd] { return requireAgentTaskTokenForAuditWrite(cmd); };
  env.requireWorkspaceID = [&cmd] { return requireWorkspaceID(cmd); };
  return env;
}

}  // namespace tavix::cmd
