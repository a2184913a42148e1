// The updater's private state as the tests seed it.
#pragma once

#include <mutex>
#include <string>

#include "daemon/jobs/self_update.h"

namespace tavix::daemon {

class SelfUpdaterTestAccess {
 public:
  explicit SelfUpdaterTestAccess(SelfUpdater& u) : u_(u) {}

  // A restart as an earlier update would have scheduled it.
  void SetRestartBinary(std::string path) {
    std::lock_guard lk(u_.restartMu_);
    u_.restartBinary_ = std::move(path);
  }

 private:
  SelfUpdater& u_;
};

}  // namespace tavix::daemon
