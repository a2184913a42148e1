// GoalExecutors: the daemon's bookkeeping of goal executions (Codex runs in goal mode
// that pursue one issue's goal over many runs, each in the goal's own environment).
//
// What it owns:
//  - the goal executor record `.goal_executor.json` in each goal root: written durably
//    by the task runner before each step the server must hear about (stage "prepared",
//    then "launching", then "stopped" with a final checkpoint or an error), deleted
//    once the server acknowledged how the execution ended;
//  - the recovery that settles unsettled records: after a goal task ended without a
//    confirmed final checkpoint, and for every goal root at each workspace sync;
//  - the goal execution bridges of running goal tasks (goal_bridge.h), which it makes.
//
// Threads: it starts none itself. Its calls run on the caller's thread (the task's
// worker, the workspace sync); each bridge owns its two threads (goal_bridge.h).
// Locks: no mutex. Records are only touched while the goal root's lease (the flock of
// execenv's goal_root.h) is held by the caller (the runner, through its environment)
// or by the recovery itself, so one process at a time works on a root.
// May call: the server's goal endpoints (through the Client), the Clock, execenv's goal
// roots; nothing of the runner or the claim loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/goals/goal_bridge.h"
#include "daemon/ports/goal_settlement.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

// The record of one goal execution, as `.goal_executor.json` holds it.
struct goalExecutorRecord {
  std::string TaskID;
  std::string GoalID;
  std::int64_t Generation = 0;
  std::string Stage;  // "prepared", "launching", "stopped"
  std::string ErrorText;
  std::optional<protocol::IssueGoalCheckpoint> Final;
  // The Codex process group of a "launching" execution ("process_group_id"; 0 or
  // absent when it is not known yet): recovery may settle the execution once that
  // group is gone.
  int ProcessGroupID = 0;
};

std::string encodeGoalExecutorRecord(const goalExecutorRecord& r);
Result<goalExecutorRecord> decodeGoalExecutorRecord(std::string_view text);

// Writes the record durably: a temporary ".goal-record-*.tmp" in the root, fsync,
// rename over `.goal_executor.json`, fsync of the root.
Error saveGoalExecutorRecord(const std::string& root, const goalExecutorRecord& record);
Error saveGoalExecutorRecordWithError(const std::string& root, const std::string& stage,
                                      const protocol::IssueGoalCheckpoint* final, const std::string& errorText,
                                      const Task& task, int processGroupID = 0);
Error syncGoalDirectory(const std::string& dir);

struct GoalsDeps {
  std::shared_ptr<const Client> client;
  std::shared_ptr<Clock> clock;  // the bridges' polls and back-offs; unset, the system clock
  std::string workspacesRoot;
  std::string profile;
  Logger logger;
  // Whether a process group no longer exists; unset, kill(-pgid, 0) failing with ESRCH.
  std::function<bool(int pgid)> processGroupGone;
};

class GoalExecutors final : public goalSettlement {
 public:
  explicit GoalExecutors(GoalsDeps deps);

  // "prepared" for a task with a goal and a root; refuses a root whose previous
  // execution is not confirmed stopped ("goal executor exit unconfirmed").
  Error writeGoalExecutorRecord(const std::string& root, const Task& task) const;

  // The goal root of a goal task.
  Result<std::string> predictGoalRoot(const Task& task) const override;

  // Settles every goal root below the workspaces root.
  void reconcileGoalExecutors(const Context& ctx) const;
  // True when the execution recorded in `root` is now settled with the server and its
  // record is gone. With `expected`, only that task's execution is settled.
  bool reconcileGoalDirectoryForTask(const Context& ctx, const std::string& root,
                                     const Task* expected) const override;

  // The final checkpoint of a goal task, at most two attempts.
  Error sendFinalGoalCheckpoint(const Context& ctx, const Task& task,
                                const protocol::IssueGoalCheckpoint& checkpoint) const;
  // sendFinalGoalCheckpoint for a goal task that just ended; once the server confirmed
  // it, the task's record, which kept that checkpoint for recovery, is settled and
  // deleted (under the lease). A root another execution holds, or whose record is no
  // longer this checkpoint's, is left to the next scan.
  Error settleFinalGoalCheckpoint(const Context& ctx, const Task& task,
                                  const protocol::IssueGoalCheckpoint& checkpoint) const override;

  Result<std::unique_ptr<goalExecutionBridge>> newGoalExecutionBridge(const Context& ctx, const std::string& workDir,
                                                                      const std::string& codexHome,
                                                                      const Task& task) const;

 private:
  bool groupGone(int pgid) const;

  GoalsDeps deps_;
};

}  // namespace tavix::daemon
