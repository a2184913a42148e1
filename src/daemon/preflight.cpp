// The start-up check against the server: renew the token, sync the workspaces and
// register their runtimes, retried while the server is unreachable.
#include "daemon/daemon.h"
#include "daemon/serverlink/request_error.h"
#include "daemon/state/daemon_defaults.h"

namespace tavix::daemon {

Error Daemon::preflightAuth(const Context& ctx) {
  tryRenewToken(ctx);
  return workspaces_->syncWorkspacesFromAPI(ctx, false);
}

Error Daemon::preflightWithRetry(const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    Error err = preflightAuth(ctx);
    if (!err) return {};
    if (Error done = ctx.Err()) return done;
    if (!isTransientError(err)) return err;
    const Duration delay = PreflightRetryDelay(attempt);
    logger_.Warn("server unreachable at startup; will retry", {{"error", err}, {"retry_in", delay}});
    if (Error done = clock_->Sleep(ctx, delay)) return done;
  }
}

}  // namespace tavix::daemon
