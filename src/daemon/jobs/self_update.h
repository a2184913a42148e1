// The daemon's self-update: the update the server requests with a heartbeat
// acknowledgement, the automatic check of the update manifest, their reports, and the
// restart that names the executable to start once the daemon stopped.
//
// SelfUpdater owns the update state (updating_, the one flag both roads take turns
// through) and the restart record. It calls the server through the REST client and
// the rest of the daemon only through SelfUpdaterDeps: the count of running tasks,
// the claim barrier that the automatic road holds while it installs, and the stop of
// the daemon that a restart needs.
//
// Threads. autoUpdateLoop runs on a loop thread of the daemon; handleUpdate runs as a
// server job (a short task of the daemon). The daemon's start command reads
// RestartBinary after the daemon stopped.
//
// Locks:
//  - restartMu_: restartBinary_.
//  - updating_ is an atomic; updateOps_ and runUpdateFn_ are seams, fixed before the
//    loops start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/state/config.h"
#include "daemon/ports/claim_barrier.h"
#include "selfupdate/brew.h"
#include "selfupdate/deps.h"
#include "selfupdate/manifest.h"

namespace tavix::daemon {

class SelfUpdaterTestAccess;

struct SelfUpdaterDeps {
  // The daemon's settings: its profile, version, who launched it and the auto-update
  // settings.
  Config cfg;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Client> client;
  Logger logger;
  // What the default update operations run in.
  Env env;
  // The tasks running now (an automatic update waits for none) and the claim
  // barrier (claim_barrier.h); outlives the updater.
  claimBarrier* claims = nullptr;
  // Stops the daemon, so that its start command can start the new executable.
  std::function<void()> stopDaemon;
};

class SelfUpdater {
 public:
  explicit SelfUpdater(SelfUpdaterDeps deps);
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  // The outside world of an update: where the latest release is described, which
  // versions count, how a Homebrew install is recognised and which executable is
  // running. `deps` is what the brew upgrade and the manifest download use.
  struct selfUpdateOps {
    selfupdate::UpdateDeps deps;
    std::function<Result<selfupdate::UpdateManifest>(const std::string& profile, const std::string& configPath)>
        fetchLatestManifest;
    std::function<bool(std::string_view version)> isReleaseVersion;
    std::function<bool(std::string_view latest, std::string_view current)> isNewerVersion;
    std::function<bool()> isBrewInstall;
    std::function<std::string()> getBrewPrefix;
    std::function<std::string(std::string_view path)> matchKnownBrewPrefix;
    std::function<Result<std::string>()> resolveSelfExecutable;
  };
  // The self-update over `deps`: its manifest fetch, version tests and brew lookups.
  static selfUpdateOps defaultSelfUpdateOps(selfupdate::UpdateDeps deps);
  using updateStepFunc = std::function<selfupdate::UpdateOutput(const std::string& targetVersion)>;
  // Seams, set before the loops start: the update step (runUpdate unless replaced) and
  // the operations above (the self-update over the daemon's environment unless
  // replaced).
  void setUpdateStep(updateStepFunc fn);
  void setSelfUpdateOps(selfUpdateOps ops);

  // The server-requested update that a heartbeat acknowledgement hands out.
  void handleUpdate(const Context& ctx, const std::string& runtimeID, const DaemonHeartbeatPendingUpdate& update);
  // The default update step: brew upgrade for a Homebrew install, else the manifest
  // download of the target version for the daemon's profile within 120 s.
  selfupdate::UpdateOutput runUpdate(const std::string& targetVersion);
  // Posts one update result, tried up to four times after 0, 0.5, 2 and 4 s; a
  // status from 400 to 499 ends it at once.
  void reportUpdateResultWithRetry(const Context& ctx, const std::string& runtimeID, const std::string& updateID,
                                   const std::function<Error()>& report);
  // Records the executable to start once the daemon stopped and stops the daemon;
  // false (and nothing stopped) when the executable cannot be resolved.
  bool triggerRestart();
  // The executable recorded by the last restart; "" when none was scheduled.
  std::string RestartBinary() const;
  // Checks the manifest every interval (120 s after start first) while auto-update
  // applies; returns at once when it does not.
  void autoUpdateLoop(const Context& ctx);
  void tryAutoUpdate(const Context& ctx);

 private:
  friend class SelfUpdaterTestAccess;

  const SelfUpdaterDeps deps_;
  const Config& cfg_;
  const Logger& logger_;
  selfUpdateOps updateOps_;  // fixed before the loops start
  updateStepFunc runUpdateFn_ = [this](const std::string& targetVersion) { return runUpdate(targetVersion); };
  std::atomic<bool> updating_{false};
  mutable std::mutex restartMu_;
  std::string restartBinary_;
};

}  // namespace tavix::daemon
