#include "localrun/sync_pending.h"

#include <fmt/format.h>

#include <ostream>

#include "cli/errors.h"
#include "localrun/leftovers.h"

namespace tavix::localrun {

Error syncPendingLocalRunMessages(const Context& ctx, const localRunMessagePoster* poster,
                                  const localRunMessageSpool* spool, std::ostream& out,
                                  std::ostream& err) {
  // What killed runs left in the temporary directory (tokens, hook secrets) goes too.
  (void)sweepDeadRunFolders();
  auto [syncCtx, cancel] = WithTimeout(ctx, kLocalRunSyncPendingTimeout);
  localRunSyncResult r = syncPendingLocalRunSpool(syncCtx, poster, spool, "");
  cancel();
  if (r.Err && r.Remaining > 0) {
    err << fmt::format("Synced {} pending local run messages; {} remain queued: {}\n", r.Sent, r.Remaining,
                       cli::TerminalSafe(r.Err.Message()));
  } else {
    out << fmt::format("Synced {} pending local run messages; {} remain queued.\n", r.Sent, r.Remaining);
  }
  if (r.Remaining == 0) {
    if (!r.Err) return {};
    // Nothing is left (another sync may have taken what failed here) unless the spool
    // could not be listed at all.
    if (spool) {
      if (auto list = spool->entries(""); !list) return list.error();
    }
    return {};
  }
  Error cause = r.Err ? r.Err : Errorf("{} local run messages are still spooled", r.Remaining);
  cli::ErrorKind kind = cli::KindNetworkOffline;
  if (auto* n = As<cli::NetworkError>(cause)) {
    kind = n->Kind;
  } else if (!As<cli::HTTPError>(cause)) {
    kind = cli::classifyNetworkError(cause);
  }
  return cli::WithUserMessage(
      fmt::format("{} local run messages remain queued; run `tavix local-run sync-pending` again later",
                  r.Remaining),
      MakeError<cli::NetworkError>(kind, "", cause));
}

}  // namespace tavix::localrun
