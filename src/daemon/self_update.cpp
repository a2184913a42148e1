#include "daemon/daemon.h"

namespace tavix::daemon {

// Until the daemon can replace its own executable, a requested update is only logged;
// the server sees no report and may ask again later.
void Daemon::handleUpdate(const Context&, const std::string& runtimeID, const DaemonHeartbeatPendingUpdate& update) {
  logger_.Warn("CLI update requested but this daemon cannot update itself yet", {{"runtime_id", runtimeID}, {"update_id", update.ID}, {"target_version", update.TargetVersion}});
}

}  // namespace tavix::daemon
