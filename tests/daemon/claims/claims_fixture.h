// The claims on their own, wired to the fake server and a manual clock, with the fake
// runner in place of the task runner and one watched runtime. Short tasks run on
// threads of the fixture; the claim loop runs on a thread of its own, stopped and
// joined by Stop (or the destructor).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/owned_threads.h"
#include "base/signals.h"
#include "daemon/claims/claims.h"
#include "daemon/claims/claim_loop_thread.h"
#include "daemon/claims/fake_runner.h"
#include "daemon/daemon_services_fake.h"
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

// A runtime index of fixed runtimes whose changes the test signals; no reconnects.
class RuntimeIndex final : public claimRuntimes {
 public:
  RuntimeIndex(std::vector<Runtime> runtimes, SignalFanout& changes) : runtimes_(std::move(runtimes)), changes_(changes) {}
  std::vector<std::string> allRuntimeIDs() const override {
    std::vector<std::string> ids;
    for (const Runtime& rt : runtimes_) ids.push_back(rt.ID);
    return ids;
  }
  std::optional<Runtime> findRuntime(const std::string& id) const override {
    for (const Runtime& rt : runtimes_)
      if (rt.ID == id) return rt;
    return std::nullopt;
  }
  std::pair<std::shared_ptr<WakeupSignal>, std::function<void()>> subscribeRuntimeSet() override {
    return changes_.Subscribe();
  }
  std::shared_ptr<SignalChannel> reconnected() override { return nullptr; }

 private:
  std::vector<Runtime> runtimes_;
  SignalFanout& changes_;
};

// The neighbours of the claims: the fake server's client, the clock, a runtime set
// of the test's choosing and threads owned by the test.
struct ClaimsWorld {
  ClaimsDeps Deps(Config cfg, std::vector<Runtime> runtimes) {
    ClaimsDeps deps;
    deps.cfg = std::move(cfg);
    deps.env = home.env;
    deps.clock = clock;
    deps.client = NewClient(deps.cfg.ServerBaseURL);
    deps.client->SetClock(clock);
    deps.logger = log.logger;
    deps.services = &services;
    indexes.push_back(std::make_unique<RuntimeIndex>(std::move(runtimes), runtimeSet));
    deps.runtimes = indexes.back().get();
    deps.pins = pins;
    return deps;
  }

  TempHome home;
  CapturedLog log;
  FakeDaemonAPI api;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SignalFanout runtimeSet;
  std::vector<std::unique_ptr<RuntimeIndex>> indexes;  // one for each Deps
  std::shared_ptr<EnvRootPins> pins = std::make_shared<EnvRootPins>();
  fakeDaemonServices services{&async};  // the short tasks on `async`
  // Declared last: joined before anything a short task uses goes away. Like the
  // daemon's, finished threads wait for the next short task, so later tasks run on
  // threads earlier ones used.
  OwnedThreads async{4};
};

class ClaimsFixture : public ClaimLoopThread {
 public:
  explicit ClaimsFixture(int slots, std::function<void(Config&)> tweak = {}) {
    runner = std::make_shared<FakeRunner>();
    Config cfg = claimTestConfig(world.api.URL(), world.home.Join("workspaces"), slots, tweak);
    claims = std::make_unique<Claims>(world.Deps(cfg, {Runtime{"rt-1", "Claude", "claude", "online", ""}}));
    claims->setTaskRunner(runner);
  }
  // A test that failed half-way must not leave a held run for the stop to wait on.
  ~ClaimsFixture() {
    runner->ReleaseAll();
    Stop();
    world.async.JoinWithin(std::chrono::seconds(30));
  }

  void Start() {
    StartLoop([this](const Context& ctx) { return claims->pollLoop(ctx, wakeups); });
  }

  bool AdvanceUntil(std::string_view route, std::size_t n, Duration step) {
    return advanceUntil(api, *clock, route, n, step);
  }

  std::size_t Count(std::string_view route) const { return api.Calls(route).size(); }

  ClaimsWorld world;
  TempHome& home = world.home;
  CapturedLog& log = world.log;
  FakeDaemonAPI& api = world.api;
  std::shared_ptr<ManualClock>& clock = world.clock;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<Claims> claims;
  std::shared_ptr<TaskWakeupQueue> wakeups = std::make_shared<TaskWakeupQueue>(kTaskWakeupQueueSize);
};

}  // namespace tavix::daemon::claimtest
