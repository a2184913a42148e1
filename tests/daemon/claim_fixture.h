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

class ClaimFixture {
 public:
  explicit ClaimFixture(int slots, std::function<void(Config&)> tweak = {}) {
    clock = std::make_shared<ManualClock>();
    runner = std::make_shared<FakeRunner>();
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "daemon-1";
    cfg.MaxConcurrentTasks = slots;
    cfg.PollInterval = std::chrono::seconds(30);
    cfg.WorkspacesRoot = home.Join("workspaces");
    if (tweak) tweak(cfg);
    DaemonDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    daemon = New(log.logger, cfg, deps);
    daemon->setTaskRunner(runner);
    DaemonTestAccess(*daemon).Watch("ws-1", {Runtime{"rt-1", "Claude", "claude", "online", ""}});
  }
  // A test that failed half-way must not leave a held run for the stop to wait on.
  ~ClaimFixture() {
    runner->ReleaseAll();
    Stop();
  }

  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    root = ctx;
    cancelRoot = cancel;
    loop = std::thread([this] { loopErr = daemon->pollLoop(root, wakeups); });
  }
  void Stop() {
    if (cancelRoot) cancelRoot();
    if (loop.joinable()) loop.join();
  }

  // Moves the clock on in steps until the route has `n` calls; false when it never
  // does within the real-time bound.
  bool AdvanceUntil(std::string_view route, std::size_t n, Duration step) {
    for (int i = 0; i < 50; ++i) {
      if (api.WaitForCalls(route, n, std::chrono::milliseconds(100))) return true;
      clock->Advance(step);
    }
    return api.WaitForCalls(route, n, std::chrono::milliseconds(100));
  }

  std::size_t Count(std::string_view route) const { return api.Calls(route).size(); }

  TempHome home;
  CapturedLog log;
  FakeDaemonAPI api;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<Daemon> daemon;
  std::shared_ptr<taskWakeupQueue> wakeups = std::make_shared<taskWakeupQueue>(kTaskWakeupCapacity);
  Context root;
  CancelFunc cancelRoot;
  std::thread loop;
  Error loopErr;
};

}  // namespace tavix::daemon::claimtest
