/*
 * Adds a `sync-pending` verb to the local-run group, which sends the messages waiting in the local
 * spool to the server. The action gathers the client and the spool, then leaves the sending to
 * localrun.
 */
#include "cmd/local_run.h"

#include <memory>

#include "cmd/bootstrap.h"
#include "cmd/command_env.h"
#include "localrun/message.h"
#include "localrun/spool.h"
#include "localrun/sync_pending.h"

namespace tavix::cmd {

namespace {

Error runLocalRunSyncPending(cmdkit::Command& cmd, const std::vector<std::string>&) {
  cli::CommandEnv env = commandEnv(cmd);
  auto client = newAPIClient(cmd);
  if (!client) return client.error();
  auto spool = localrun::newLocalRunMessageSpoolForCommand(env.env, resolveProfile(cmd), resolveConfigPath(cmd));
  if (!spool) return spool.error();
  // The poster and the spool are lent to the sync by pointer and live until it returns.
  localrun::apiClientVerbs poster(*client);
  return localrun::syncPendingLocalRunMessages(env.ctx, &poster, spool->get(), env.Out(), env.Err());
}

}  // namespace

void addLocalRunCommands(cmdkit::Command& localRun) {
  auto c = std::make_unique<cmdkit::Command>("sync-pending",
                                             "Sync pending local run messages from the local spool");
  c->run = runLocalRunSyncPending;
  localRun.AddCommand(std::move(c));
}

}  // namespace tavix::cmd
