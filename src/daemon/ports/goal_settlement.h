// What the claims need to settle a finished goal task: the goal root of the task, the
// settlement of the execution recorded there, and the delivery of the final
// checkpoint. Implemented by the goal executors (goals/goals.h); called from a task's
// worker once its run has ended, several workers at once.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "daemon/serverlink/task.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

class goalSettlement {
 public:
  virtual ~goalSettlement() = default;
  // The goal root of a goal task.
  virtual Result<std::string> predictGoalRoot(const Task& task) const = 0;
  // True when the execution recorded in `root` is now settled with the server and its
  // record is gone; with `expected`, only that task's execution is settled.
  virtual bool reconcileGoalDirectoryForTask(const Context& ctx, const std::string& root,
                                             const Task* expected) const = 0;
  // Delivers the final checkpoint of a goal task that just ended and settles its record.
  virtual Error settleFinalGoalCheckpoint(const Context& ctx, const Task& task,
                                          const protocol::IssueGoalCheckpoint& checkpoint) const = 0;
};

}  // namespace tavix::daemon
