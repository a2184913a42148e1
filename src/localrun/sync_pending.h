// The work of `tavix local-run sync-pending`: re-send every spooled message once and
// say how many went and how many are left.
#pragma once

#include <iosfwd>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "localrun/message.h"
#include "localrun/spool.h"

namespace tavix::localrun {

inline constexpr Duration kLocalRunSyncPendingTimeout = std::chrono::seconds(30);

// Syncs the spool of every run within 30 s of `ctx` and prints "Synced %d pending local
// run messages; %d remain queued." on `out`, or, when messages remain after a failure,
// "Synced %d pending local run messages; %d remain queued: %v" on `err`. While messages
// remain the result is a network-kind error (exit status 2), so scripts and retry loops
// see that the spool is not empty; with none left it is success. A spool that cannot be
// listed at all is that listing's error.
Error syncPendingLocalRunMessages(const Context& ctx, const localRunMessagePoster* poster,
                                  const localRunMessageSpool* spool, std::ostream& out,
                                  std::ostream& err);

}  // namespace tavix::localrun
