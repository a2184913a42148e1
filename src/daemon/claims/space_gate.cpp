/*
 * Turns an out-of-space error into a pause that a trial write ends. trip() starts the pause and
 * stamps the time; mayClaim() waits out the gap from that stamp, then probes. Both change the flag
 * and the reason together under the lock, so pausedReason() can return the text alone.
 */
#include "daemon/claims/space_gate.h"

#include <string>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

// Enough for the probe to mean that a task's files fit again, not just one inode.
constexpr std::size_t kProbeBytes = 1 << 20;

}  // namespace

bool saysOutOfSpace(const Error& err) {
  if (!err) return false;
  if (IsOutOfSpace(err)) return true;
  const std::string text = ToLower(err.Message());
  return Contains(text, "no space left on device") || Contains(text, "disk quota exceeded");
}

claimSpaceGate::claimSpaceGate(std::string root, Clock& clock, Logger logger, Duration probeGap)
    : root_(std::move(root)), clock_(clock), logger_(std::move(logger)), probeGap_(probeGap) {}

void claimSpaceGate::trip(const Error& err) {
  if (!saysOutOfSpace(err)) return;
  std::lock_guard lk(mu_);
  // Stamped even when already paused, so a further failure pushes the next probe back: with a 30 s
  // gap, trips at 0 s and 20 s put it at 50 s.
  lastProbe_ = clock_.Steady();
  if (paused_) return;
  paused_ = true;
  reason_ = "no space left on device in " + root_;
  logger_.Error("work root is out of space; not claiming tasks until a write there succeeds",
                {{"workspaces_root", root_}, {"error", err}});
}

bool claimSpaceGate::mayClaim() {
  std::lock_guard lk(mu_);
  if (!paused_) return true;
  const SteadyTime now = clock_.Steady();
  if (lastProbe_ && now - *lastProbe_ < probeGap_) return false;
  lastProbe_ = now;
  // Whatever error the probe returns keeps the pause, as saysOutOfSpace() is not asked here.
  if (Error err = probe()) {
    logger_.Debug("work root still out of space", {{"error", err}});
    return false;
  }
  paused_ = false;
  reason_.clear();
  logger_.Info("work root has space again; claiming tasks", {{"workspaces_root", root_}});
  return true;
}

std::string claimSpaceGate::pausedReason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

Error claimSpaceGate::probe() const {
  // Synced: a file system that reserves blocks only at the flush says so there.
  return ProbeWrite(root_, kProbeBytes, true);
}

}  // namespace tavix::daemon
