// Recovery of goal executions left unsettled: at each workspace sync for every goal
// root, and after a goal task that ended without a confirmed final checkpoint.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/scope_exit.h"
#include "daemon/execenv/goal_root.h"
#include "daemon/goals/goals.h"

namespace tavix::daemon {

namespace {

// Settles the record kept in a goal root with the server, and removes it only after the server has
// accepted the outcome. For a task that just ended, settleFinalGoalCheckpoint sends the checkpoint
// first and then deletes the matching record. The scan walks the workspace directories and hands
// each goal root to reconcileGoalDirectoryForTask, which chooses the report by the record's stage.
// Both take the root's lease before they read the record and hold it until they return. A record
// that could not be settled stays on disk, so a later scan can try again.
constexpr std::string_view kExitUnconfirmed = "goal_executor_exit_unconfirmed";

// The directories in `dir` (links not followed), in name order; none when it cannot
// be listed.
std::vector<std::filesystem::path> subdirectories(const std::string& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code: an entry whose type cannot be read is left out without ending the
    // listing, which stops on `ec`.
    std::error_code sec;
    if (it->symlink_status(sec).type() == std::filesystem::file_type::directory) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

GoalExecutors::GoalExecutors(GoalsDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = SystemClock();
}

bool GoalExecutors::groupGone(int pgid) const {
  // An unknown group (0) never counts as gone, so its launch is not settled as stopped. In kill, 0
  // would also mean the daemon's own group.
  if (pgid <= 0) return false;
  if (deps_.processGroupGone) return deps_.processGroupGone(pgid);
  // Only ESRCH proves the group gone; EPERM, for one, means that it exists but may not be
  // signalled.
  return ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

Result<std::string> GoalExecutors::predictGoalRoot(const Task& task) const {
  if (!task.Goal) return Fail(NewError("task has no goal"));
  return execenv::PredictGoalRootDir(deps_.workspacesRoot, task.WorkspaceID, deps_.profile, task.Goal->ID);
}

Error GoalExecutors::sendFinalGoalCheckpoint(const Context& ctx, const Task& task,
                                             const protocol::IssueGoalCheckpoint& checkpoint) const {
  return daemon::sendFinalGoalCheckpoint(*deps_.client, *deps_.clock, ctx, task, checkpoint);
}

Error GoalExecutors::settleFinalGoalCheckpoint(const Context& ctx, const Task& task,
                                               const protocol::IssueGoalCheckpoint& checkpoint) const {
  if (Error err = sendFinalGoalCheckpoint(ctx, task, checkpoint)) return err;
  Result<std::string> root = predictGoalRoot(task);
  // From here on the server has the checkpoint, so whatever keeps the record from being removed is
  // not reported as an error.
  if (!root) return {};
  auto lease = execenv::acquireGoalLease(*root);
  if (!lease) return {};
  ScopeExit releaseOnExit([&release = *lease] { (void)release(); });
  const std::string path = JoinPath(*root, execenv::kGoalExecutorFile);
  auto data = ReadRegularFile(path);
  if (!data) return {};
  auto record = decodeGoalExecutorRecord(*data);
  // The record may have been rewritten before the lease was taken. With checkpoint sequence 7
  // confirmed, a record that holds sequence 8 or a newer generation must stay. `task.Goal` is set
  // here, since predictGoalRoot fails without it.
  if (!record || record->TaskID != task.ID || record->GoalID != task.Goal->ID ||
      record->Generation != checkpoint.Generation || record->Stage != "stopped" || !record->Final ||
      record->Final->Sequence != checkpoint.Sequence) {
    return {};
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    deps_.logger.Warn("settled goal executor record not removed",
                      {{"task_id", task.ID}, {"error", ec.message()}});
  }
  return {};
}

Result<std::unique_ptr<goalExecutionBridge>> GoalExecutors::newGoalExecutionBridge(const Context& ctx,
                                                                                   const std::string& workDir,
                                                                                   const std::string& codexHome,
                                                                                   const Task& task) const {
  return goalExecutionBridge::create({deps_.client, deps_.clock, deps_.logger}, ctx, workDir, codexHome, task);
}

void GoalExecutors::reconcileGoalExecutors(const Context& ctx) const {
  if (deps_.workspacesRoot.empty()) return;
  for (const auto& workspace : subdirectories(deps_.workspacesRoot)) {
    for (const auto& dir : subdirectories(workspace.string())) {
      const std::string name = dir.filename().string();
      // At least one character must follow the prefix: "goal-a" is taken, a bare "goal-" is not.
      // The result is dropped, so one unsettled root does not keep the others from their turn.
      if (name.size() > 5 && name.starts_with("goal-")) (void)reconcileGoalDirectoryForTask(ctx, dir.string(), nullptr);
    }
  }
}

bool GoalExecutors::reconcileGoalDirectoryForTask(const Context& ctx, const std::string& root,
                                                  const Task* expected) const {
  // The lease first: a root whose execution still runs (here or in another process)
  // is not touched, not even read.
  auto lease = execenv::acquireGoalLease(root);
  if (!lease) return false;
  ScopeExit releaseOnExit([&release = *lease] { (void)release(); });

  auto data = ReadRegularFile(JoinPath(root, execenv::kGoalExecutorFile));
  if (!data) return false;
  auto record = decodeGoalExecutorRecord(*data);
  if (!record || record->TaskID.empty() || record->Generation <= 0) return false;
  if (expected != nullptr) {
    if (!expected->Goal || record->TaskID != expected->ID || record->GoalID != expected->Goal->ID ||
        record->Generation != expected->Goal->Generation) {
      return false;
    }
  }

  // A launch whose process group is gone cannot be running any more: it is settled
  // as stopped, once, instead of blocking its goal for ever.
  if (record->Stage == "launching" && groupGone(record->ProcessGroupID)) {
    goalExecutorRecord stopped = *record;
    stopped.Stage = "stopped";
    stopped.ErrorText = std::string(kExitUnconfirmed);
    stopped.Final.reset();
    stopped.ProcessGroupID = 0;
    // Saved before the server is told: if the daemon ends in between, the next scan finds a
    // "stopped" record and reports it without needing the process group again.
    if (Error err = saveGoalExecutorRecord(root, stopped)) {
      deps_.logger.Warn("goal executor record update failed", {{"task_id", record->TaskID}, {"error", err}});
      return false;
    }
    record = stopped;
  }

  if (record->Stage == "prepared" || record->Stage == "stopped") {
    Error err;
    if (record->Final) {
      // A final checkpoint is sent only from a "stopped" record, and only if it says stopped and
      // carries the record's own generation. Anything else is kept and nothing is sent.
      if (record->Stage != "stopped" || !record->Final->Stopped || record->Final->Generation != record->Generation) {
        return false;
      }
      Task owner;
      owner.ID = record->TaskID;
      owner.Goal = IssueGoalExecution{};
      owner.Goal->ID = record->GoalID;
      err = sendFinalGoalCheckpoint(ctx, owner, *record->Final);
    } else {
      const std::string message =
          record->ErrorText.empty() ? std::string("goal stopped without a final snapshot") : record->ErrorText;
      // The last argument is true for an execution that was prepared but never reached launching.
      err = deps_.client->ReportGoalStopped(ctx, record->TaskID, record->Generation, message,
                                            record->Stage == "prepared");
    }
    if (err) {
      deps_.logger.Warn("goal stop acknowledgement failed", {{"task_id", record->TaskID}, {"error", err}});
      return false;
    }
    std::error_code ec;
    std::filesystem::remove(JoinPath(root, execenv::kGoalExecutorFile), ec);
    // A file that was already gone sets no error and counts as settled. After a failed removal the
    // record remains and the next scan reports it again.
    return !ec;
  }

  (void)deps_.client->FailTaskGoal(ctx, record->TaskID, record->Generation, kExitUnconfirmed);
  // Reached by a launch whose group still exists or is unknown, and by any other stage. The record
  // stays, and false tells the caller that the execution is not settled.
  return false;
}

}  // namespace tavix::daemon
