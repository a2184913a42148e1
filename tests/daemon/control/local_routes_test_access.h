// What tests read of the local routes' private records.
#pragma once

#include <string>

#include "daemon/control/control_routes.h"

namespace tavix::daemon {

class LocalRoutesTestAccess {
 public:
  explicit LocalRoutesTestAccess(const LocalRoutes& routes) : r_(routes) {}

  // Which of the per-task records the local routes read hold the task.
  struct TaskRecords {
    bool provider = false;
    bool channelContext = false;
    bool channelRepoDecision = false;
    bool workDir = false;
  };
  TaskRecords RecordsOf(const std::string& taskID) const {
    return {r_.taskProviders_.Load(taskID).has_value(), r_.taskChannelContexts_.Load(taskID).has_value(),
            r_.taskChannelRepoDecisions_.Load(taskID).has_value(), r_.taskPlaces_.Load(taskID).has_value()};
  }

 private:
  const LocalRoutes& r_;
};

}  // namespace tavix::daemon
