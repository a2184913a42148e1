// The claims' pause for a full work root. A task whose preparation fails because the
// device is out of space says that every task after it would fail the same way: left
// alone, the claim loop would take the whole queue and fail it within a fraction of a
// second, each task then needing someone to run it again. So after such a failure no
// task is claimed (and a task already claimed is handed back unstarted) until a probe
// write in the work root succeeds.
//
// Threads: trip() is called by the task workers, mayClaim() by the claim poller and
// by workers, pausedReason() by the health handler; mu_ guards paused_, reason_ and
// lastProbe_. The probe's write runs under mu_, so two callers never probe at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace tavix::daemon {

// The failure reason and message of a task handed back while the claims are paused.
inline constexpr std::string_view kNoSpaceHandBackReason = "daemon_no_free_slot";
inline constexpr std::string_view kNoSpaceHandBackMessage =
    "the daemon's work root is out of space; task handed back unstarted";

// Whether `err` says that a device (or a quota) is out of space: an errno of its chain,
// or the text a program such as git prints for it.
bool saysOutOfSpace(const Error& err);

class claimSpaceGate {
 public:
  // `root`: the directory the probe writes in (the workspaces root); `probeGap`: the
  // least time between two probes.
  claimSpaceGate(std::string root, Clock& clock, Logger logger, Duration probeGap);

  // Pauses the claims after a preparation failure that says the device is out of
  // space; any other error changes nothing. The first trip of a pause is logged.
  void trip(const Error& err);
  // Whether claims may go on: true while not paused; while paused, a probe write (at
  // most one per probe gap) decides, and a probe that succeeds ends the pause.
  bool mayClaim();
  // What `daemon status` shows while paused; empty while claiming.
  std::string pausedReason() const;

 private:
  Error probe() const;

  const std::string root_;
  Clock& clock_;
  const Logger logger_;
  const Duration probeGap_;

  mutable std::mutex mu_;
  bool paused_ = false;
  std::string reason_;
  std::optional<SteadyTime> lastProbe_;
};

}  // namespace tavix::daemon
