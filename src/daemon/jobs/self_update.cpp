// The server-requested update, the default update step, the update reports and the
// restart that hands the daemon over to the new executable once it stopped.
#include "daemon/jobs/self_update.h"

#include <limits.h>
#include <stdlib.h>

#include <chrono>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "daemon/serverlink/request_error.h"
#include "selfupdate/install.h"
#include "selfupdate/version.h"

namespace tavix::daemon {
namespace {

// Passed to the manifest download only; runUpdate starts the brew upgrade without it.
constexpr Duration kManifestDownloadTimeout = std::chrono::seconds(120);
// The waits before the four attempts of an update report.
const Duration kUpdateReportBackoffs[] = {Duration::zero(), std::chrono::milliseconds(500), std::chrono::seconds(2),
                                          std::chrono::seconds(4)};

constexpr std::string_view kDesktopRefusal =
    "CLI is managed by Tavix Desktop \u2014 update the Desktop app to upgrade the CLI";

// Follows every symbolic link to the real file. When realpath fails, for example because the file
// is gone, the path comes back unchanged, so callers need no error branch.
std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

// cfg_ and logger_ are references into deps_, so deps_ has to stay declared before them in the
// class: members are initialised in declaration order.
SelfUpdater::SelfUpdater(SelfUpdaterDeps deps)
    : deps_(std::move(deps)),
      cfg_(deps_.cfg),
      logger_(deps_.logger),
      updateOps_(defaultSelfUpdateOps(selfupdate::UpdateDepsFor(deps_.env))) {}

// Each lambda that needs the dependencies captures its own copy of them, because d refers to a
// local that is gone once ops is returned. ops.deps keeps one more copy, which runUpdate hands to
// the brew upgrade and the download.
SelfUpdater::selfUpdateOps SelfUpdater::defaultSelfUpdateOps(selfupdate::UpdateDeps deps) {
  selfUpdateOps ops;
  ops.deps = std::move(deps);
  const selfupdate::UpdateDeps& d = ops.deps;
  ops.fetchLatestManifest = [d](const std::string& profile, const std::string& configPath) {
    return selfupdate::FetchLatestManifestReleaseForInstance(profile, configPath, d);
  };
  ops.isReleaseVersion = [](std::string_view v) { return selfupdate::IsUpdatableVersion(v); };
  ops.isNewerVersion = [](std::string_view latest, std::string_view current) {
    return selfupdate::IsNewerUpdatableVersion(latest, current);
  };
  ops.isBrewInstall = [d] { return selfupdate::IsBrewInstall(d); };
  ops.getBrewPrefix = [d] { return selfupdate::GetBrewPrefix(d); };
  ops.matchKnownBrewPrefix = [](std::string_view path) { return selfupdate::MatchKnownBrewPrefix(path); };
  ops.resolveSelfExecutable = [d]() -> Result<std::string> {
    // Calling an empty std::function would throw; the error lets triggerRestart return false
    // instead.
    if (!d.runningExecutable) return Fail(NewError("no executable lookup"));
    return d.runningExecutable();
  };
  return ops;
}

// Takes no lock, hence the rule to call it before the loops start. The step must not be empty:
// handleUpdate and tryAutoUpdate call it untested.
void SelfUpdater::setUpdateStep(updateStepFunc fn) { runUpdateFn_ = std::move(fn); }

// Replaces the whole set, deps included. A member left unset has a meaning: without isBrewInstall
// the install counts as not Homebrew, and without resolveSelfExecutable no restart can be
// scheduled.
void SelfUpdater::setSelfUpdateOps(selfUpdateOps ops) { updateOps_ = std::move(ops); }

selfupdate::UpdateOutput SelfUpdater::runUpdate(const std::string& targetVersion) {
  if (updateOps_.isBrewInstall && updateOps_.isBrewInstall()) {
    logger_.Info("updating CLI via Homebrew...");
    // brew knows which release is current; the target plays no part.
    return selfupdate::UpdateViaBrew(updateOps_.deps);
  }
  logger_.Info("updating CLI via manifest download...", {{"target_version", targetVersion}});
  auto done = selfupdate::updateViaManifestDownloadWithTimeoutForInstance(
      cfg_.Profile, cfg_.ConfigPath, targetVersion, kManifestDownloadTimeout, updateOps_.deps);
  // Callers tell failure from success by err alone; the output is empty here.
  if (!done) return {"", Wrap(done.error(), "manifest update failed")};
  return {*done, {}};
}

// Returns nothing: a report that never arrives is only logged, and the caller carries on. With
// every attempt failing, the waits add up to 6.5 s on top of the calls themselves. `report` may
// run four times, so it must be repeatable.
void SelfUpdater::reportUpdateResultWithRetry(const Context& ctx, const std::string& runtimeID,
                                         const std::string& updateID, const std::function<Error()>& report) {
  Error last;
  int attempt = 0;
  for (Duration wait : kUpdateReportBackoffs) {
    if (wait > Duration::zero()) {
      // An error from Sleep means the wait was cut short. The attempt logged is the number already
      // made: 1 when the 0.5 s wait is interrupted.
      if (Error err = deps_.clock->Sleep(ctx, wait)) {
        logger_.Error("CLI update report cancelled",
                      {{"runtime_id", runtimeID}, {"update_id", updateID}, {"attempt", attempt}, {"error", err}});
        return;
      }
    }
    ++attempt;
    last = report();
    if (!last) {
      if (attempt > 1) {
        logger_.Info("CLI update report succeeded after retry",
                     {{"runtime_id", runtimeID}, {"update_id", updateID}, {"attempt", attempt}});
      }
      return;
    }
    // An error that is no requestError carries no status and is retried, as is a status outside
    // the range: 404 stops here, 503 goes round again.
    const requestError* re = As<requestError>(last);
    if (re != nullptr && re->StatusCode >= 400 && re->StatusCode <= 499) {
      logger_.Error("CLI update report rejected \u2014 not retrying",
                    {{"runtime_id", runtimeID}, {"update_id", updateID}, {"status", re->StatusCode}, {"error", last}});
      return;
    }
    logger_.Warn("CLI update report failed \u2014 will retry",
                 {{"runtime_id", runtimeID}, {"update_id", updateID}, {"attempt", attempt}, {"error", last}});
  }
  logger_.Error("CLI update report exhausted retries",
                {{"runtime_id", runtimeID}, {"update_id", updateID}, {"error", last}});
}

void SelfUpdater::handleUpdate(const Context& ctx, const std::string& runtimeID,
                               const DaemonHeartbeatPendingUpdate& update) {
  auto report = [&](OrderedJson result) {
    reportUpdateResultWithRetry(ctx, runtimeID, update.ID,
                                [&] { return deps_.client->ReportUpdateResult(ctx, runtimeID, update.ID, result); });
  };

  // Tested before updating_ is taken, so the server gets its refusal whatever else is going on.
  if (cfg_.LaunchedBy == "desktop") {
    logger_.Info("refusing CLI self-update: daemon is managed by Desktop",
                 {{"runtime_id", runtimeID}, {"update_id", update.ID}});
    report(OrderedJson{{"status", "failed"}, {"error", std::string(kDesktopRefusal)}});
    return;
  }

  bool idle = false;
  // Tests and sets in one step, so of two requests, or a request and tryAutoUpdate, just one
  // proceeds.
  if (!updating_.compare_exchange_strong(idle, true)) {
    logger_.Warn("update already in progress, ignoring", {{"runtime_id", runtimeID}, {"update_id", update.ID}});
    return;
  }
  // Created only after the flag was won; any earlier, a request turned away above would clear the
  // flag of the update still running.
  ScopeExit clear([this] { updating_.store(false); });

  logger_.Info("CLI update requested",
               {{"runtime_id", runtimeID}, {"update_id", update.ID}, {"target_version", update.TargetVersion}});
  report(OrderedJson{{"status", "running"}});

  selfupdate::UpdateOutput step = runUpdateFn_(update.TargetVersion);
  if (step.err) {
    logger_.Error("CLI update failed", {{"error", step.err}, {"output", step.output}});
    report(OrderedJson{{"status", "failed"}, {"error", step.err.Message()}});
    return;
  }
  logger_.Info("CLI update completed successfully", {{"output", step.output}});
  // Goes out before triggerRestart, which stops the daemon that has to send it.
  report(OrderedJson{{"status", "completed"}, {"output", "Updated to " + update.TargetVersion}});
  // Running tasks are not held back here: the restart's ordered stop drains them.
  (void)triggerRestart();
}

bool SelfUpdater::triggerRestart() {
  Result<std::string> exe =
      updateOps_.resolveSelfExecutable ? updateOps_.resolveSelfExecutable() : Fail(NewError("no executable lookup"));
  // Nothing has been recorded or stopped yet, so the daemon simply keeps running.
  if (!exe) {
    logger_.Error("could not resolve executable path for restart", {{"error", exe.error()}});
    return false;
  }
  std::string next;
  if (updateOps_.isBrewInstall && updateOps_.isBrewInstall()) {
    // The Cellar path names one version; the prefix's bin link follows upgrades.
    const std::string resolved = resolveLinks(*exe);
    // The prefix brew reports wins over the one matched from the resolved path. A prefix of
    // /opt/homebrew gives /opt/homebrew/bin/tavix.
    const std::string prefix = updateOps_.getBrewPrefix ? updateOps_.getBrewPrefix() : "";
    const std::string known = updateOps_.matchKnownBrewPrefix ? updateOps_.matchKnownBrewPrefix(resolved) : "";
    if (!prefix.empty()) {
      next = JoinPath(prefix, "bin", "tavix");
    } else if (!known.empty()) {
      next = JoinPath(known, "bin", "tavix");
    } else {
      logger_.Warn("brew install detected but prefix could not be resolved; restart may fail",
                   {{"executable", resolved}});
      next = *exe;
    }
  } else {
    next = resolveLinks(*exe);
  }

  logger_.Info("scheduling daemon restart", {{"new_binary", next}});
  {
    // Recorded before the stop, because the start command reads it once the daemon has stopped.
    // The inner block releases the mutex first, so stopDaemon runs without it held.
    std::lock_guard lk(restartMu_);
    restartBinary_ = next;
  }
  if (deps_.stopDaemon) deps_.stopDaemon();
  return true;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// triggerRestart.
std::string SelfUpdater::RestartBinary() const {
  std::lock_guard lk(restartMu_);
  return restartBinary_;
}

}  // namespace tavix::daemon
