/*
 * Decides whether a task goes on in its earlier directory and agent session. The directory check
 * only answers, while the two gates change the task and its context together, so that both tell
 * the same story about a lost session. Each gate acts only on a non-empty session id, so what one
 * has dropped the other leaves alone.
 */
#include "daemon/runner/reuse_gates.h"

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/strings.h"
#include "daemon/execenv/codex_home.h"
#include "daemon/execenv/execenv.h"
#include "daemon/runner/run_rules.h"

namespace tavix::daemon {

bool codexResumeRolloutPresent(const std::string& codexHome, const std::string& sessionID) {
  return execenv::CodexResumeRolloutPresent(codexHome, sessionID);
}

bool shouldReusePriorWorkdir(const Task& task, const std::optional<execenv::localDirectoryAssignment>& assignment,
                             const std::string& workspacesRoot) {
  // An assigned local directory rules out the prior one, for leader tasks and others alike.
  if (task.PriorWorkDir.empty() || assignment) return false;
  if (!task.IsLeaderTask) return true;
  // A leader's follow-up may carry another agent's directory: only one this daemon
  // made for the same workspace, issue and agent is taken over.
  return execenv::IsManagedPriorWorkdir(workspacesRoot, task.PriorWorkDir, task.WorkspaceID, task.IssueID,
                                        task.AgentID);
}

void gateCodexResumeToRolloutPresence(Task& task, execenv::TaskContextForEnv& taskCtx, const std::string& provider,
                                      const std::string& codexHome, const Logger& taskLog) {
  // An empty codexHome leaves the session in place, as there is nowhere to look for its rollout.
  if (!agent::kindIs(provider, &agent::agentKind::codexHome) || task.PriorSessionID.empty() || codexHome.empty()) {
    return;
  }
  if (codexResumeRolloutPresent(codexHome, task.PriorSessionID)) return;
  taskLog.Warn("dropping prior codex session: rollout not present in task CODEX_HOME; starting a fresh thread",
               {{"session_id", task.PriorSessionID}, {"codex_home", codexHome}});
  // Cleared after the log line, which needs the id, and before the continuity state is worked out
  // from the task.
  task.PriorSessionID.clear();
  taskCtx.PriorSessionResumed = false;
  taskCtx.SessionContinuityState = continuityStateAfterResumeLoss(task);
  taskCtx.PriorSessionResumeUnavailable = true;
}

bool gateResumeToReusedWorkdir(Task& task, execenv::TaskContextForEnv& taskCtx, const std::string& workDir,
                               bool reused, const Logger& taskLog) {
  // The reused flag alone is not enough: the path must equal the prior one as text. The answer is
  // returned even when there was no session to drop.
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
