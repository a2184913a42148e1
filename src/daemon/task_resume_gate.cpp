// The task runner's resume gate: a prior session is resumed only in the work
// directory it ran in.
#include "daemon/daemon.h"
#include "daemon/runner/task_outcome.h"

namespace tavix::daemon {

bool Daemon::gateResumeToReusedWorkdir(Task& task, execenv::TaskContextForEnv& taskCtx, const std::string& workDir,
                                       bool reused, const Logger& taskLog) {
  const bool priorReused = reused && !task.PriorWorkDir.empty() && workDir == task.PriorWorkDir;
  if (!priorReused && !task.PriorSessionID.empty()) {
    taskLog.Info("dropping prior session: workdir not reused, per-cwd session cannot resolve",
                 {{"session_id", task.PriorSessionID}, {"prior_workdir", task.PriorWorkDir}, {"workdir", workDir}});
    task.PriorSessionID.clear();
    taskCtx.PriorSessionResumed = false;
    taskCtx.SessionContinuityState = continuityStateAfterResumeLoss(task);
    taskCtx.PriorSessionResumeUnavailable = true;
  }
  return priorReused;
}

}  // namespace tavix::daemon
