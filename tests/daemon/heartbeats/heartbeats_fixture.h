// Heartbeats under test: a temporary HOME with a signed-in CLI configuration, the fake
// daemon API behind a REST client, a manual clock, a captured log, and fakes of the
// daemon around them: a runtime set the test edits, short tasks on threads of the
// fixture, and records of the runtimes reported gone, the claim gate's opening and the
// jobs handed on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/owned_threads.h"
#include "base/signals.h"
#include "cli/config_file.h"
#include "daemon/daemon_services_fake.h"
#include "daemon/heartbeats/heartbeats.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {

class HeartbeatsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cli::CLIConfig c;
    c.Token = "tok-123";
    ASSERT_FALSE(cli::SaveCLIConfigForProfile(home.env, "", c));
  }

  // The heartbeats of a daemon on `serverURL` (the fake API when empty).
  Heartbeats& Make(Duration interval = std::chrono::seconds(15), std::string serverURL = "") {
    HeartbeatsDeps deps;
    deps.heartbeatInterval = interval;
    deps.cliVersion = "1.2.3";
    deps.serverBaseURL = serverURL.empty() ? api.URL() : std::move(serverURL);
    deps.env = home.env;
    deps.clock = clock;
    deps.client = NewClient(api.URL());
    deps.client->SetVersion("1.2.3");
    deps.client->SetClock(clock);
    deps.logger = log.logger;
    deps.runtimes = &index;
    deps.services = &services;
    deps.startServerJobs = [this](const Context&, const std::string& runtimeID, const DaemonHeartbeatAckPayload&) {
      std::lock_guard lk(mu);
      jobsFor.push_back(runtimeID);
    };
    heartbeats = std::make_unique<Heartbeats>(std::move(deps));
    return *heartbeats;
  }

  // Tracks a workspace with these runtimes, as a sync would after registering it.
  void Watch(const std::string& workspaceID, const std::vector<std::string>& runtimeIDs) {
    std::lock_guard lk(mu);
    workspaces[workspaceID] = runtimeIDs;
  }
  void Unwatch(const std::string& workspaceID) {
    std::lock_guard lk(mu);
    workspaces.erase(workspaceID);
  }
  // What the daemon does after every change of its runtime set.
  void NotifyRuntimeSet() { runtimeSet.notify(); }

  std::vector<std::string> RuntimeIDs() {
    std::lock_guard lk(mu);
    std::vector<std::string> ids;
    for (const auto& [ws, runtimes] : workspaces) ids.insert(ids.end(), runtimes.begin(), runtimes.end());
    return ids;
  }
  std::string WorkspaceOf(const std::string& runtimeID) {
    std::lock_guard lk(mu);
    for (const auto& [ws, runtimes] : workspaces) {
      for (const std::string& id : runtimes) {
        if (id == runtimeID) return ws;
      }
    }
    return {};
  }
  std::vector<std::string> Gone() {
    std::lock_guard lk(mu);
    return gone;
  }
  // Waits for the short tasks started so far.
  void JoinAsync() { (void)async.JoinWithin(std::chrono::seconds(30)); }

  bool LogHas(std::string_view text) const {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  SignalFanout runtimeSet;
  std::mutex mu;  // guards the fields below
  std::map<std::string, std::vector<std::string>> workspaces;
  std::vector<std::string> gone;
  std::vector<std::string> jobsFor;
  // The daemon's short tasks on `async`, the root context the heartbeats take (set by
  // a test) and the claim gate's openings.
  fakeDaemonServices services{&async};
  // The runtime index the heartbeats see: the watched workspaces above, the test's
  // runtime-set signal, and the runtimes reported gone.
  struct runtimeIndex final : heartbeatRuntimes {
    explicit runtimeIndex(HeartbeatsFixture& f) : f(f) {}
    std::vector<std::string> allRuntimeIDs() const override { return f.RuntimeIDs(); }
    std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> subscribeRuntimeSet() override {
      return f.runtimeSet.Subscribe();
    }
    std::string workspaceIDForRuntime(const std::string& runtimeID) const override { return f.WorkspaceOf(runtimeID); }
    void handleRuntimeGone(const std::string& runtimeID) override {
      std::lock_guard lk(f.mu);
      f.gone.push_back(runtimeID);
    }
    HeartbeatsFixture& f;
  } index{*this};
  std::unique_ptr<Heartbeats> heartbeats;
  // Last, so that the short tasks are joined before anything they touch goes.
  OwnedThreads async;
};

}  // namespace tavix::daemon
