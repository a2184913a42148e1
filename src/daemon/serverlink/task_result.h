// What the task runner hands back to the worker once a claimed task has run: the
// outcome the worker reports to the server, the usage it reports first and the
// in-memory details (environment root, failure code, goal checkpoint) that only the
// daemon itself reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/serverlink/task_reports.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

struct TaskResult {
  // The final checkpoint of a goal run, settled by the worker; not serialised.
  std::shared_ptr<protocol::IssueGoalCheckpoint> GoalFinalCheckpoint;
  // "completed", "cancelled", or a failure ("failed", "blocked", "timeout", ...).
  std::string Status;
  // The agent's final output on success, the failure text otherwise.
  std::string Comment;
  std::string BranchName;  // omitted when empty
  std::string EnvType;     // omitted when empty; not reported
  std::string SessionID;   // omitted when empty
  std::string WorkDir;     // omitted when empty
  // Not serialised: the run's environment root ("" when there is none) and the
  // failure reason code.
  std::string EnvRoot;
  std::string FailureReason;
  std::string SessionContinuityState;  // omitted when empty
  std::vector<TaskUsageEntry> Usage;   // omitted when empty
};

}  // namespace tavix::daemon
