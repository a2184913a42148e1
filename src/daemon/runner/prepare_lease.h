// The renewal of a claimed task's prepare lease: every 15 s on the daemon's clock,
// from the claim until the task's start report (or the end of a wait for its local
// directory), so that the server does not hand the task out again meanwhile.
//
// Threads. Each renewal runs on a short task of its own (daemonServices::goAsync), which ends on its
// own once stopped and holds the client and clock it uses, so it may outlast the
// renewer. Locks: each renewal shares one small lock with its stop function (the
// stopped flag and whether a call runs); nothing else is taken under it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/ports/task_neighbours.h"
#include "daemon/serverlink/client.h"

namespace tavix::daemon {

class PrepareLeaseRenewer final : public prepareLease {
 public:
  // `services` (its short tasks) outlives the renewer.
  PrepareLeaseRenewer(std::shared_ptr<Client> client, std::shared_ptr<Clock> clock, daemonServices* services);

  CancelFunc startTaskPrepareLeaseExtender(const Context& ctx, const Logger& taskLog, const Task& task) override;

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Clock> clock_;
  daemonServices* services_;
};

}  // namespace tavix::daemon
