// What the claim fixtures share: the configuration they start from, the claim loop on
// a thread of the test (cancelled and joined by Stop), and the clock moved on until
// the fake server saw a call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "daemon/state/config.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"

namespace tavix::daemon::claimtest {

inline Config claimTestConfig(const std::string& serverURL, const std::string& workspacesRoot, int slots,
                              const std::function<void(Config&)>& tweak) {
  Config cfg;
  cfg.ServerBaseURL = serverURL;
  cfg.DaemonID = "daemon-1";
  cfg.MaxConcurrentTasks = slots;
  cfg.PollInterval = std::chrono::seconds(30);
  cfg.WorkspacesRoot = workspacesRoot;
  if (tweak) tweak(cfg);
  return cfg;
}

// A fixture that owns one must call Stop in its own destructor, before the members
// the loop uses go away.
class ClaimLoopThread {
 public:
  void StartLoop(std::function<Error(const Context&)> run) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    root = ctx;
    cancelRoot = cancel;
    loop = std::thread([this, run = std::move(run)] { loopErr = run(root); });
  }
  void Stop() {
    if (cancelRoot) cancelRoot();
    if (loop.joinable()) loop.join();
  }

  Context root;
  CancelFunc cancelRoot;
  std::thread loop;
  Error loopErr;
};

// Moves the clock on in steps until the route has `n` calls; false when it never
// does within the real-time bound.
inline bool advanceUntil(testsupport::FakeDaemonAPI& api, testsupport::ManualClock& clock, std::string_view route,
                         std::size_t n, Duration step) {
  for (int i = 0; i < 50; ++i) {
    if (api.WaitForCalls(route, n, std::chrono::milliseconds(100))) return true;
    clock.Advance(step);
  }
  return api.WaitForCalls(route, n, std::chrono::milliseconds(100));
}

}  // namespace tavix::daemon::claimtest
