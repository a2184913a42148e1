// Auto-update: the daemon checks the update manifest on its own and, when a newer
// release is out and nothing runs, installs it behind the claim barrier and restarts.
#include <chrono>

#include "base/strings.h"
#include "daemon/jobs/self_update.h"

namespace tavix::daemon {
namespace {

constexpr Duration kAutoUpdateInitialDelay = std::chrono::seconds(120);
constexpr Duration kDefaultAutoUpdateInterval = std::chrono::hours(6);

}  // namespace

void SelfUpdater::autoUpdateLoop(const Context& ctx) {
  if (!cfg_.AutoUpdateEnabled) {
    const std::string reason = TrimSpace(cfg_.AutoUpdateDisableReason);
    if (reason.empty()) {
      logger_.Info("auto-update: disabled");
    } else {
      logger_.Info("auto-update: disabled", {{"reason", reason}});
    }
    return;
  }
  if (cfg_.LaunchedBy == "desktop") {
    logger_.Info("auto-update: skipped (managed by Desktop)");
    return;
  }
  if (!updateOps_.isReleaseVersion || !updateOps_.isReleaseVersion(cfg_.CLIVersion)) {
    logger_.Info("auto-update: skipped (not an updatable build)", {{"version", cfg_.CLIVersion}});
    return;
  }
  const Duration interval =
      cfg_.AutoUpdateCheckInterval > Duration::zero() ? cfg_.AutoUpdateCheckInterval : kDefaultAutoUpdateInterval;
  if (interval != cfg_.AutoUpdateCheckInterval) {
    logger_.Warn("auto-update: interval not positive; using the default",
                 {{"interval", cfg_.AutoUpdateCheckInterval}, {"default", kDefaultAutoUpdateInterval}});
  }
  logger_.Info("auto-update: started", {{"interval", interval}, {"current", cfg_.CLIVersion}});

  if (deps_.clock->Sleep(ctx, kAutoUpdateInitialDelay)) return;
  tryAutoUpdate(ctx);
  while (!deps_.clock->Sleep(ctx, interval)) tryAutoUpdate(ctx);
}

void SelfUpdater::tryAutoUpdate(const Context& ctx) {
  if (ctx.Done()) return;
  if (updating_.load()) {
    logger_.Debug("auto-update: skip \u2014 update already in progress");
    return;
  }
  if (const std::int64_t active = deps_.claims->activeTasks(); active > 0) {
    logger_.Debug("auto-update: skip \u2014 tasks running", {{"active", active}});
    return;
  }
  if (!updateOps_.fetchLatestManifest) return;
  auto manifest = updateOps_.fetchLatestManifest(cfg_.Profile, cfg_.ConfigPath);
  if (!manifest) {
    logger_.Warn("auto-update: fetch latest manifest failed \u2014 will retry", {{"error", manifest.error()}});
    return;
  }
  const std::string target = manifest->Version;
  if (target.empty() || !updateOps_.isNewerVersion || !updateOps_.isNewerVersion(target, cfg_.CLIVersion)) return;

  bool idle = false;
  if (!updating_.compare_exchange_strong(idle, true)) {
    logger_.Debug("auto-update: skip \u2014 update already in progress (raced)");
    return;
  }
  // The barrier holds only when no claim is half-way and no task runs; from then on
  // nothing is claimed until it is released.
  if (!deps_.claims->trySetClaimBarrier()) {
    logger_.Info("auto-update: deferring \u2014 task or claim in flight at barrier check");
    updating_.store(false);
    return;
  }

  logger_.Info("auto-update: newer release available, upgrading", {{"current", cfg_.CLIVersion}, {"target", target}});
  selfupdate::UpdateOutput step = runUpdateFn_(target);
  if (step.err) {
    logger_.Warn("auto-update: upgrade failed \u2014 will retry", {{"error", step.err}, {"output", step.output}});
    deps_.claims->releaseClaimBarrier();
    updating_.store(false);
    return;
  }
  logger_.Info("auto-update: upgrade completed, restarting", {{"target", target}, {"output", step.output}});
  // The barrier and updating stay set while the daemon stops. When no restart can
  // be scheduled the daemon would otherwise never claim again, so it goes back to
  // work on the old code (the new executable is on disk for the next start).
  if (!triggerRestart()) {
    logger_.Error("auto-update: restart could not be scheduled; resuming claims with the running version",
                  {{"target", target}});
    deps_.claims->releaseClaimBarrier();
    updating_.store(false);
  }
}

}  // namespace tavix::daemon
