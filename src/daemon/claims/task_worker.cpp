// The worker of one claimed task: the local-directory lock, the pins that keep
// garbage collection away, the watch for a server-side end and the run through the
// runner seam; what follows the run is reported by task_reporting.cpp.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/capabilities/gate.h"
#include "daemon/claims/claims.h"
#include "base/clock_wait.h"
#include "daemon/execenv/execenv.h"
#include "daemon/execenv/local_directory.h"
#include "daemon/claims/task_outcome.h"
#include "daemon/runner/run_rules.h"
#include "daemon/serverlink/api_path.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {
namespace {

// Carries one claimed task from the claim to its report. handleTask first asks the space gate,
// then takes the directory lock if the task needs one, pins the environment roots, starts the
// cancellation watch, calls the runner and passes the result to reportRunOutcome. A server-side
// end travels as a closed SignalChannel plus a cancelled context, so the lock wait and the run can
// both tell it from an ordinary stop. Collection records that could not be written wait in
// unrecorded_, guarded by unrecordedMu_, until writeUnrecordedGCRecords tries them again.
constexpr Duration kDefaultCancelPoll = std::chrono::seconds(5);
// Sent as the reason when resolving, validating or locking the directory fails; a wait ended by
// its context sends "cancelled" instead.
constexpr std::string_view kLocalDirectoryError = "local_directory_error";

// The fields are filled by position, so their order here must follow the declaration of
// ProjectResourceForEnv.
std::vector<execenv::ProjectResourceForEnv> resourcesForEnv(const Task& task) {
  std::vector<execenv::ProjectResourceForEnv> out;
  for (const ProjectResourceData& r : task.ProjectResources) {
    out.push_back({r.ID, r.ResourceType, r.ResourceRef, r.Label});
  }
  return out;
}

}  // namespace

// The caller owns the returned function and must call it; the lock wait below does so in finish.
CancelFunc Claims::startTaskPrepareLeaseExtender(const Context& ctx, const Logger& taskLog, const Task& task) {
  return deps_.leases->startTaskPrepareLeaseExtender(ctx, taskLog, task);
}

// Returns a channel that is closed only when the server has ended the task or no longer knows it.
// If ctx ends first, the loop just stops and the channel stays open. The first status request
// comes after one full wait, not at once; an interval of zero or less becomes 5 seconds.
std::shared_ptr<SignalChannel> Claims::watchTaskCancellation(const Context& ctx, const std::string& taskID,
                                                             Duration pollInterval, const Logger& taskLog,
                                                             CancelFunc cancel) {
  auto signal = std::make_shared<SignalChannel>(1);
  if (pollInterval <= Duration::zero()) pollInterval = kDefaultCancelPoll;
  // The order matters: cancel wakes whoever waits on the context, and that code then looks at the
  // signal to learn why. Were cancel called first, a server-side end could be taken for a plain
  // cancellation and reported as a failure.
  auto fire = [signal, cancel = std::move(cancel)] {
    signal->Close();
    if (cancel) cancel();
  };
  // The loop outlives this call, so it holds copies of its arguments; this is captured as a bare
  // pointer, so the Claims object must outlive the loop.
  deps_.services->goAsync("cancel watch " + shortID(taskID), [this, ctx, taskID, pollInterval, taskLog, fire,
                                                   runtimes = deps_.runtimes] {
    std::shared_ptr<SignalChannel> reconnected = runtimes->reconnected();
    while (true) {
      Result<std::size_t> r = reconnected
                                  ? selectOnClock(clock_, ctx, pollInterval, {reconnected->DiscardCase()})
                                  : selectOnClock(clock_, ctx, pollInterval, {});
      if (!r) return;
      // Index 0 is the reconnect channel. A new one is fetched before the next wait, so that the
      // one that has just fired is not waited on again. A reconnect also brings the status request
      // forward instead of leaving it to the interval.
      if (*r == 0) reconnected = runtimes->reconnected();
      Result<std::string> status = deps_.client->GetTaskStatus(ctx, taskID);
      if (!status) {
        if (isTaskNotFoundError(status.error())) {
          taskLog.Info("task gone server-side, interrupting agent", {{"error", status.error()}});
          fire();
          return;
        }
        // Any other request error says nothing about the task, so the run goes on and the next
        // round asks again.
        continue;
      }
      if (serverEnded(*status)) {
        taskLog.Info("task reached terminal state server-side, interrupting agent", {{"status", *status}});
        fire();
        return;
      }
    }
  });
  return signal;
}

// The callers here only log a returned error and go on; nothing is retried at this point.
Error Claims::failTaskPlain(const Context& ctx, const std::string& taskID, const std::string& message,
                            std::string_view reason) {
  return deps_.client->FailTask(ctx, taskID, message, "", "", reason);
}

// There are three outcomes. An empty result means go on without a lock; a set release means go on
// and call it when done; handled means the task is already settled here and the caller must stop.
// Each path past the first check has to call releaseReport once.
Claims::localDirectoryLock Claims::acquireLocalDirectoryLockIfNeeded(const Context& ctx, const Logger& taskLog,
                                                                     const TaskPtr& task) {
  const codeAtlasLocalAnswer atlasLocal = codeAtlasLocalAssignment(*task);
  const bool codeAtlas = atlasLocal.atlas;
  if ((task->ProjectResources.empty() && !codeAtlas) || cfg_.DaemonID.empty()) return {};

  auto [reportCtx, releaseReport] = reportContext(ctx);
  // Ends the report context, so it may be called only after the failure report has been sent.
  auto handled = [&releaseReport = releaseReport] {
    releaseReport();
    return localDirectoryLock{{}, true};
  };

  execenv::LocalDirectoryTaskFacts facts;
  facts.IsLeaderTask = task->IsLeaderTask;
  facts.ProjectResources = resourcesForEnv(*task);
  facts.IsCodeAtlasTask = codeAtlas;
  facts.CodeAtlasAssignment = atlasLocal.assignment;
  facts.CodeAtlasError = atlasLocal.err;
  Result<std::optional<execenv::localDirectoryAssignment>> assignment =
      execenv::localDirectoryAssignmentForTask(facts, cfg_.DaemonID);
  if (!assignment) {
    taskLog.Error("local_directory: resolve resource failed", {{"error", assignment.error()}});
    if (Error err = failTaskPlain(reportCtx, task->ID, assignment.error().Message(), kLocalDirectoryError)) {
      taskLog.Error("fail task after local_directory resolve error", {{"error", err}});
    }
    return handled();
  }
  // No error and no assignment: nothing has to be locked, so the task runs as usual.
  if (!*assignment) {
    releaseReport();
    return {};
  }
  const execenv::localDirectoryAssignment& dir = **assignment;
  const Logger dirLog = codeAtlas ? taskLog : taskLog.With("local_directory", dir.AbsPath);

  if (Error invalid = execenv::validateLocalPath(dir.AbsPath, deps_.env.Get("HOME"))) {
    std::string message;
    if (codeAtlas) {
      // The check's error names the path, which an atlas run keeps out of its logs.
      dirLog.Error("code atlas: local repository validation failed");
      message = "code atlas local repository is unavailable";
    } else {
      dirLog.Error("local_directory: path validation failed", {{"error", invalid}});
      message = invalid.Message();
    }
    if (Error err = failTaskPlain(reportCtx, task->ID, message, kLocalDirectoryError)) {
      dirLog.Error("fail task after local_directory validation error", {{"error", err}});
    }
    return handled();
  }

  // A child context lets the watch break off the wait for the lock without touching the caller's
  // ctx.
  std::pair<Context, CancelFunc> lockScope = WithCancel(ctx);
  const Context& lockCtx = lockScope.first;
  const CancelFunc& cancelLock = lockScope.second;
  CancelFunc stopLease;
  std::shared_ptr<SignalChannel> ended;
  // The lock is keyed by RealPath while messages show AbsPath, so two tasks with different AbsPath
  // but the same RealPath still exclude each other. The callback reports the wait; the watch and
  // the lease extender start there, so a lock won without waiting needs neither.
  Result<execenv::ReleaseFunc> release = localPathLocks_->Acquire(
      lockCtx, dir.RealPath, task->ID, [&](const std::string& holderID) {
        // For /work/app without a known holder this gives "local_directory /work/app"; an atlas
        // task gives "code_atlas_source", which leaves the path out.
        std::string reason = codeAtlas ? "code_atlas_source" : "local_directory " + dir.AbsPath;
        if (!holderID.empty()) reason += " (held by task " + shortID(holderID) + ")";
        dirLog.Info("local_directory: waiting on path mutex", {{"holder", shortID(holderID)}});
        if (Error err = deps_.client->MarkTaskWaitingLocalDirectory(lockCtx, task->ID, reason)) {
          dirLog.Warn("local_directory: mark waiting status failed", {{"error", err}});
        }
        // The callback may come more than once: the waiting status is then sent again with the
        // current holder, but the extender and the watch are started only the first time.
        if (!stopLease) stopLease = startTaskPrepareLeaseExtender(lockCtx, dirLog, *task);
        if (!ended) {
          ended = watchTaskCancellation(lockCtx, task->ID, cancelPollInterval_, dirLog, cancelLock);
        }
      });
  // Needed on every path after Acquire: cancelling lockCtx is also what ends the watch's loop,
  // which would otherwise go on polling beside the one handleTask starts.
  auto finish = [&] {
    if (stopLease) stopLease();
    cancelLock();
  };
  if (release) {
    dirLog.Info("local_directory: lock acquired");
    finish();
    releaseReport();
    // The caller now owns the lock and must call release.
    return {*release, false};
  }
  // Tested before the error is classified, because the watch cancels lockCtx and the failed wait
  // then looks like any cancellation. The server has already ended the task, so no failure is
  // sent.
  if (fired(ended)) {
    dirLog.Info("local_directory: wait aborted by server-side terminal state");
    finish();
    return handled();
  }
  dirLog.Error("local_directory: lock acquire failed", {{"error", release.error()}});
  const bool cancelled = Is(release.error(), ErrCanceled) || Is(release.error(), ErrDeadlineExceeded);
  const std::string message = "local_directory wait cancelled: " + release.error().Message();
  if (Error err = failTaskPlain(reportCtx, task->ID, message, cancelled ? "cancelled" : kLocalDirectoryError)) {
    dirLog.Error("fail task after local_directory lock cancel", {{"error", err}});
  }
  finish();
  return handled();
}

// Does nothing for an empty root or a task without a record to write. A failed write is queued,
// not reported to the caller.
void Claims::recordEnvironment(const Task& task, const std::string& envRoot, bool localDirectory,
                               const Logger& taskLog) {
  if (envRoot.empty()) return;
  auto [meta, found] = gcMetaForTask(task);
  if (!found) return;
  meta.LocalDirectory = localDirectory;
  if (Error err = execenv::WriteGCMeta(envRoot, meta, taskLog)) {
    taskLog.Warn("write gc meta failed (non-fatal)", {{"error", err}});
    std::lock_guard lk(unrecordedMu_);
    // Keeps at most one queued record per root, the newest.
    std::erase_if(unrecorded_, [&](const unrecordedRoot& u) { return u.envRoot == envRoot; });
    unrecorded_.push_back({envRoot, std::move(meta)});
  }
}

void Claims::writeUnrecordedGCRecords() {
  std::vector<unrecordedRoot> pending;
  {
    std::lock_guard lk(unrecordedMu_);
    // Taking the whole list out lets the disk writes below run without the mutex, so workers can
    // queue records meanwhile.
    pending.swap(unrecorded_);
  }
  if (pending.empty()) return;
  std::vector<unrecordedRoot> left;
  for (unrecordedRoot& u : pending) {
    if (!IsDir(u.envRoot).value_or(false)) continue;  // gone meanwhile: nothing to keep
    if (execenv::WriteGCMeta(u.envRoot, u.meta, logger_)) {
      left.push_back(std::move(u));
      continue;
    }
    logger_.Info("gc meta written after an earlier failure", {{"root", u.envRoot}});
  }
  // If A and B both failed again and a worker has queued a new A meanwhile, only B is put back.
  std::lock_guard lk(unrecordedMu_);
  // A worker may have added one meanwhile; its record is the newer.
  for (unrecordedRoot& u : left) {
    if (std::none_of(unrecorded_.begin(), unrecorded_.end(),
                     [&](const unrecordedRoot& n) { return n.envRoot == u.envRoot; })) {
      unrecorded_.push_back(std::move(u));
    }
  }
}

void Claims::handleTask(const Context& root, int slot, const TaskPtr& task) {
  std::string provider;
  // With no matching runtime the provider stays empty and the task still goes on to the runner.
  if (std::optional<Runtime> rt = deps_.runtimes->findRuntime(task->RuntimeID)) provider = rt->Provider;
  const Logger taskLog = logger_.With("task", shortID(task->ID));
  const std::string agentName = task->Agent ? task->Agent->Name : "agent";
  if (!task->ChatSessionID.empty()) {
    taskLog.Info("picked chat task",
                 {{"chat_session", shortID(task->ChatSessionID)}, {"agent", agentName}, {"provider", provider}});
  } else {
    taskLog.Info("picked task", {{"issue", task->IssueID}, {"agent", agentName}, {"provider", provider}});
  }
  taskLog.Debug("task context", {{"workspace_id", task->WorkspaceID},
                                 {"runtime_id", task->RuntimeID},
                                 {"agent_id", task->AgentID},
                                 {"repos", task->Repos.size()},
                                 {"project_id", task->ProjectID},
                                 {"autopilot_run_id", task->AutopilotRunID},
                                 {"trigger_comment_id", task->TriggerCommentID},
                                 {"resume_session", !task->PriorSessionID.empty()},
                                 {"reuse_workdir", !task->PriorWorkDir.empty()}});

  // Claimed with others just before the work root ran out of space: back to the
  // server unstarted, as a task beyond the free slots goes.
  if (!spaceGate_.mayClaim()) {
    taskLog.Warn("work root is out of space; handing the task back to the server",
                 {{"failure_reason", kNoSpaceHandBackReason}});
    auto [reportCtx, releaseReport] = reportContext(root);
    if (Error err = failTaskPlain(reportCtx, task->ID, std::string(kNoSpaceHandBackMessage), kNoSpaceHandBackReason)) {
      taskLog.Warn("hand back of unstarted task failed", {{"error", err}});
    }
    releaseReport();
    return;
  }

  // May block for as long as another task holds the directory. Nothing is pinned yet, so a handled
  // task can simply return.
  localDirectoryLock lock = acquireLocalDirectoryLockIfNeeded(root, taskLog, task);
  if (lock.handled) return;

  const std::string envRoot = execenv::PredictRootDir(cfg_.WorkspacesRoot, task->WorkspaceID, task->ID);
  // The root's path is computed, not looked up, so it can be pinned before the runner is called.
  deps_.pins->markActiveEnvRoot(envRoot);
  std::string priorRoot;
  if (!task->PriorWorkDir.empty()) {
    // The pin belongs on the parent of the work directory: "/ws/w1/t1/workdir" pins "/ws/w1/t1".
    // If that is this task's own root, it is cleared so the same root is not pinned twice.
    priorRoot = PathDir(CleanPath(task->PriorWorkDir));
    if (priorRoot == envRoot) priorRoot.clear();
  }
  deps_.pins->markActiveEnvRoot(priorRoot);

  // The watch cancels only this child; root stays usable for the reports after the run.
  auto [runCtx, cancelRun] = WithCancel(root);
  // Whatever happens below, the pins and the lock go in the order they were taken.
  ScopeExit done([this, cancelRun = cancelRun, priorRoot, envRoot, release = lock.release] {
    // The run's context ends first, which also stops the watch, then both pins go, and the
    // directory lock is released last, so a waiting task gets the directory only after all that.
    cancelRun();
    deps_.pins->unmarkActiveEnvRoot(priorRoot);
    deps_.pins->unmarkActiveEnvRoot(envRoot);
    if (release) release();
  });

  std::shared_ptr<SignalChannel> serverCancel =
      watchTaskCancellation(runCtx, task->ID, cancelPollInterval_, taskLog, cancelRun);
  // The run's last messages and the outcome's reports are delivered by this worker
  // first; what it could not deliver goes to the outbox's loop once it lets go.
  ReportOutbox::Hold reportsHeld = deps_.outbox->hold(task->ID);

  // A missing runner becomes a failed result and takes the same way through reporting as a failed
  // run.
  Result<TaskResult> ran =
      runner_ ? runner_->run(runCtx, task, provider, slot, taskLog) : Fail(NewError("no task runner configured"));
  if (!ran) spaceGate_.trip(ran.error());

  const bool codeAtlas = codeAtlasContext(*task);
  // A run that ended before its result (a preparation that failed part way) still
  // leaves its directory to the garbage collection's rules, not to the orphans' wait.
  if (!ran && !codeAtlas && IsDir(envRoot).value_or(false)) recordEnvironment(*task, envRoot, static_cast<bool>(lock.release), taskLog);
  // An atlas result leaves here without branch, session or directories, and its comment is kept as
  // written only when the status is "completed".
  if (ran && codeAtlas) {
    ran->BranchName.clear();
    ran->SessionID.clear();
    ran->WorkDir.clear();
    ran->EnvRoot.clear();
    if (ran->Status != "completed") ran->Comment = safeCodeAtlasFailure(ran->Comment, ran->FailureReason);
  }

  // Gets root because runCtx may already be cancelled; serverCancel shows whether the server was
  // the cause. The pins and the lock are held until this returns.
  reportRunOutcome(root, *task, ran, serverCancel, static_cast<bool>(lock.release), codeAtlas, taskLog);
}


}  // namespace tavix::daemon
