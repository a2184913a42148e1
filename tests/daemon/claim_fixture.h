// A daemon wired to the fake server and a manual clock, with the fake runner in place
// of the task runner. The claim loop runs on a thread of the fixture, stopped and
// joined by Stop (or the destructor).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "daemon/claims/claim_loop_thread.h"
#include "daemon/claims/fake_runner.h"
#include "daemon/daemon.h"
#include "daemon_test_access.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon::claimtest {

using testsupport::CapturedLog;
using testsupport::DaemonCall;
using testsupport::FakeDaemonAPI;
using testsupport::ManualClock;
using testsupport::Reply;
using testsupport::TempHome;

class ClaimFixture : public ClaimLoopThread {
 public:
  explicit ClaimFixture(int slots, std::function<void(Config&)> tweak = {}) {
    clock = std::make_shared<ManualClock>();
    runner = std::make_shared<FakeRunner>();
    Config cfg = claimTestConfig(api.URL(), home.Join("workspaces"), slots, tweak);
    DaemonDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    daemon = New(log.logger, cfg, deps);
    daemon->claims().setTaskRunner(runner);
    DaemonTestAccess(*daemon).Watch("ws-1", {Runtime{"rt-1", "Claude", "claude", "online", ""}});
  }
  // A test that failed half-way must not leave a held run for the stop to wait on.
  ~ClaimFixture() {
    runner->ReleaseAll();
    Stop();
  }

  void Start() {
    StartLoop([this](const Context& ctx) { return daemon->claims().pollLoop(ctx, wakeups); });
  }

  bool AdvanceUntil(std::string_view route, std::size_t n, Duration step) {
    return advanceUntil(api, *clock, route, n, step);
  }

  std::size_t Count(std::string_view route) const { return api.Calls(route).size(); }

  TempHome home;
  CapturedLog log;
  FakeDaemonAPI api;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<Daemon> daemon;
  std::shared_ptr<taskWakeupQueue> wakeups = std::make_shared<taskWakeupQueue>(kTaskWakeupCapacity);
};

}  // namespace tavix::daemon::claimtest
