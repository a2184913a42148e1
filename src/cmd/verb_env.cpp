/*
 * Fills a CommandEnv from a running command and, for runs that move files, swaps in a context that
 * ends on a shutdown signal.
 */
#include "cmd/verb_env.h"

#include "cli/errors.h"
#include "cmd/bootstrap.h"
#include "cmd/signal_watch.h"
#include "cmd/task_marker.h"

namespace tavix::cmd {

cli::CommandEnv commandEnv(cmdkit::Command& cmd) {
  cmdkit::Invocation& inv = cmd.Inv();
  cli::CommandEnv env;
  env.io = inv.io;
  env.env = inv.env;
  env.ctx = inv.ctx;
  env.workDir = inv.workDir;
  env.agentContext = inAgentExecutionContext(inv.env, inv.workDir);
  env.newClient = [&cmd] { return newAPIClient(cmd); };
  env.requireAgentTaskToken = [&cmd] { return requireAgentTaskTokenForAuditWrite(cmd); };
  env.requireWorkspaceID = [&cmd] { return requireWorkspaceID(cmd); };
  return env;
}

Error interruptible(cmdkit::Command& cmd, const std::function<Error(const cli::CommandEnv&)>& run) {
  cli::CommandEnv env = commandEnv(cmd);
  // Kept from before the swap, so that the check after the run can tell who ended the context.
  const Context parent = env.ctx;
  ShutdownSignalWatch watch(parent);
  env.ctx = watch.Ctx();
  Error err = run(env);
  // If the watch ended but the parent did not, a signal came: interruption then replaces the run's
  // own result, even success. When the parent ended too, that result stands.
  if (watch.Ctx().Done() && !parent.Done()) return cli::ErrInterrupted;
  return err;
}

Error interruptibleIf(bool movesFiles, cmdkit::Command& cmd,
                      const std::function<Error(const cli::CommandEnv&)>& run) {
  return movesFiles ? interruptible(cmd, run) : run(commandEnv(cmd));
}

}  // namespace tavix::cmd
