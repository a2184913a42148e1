// What the heartbeats need of the runtime index: the registered runtimes and the
// changes of that set, the workspace of a runtime, and the recovery of a runtime the
// server no longer knows. Implemented by the watched workspaces
// (workspaces/workspaces.h); called from the heartbeat loop and its per-runtime
// threads, and runtimeGone from a short task of the daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/signals.h"

namespace tavix::daemon {

class heartbeatRuntimes {
 public:
  virtual ~heartbeatRuntimes() = default;
  virtual std::vector<std::string> allRuntimeIDs() const = 0;
  // A subscription to changes of the runtime set and the function that ends it.
  virtual std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> subscribeRuntimeSet() = 0;
  // The workspace whose runtime list holds the runtime; "" when none does.
  virtual std::string workspaceIDForRuntime(const std::string& runtimeID) const = 0;
  // The recovery of a runtime that the server no longer knows.
  virtual void handleRuntimeGone(const std::string& runtimeID) = 0;
};

}  // namespace tavix::daemon
