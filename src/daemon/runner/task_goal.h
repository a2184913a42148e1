// The goal steps of a task run (a Codex run in goal mode): the bridge and the goal
// hooks of the execution options, the launch with its executor record, and the end of
// the run, which ends in a final checkpoint instead of the ordinary classification.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/goals/goals.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"

namespace tavix::daemon {

// One goal run's bridge, hooks and executor record. The record's "launching" update
// with the agent's process group comes from the backend's worker; once the run has
// moved past launching (closeLaunching) such a late update is dropped, so it never
// overwrites the "stopped" record. mu_ guards closed_.
class goalRun {
 public:
  // `stopped` is the run's process-stopped flag, set by the backend's OnProcessStopped.
  goalRun(std::shared_ptr<goalExecutionBridge> bridge, std::string root, const Task& task,
          std::shared_ptr<std::atomic<bool>> stopped);

  // The options' Goal record with the bridge's queues and the goal hooks.
  std::shared_ptr<agent::GoalExecution> options();
  // "launching", then the server's authorisation; a refusal returns the record to
  // "prepared" and fails with "goal launch authorization: %w".
  Error launch(const Context& ctx, const Client& client);
  // The execution failed: a confirmed stop is recorded as "stopped"; the error to fail
  // the run with.
  Error executionFailed(const Error& err);
  // The end of a run that returned a result.
  Result<TaskResult> finish(agent::Result result, const std::string& provider, const std::string& workDir,
                            const std::string& envRoot);


 private:
  void processStarted(int pgid);
  void closeLaunching();

  std::shared_ptr<goalExecutionBridge> bridge_;
  std::string root_;
  Task task_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace tavix::daemon
