// A daemon that is never started, for driving what a task run uses of the daemon
// directly (the prepare lease): the fake daemon API, a manual clock, a temporary HOME
// with a workspaces root and a watched workspace with one runtime. The task runner's
// own tests run it on fakes instead (tests/daemon/runner).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/runner/task_runner_fixture.h"
#include "daemon_test_access.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon::runnertest {

using testsupport::Reply;

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "daemon-1";
    cfg.WorkspacesRoot = home.Join("ws");
    cfg.MaxConcurrentTasks = 1;
    DaemonDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    daemon = New(log.logger, cfg, deps);
    DaemonTestAccess(*daemon).Watch("ws-1", {Runtime{"rt-1", "Claude", "claude", "online", ""}});
  }

  static TaskPtr MakeTask(const std::string& id) { return MakeRunnerTask(id); }

  // Whether the lease renewer is parked on its next tick: a renewal's own 10 s bound
  // is a sleep on the clock too, so the renewer is the one sleeper once the latest
  // sleep is not that bound. Polled within a real-time bound.
  bool WaitForLeaseTick() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<Duration> sleeps = clock->Sleeps();
      if (clock->Sleepers() == 1 && !sleeps.empty() && sleeps.back() != std::chrono::seconds(10)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::unique_ptr<Daemon> daemon;
};

}  // namespace tavix::daemon::runnertest
