// How much of an earlier run a follow-up task carries over: whether the runner tries
// to reuse the prior work directory, and whether a Codex task may still resume its
// prior session once its environment is ready.
#pragma once

#include <optional>
#include <string>

#include "base/log.h"
#include "daemon/execenv/local_directory.h"
#include "daemon/execenv/task_context.h"
#include "daemon/serverlink/task.h"

namespace tavix::daemon {

// True when the runner should hand the prior work directory to Reuse. A task with a
// local directory always works there; a leader task only reuses a directory this
// daemon prepared for the same workspace, issue and agent.
bool shouldReusePriorWorkdir(const Task& task, const std::optional<execenv::localDirectoryAssignment>& assignment,
                             const std::string& workspacesRoot);

// Drops the prior session of a task whose work directory was not reused (a session
// only resumes in the directory it ran in), so the agent starts afresh; true when the
// prior work directory was reused.
bool gateResumeToReusedWorkdir(Task& task, execenv::TaskContextForEnv& taskCtx, const std::string& workDir,
                               bool reused, const Logger& taskLog);

// Drops the prior session of a Codex task whose rollout is not in its Codex home, so
// that Codex starts a fresh thread instead of failing to resume.
void gateCodexResumeToRolloutPresence(Task& task, execenv::TaskContextForEnv& taskCtx, const std::string& provider,
                                      const std::string& codexHome, const Logger& taskLog);

// Whether `codexHome`/sessions holds a rollout of the session, directly or three
// directory levels down (sessions/<year>/<month>/<day>/).
bool codexResumeRolloutPresent(const std::string& codexHome, const std::string& sessionID);

}  // namespace tavix::daemon
