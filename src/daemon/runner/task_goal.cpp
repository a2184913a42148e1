/*
 * Carries a goal run from its launch to its final checkpoint and writes each stage to an executor
 * record under root_. launch saves "launching" before it asks the server for permission; the hooks
 * from options then add the process group to that record and raise the shared stop flag. The run
 * ends through executionFailed or finish, and both read the flag before they write "stopped". The
 * start hook holds a plain this pointer, so the goalRun has to outlive the backend's workers.
 */
#include "daemon/runner/task_goal.h"

#include <utility>

#include "daemon/runner/task_runner.h"

namespace tavix::daemon {

goalRun::goalRun(std::shared_ptr<goalExecutionBridge> bridge, std::string root, const Task& task,
                 std::shared_ptr<std::atomic<bool>> stopped)
    : bridge_(std::move(bridge)),
      root_(std::move(root)),
      task_(task),
      stopped_(stopped ? std::move(stopped) : std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<agent::GoalExecution> goalRun::options() {
  std::shared_ptr<agent::GoalExecution> g = bridge_->options();
  g->OnProcessStopped = [flag = stopped_] { flag->store(true); };
  g->OnProcessStarted = [this](int pgid) { processStarted(pgid); };
  return g;
}

void goalRun::processStarted(int pgid) {
  // The save happens under the lock that closeLaunching takes, so an update already under way
  // completes before closed_ is set, and a later one returns without writing.
  std::lock_guard g(mu_);
  if (closed_ || pgid <= 0) return;
  // Best effort: without the group id a crash leaves the record for the server to
  // settle, as before.
  (void)saveGoalExecutorRecordWithError(root_, "launching", nullptr, "", task_, pgid);
}

void goalRun::closeLaunching() {
  std::lock_guard g(mu_);
  closed_ = true;
}

Error goalRun::launch(const Context& ctx, const Client& client) {
  {
    // The lock covers just the save and is released before the server is asked, so a process hook
    // never waits on the network.
    std::lock_guard g(mu_);
    if (Error err = saveGoalExecutorRecordWithError(root_, "launching", nullptr, "", task_)) return err;
  }
  if (Error err = client.AuthorizeGoalLaunch(ctx, task_.ID, task_.Goal->Generation)) {
    closeLaunching();
    (void)saveGoalExecutorRecordWithError(root_, "prepared", nullptr, "", task_);
    return Wrap(err, "goal launch authorization");
  }
  return {};
}

Error goalRun::executionFailed(const Error& err) {
  closeLaunching();
  if (stopped_->load()) {
    if (Error saveErr = saveGoalExecutorRecordWithError(root_, "stopped", nullptr, err.Message(), task_)) {
      return Wrap(saveErr, "persist stopped goal executor");
    }
  }
  return err;
}

Result<TaskResult> goalRun::finish(agent::Result result, const std::string& provider, const std::string& workDir,
                                   const std::string& envRoot) {
  bridge_->stopCheckpoints();
  // An error the agent reported itself wins; the checkpoint error is used only when there is none.
  if (Error fatal = bridge_->checkpointError(); fatal && result.Error.empty()) {
    result.Status = "failed";
    result.Error = "codex goal checkpoint: " + fatal.Message();
  }
  // Without a confirmed stop the record stays "launching" for recovery to settle.
  if (!stopped_->load()) return Fail(NewError("goal executor exit unconfirmed"));
  closeLaunching();
  if (!result.Goal) {
    if (Error err = saveGoalExecutorRecordWithError(root_, "stopped", nullptr, result.Error, task_)) {
      return Fail(Wrap(err, "persist stopped goal executor"));
    }
    return Fail(Errorf("goal execution ended without a snapshot: {}", result.Error));
  }
  const std::string reason = bridge_->autoPauseReasonText();
  std::string output = result.Output;
  // With reason "paused" and output "done", the checkpoint gets "paused", a blank line and "done",
  // while the Comment below stays "done".
  if (!reason.empty()) output = output.empty() ? reason : reason + "\n\n" + output;
  auto checkpoint = std::make_shared<protocol::IssueGoalCheckpoint>(
      bridge_->prepareCheckpoint(*result.Goal, true, output, result.Error));
  if (Error err = saveGoalExecutorRecordWithError(root_, "stopped", checkpoint.get(), "", task_)) {
    return Fail(Wrap(err, "persist final goal checkpoint"));
  }
  TaskResult r;
  r.GoalFinalCheckpoint = checkpoint;
  r.Status = result.Status;
  r.Comment = result.Output;
  r.SessionID = result.SessionID;
  r.WorkDir = workDir;
  r.EnvRoot = envRoot;
  r.Usage = usageEntries(provider, result.Usage);
  return r;
}

}  // namespace tavix::daemon
