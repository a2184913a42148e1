// What the claims need of the runtime index: which runtimes to claim for, the
// record of a claimed task's runtime, the changes of the runtime set, and the
// server link's reconnects. Implemented by the watched workspaces
// (workspaces/workspaces.h); every call may come from the poller and from several
// task workers at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/signals.h"
#include "daemon/serverlink/registration.h"

namespace tavix::daemon {

class claimRuntimes {
 public:
  virtual ~claimRuntimes() = default;
  // The registered runtimes, in registration order.
  virtual std::vector<std::string> allRuntimeIDs() const = 0;
  // The runtime's record; nothing once it left the index.
  virtual std::optional<Runtime> findRuntime(const std::string& runtimeID) const = 0;
  // A subscription to changes of the runtime set and the function that ends it.
  virtual std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> subscribeRuntimeSet() = 0;
  // A signal that closes at the next reconnect of the server link (a cancel watch
  // then looks at once); none: the watch only polls.
  virtual std::shared_ptr<SignalChannel> reconnected() = 0;
};

}  // namespace tavix::daemon
