// A running daemon that updates itself: the restart it schedules ends its run in
// order, the task it had running still reports its outcome, and the executable to
// start afterwards is the one the run names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "claim_fixture.h"
#include "daemon_fixture.h"
#include "daemon/jobs/update_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

class UpdateRestart : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    // The daemon runs through a link, as an installer leaves it; the restart names
    // the file the link points at.
    installed = home.Join("libexec/tavix-1.2.3");
    ASSERT_FALSE(MkdirAll(home.Join("libexec"), 0755));
    ASSERT_FALSE(WriteFileAtomic(installed, "exe", 0755));
    link = home.Join("bin/tavix");
    std::filesystem::create_symlink(installed, link);
    ScriptOneWorkspace();
  }

  void MakeUpdating(Config cfg) {
    Make(std::move(cfg));
    daemon->claims().setTaskRunner(runner);
    daemon->selfUpdaterComponent().setUpdateStep(step.Func());
    daemon->selfUpdaterComponent().setSelfUpdateOps(fakeOps(home.env, link, manifest));
  }

  // Moves the clock on by `step` until `done` holds; false when it never does within
  // the real-time bound. Each step waits briefly for the daemon's threads to act.
  bool AdvanceUntil(const std::function<bool()>& done, Duration by, int steps = 50) {
    for (int i = 0; i < steps; ++i) {
      for (int j = 0; j < 20; ++j) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
      }
      clock->Advance(by);
    }
    return done();
  }

  std::string installed, link;
  std::shared_ptr<claimtest::FakeRunner> runner = std::make_shared<claimtest::FakeRunner>();
  FakeUpdateStep step;
  FakeManifest manifest;
};

TEST_F(UpdateRestart, AnAutomaticUpdateWaitsForTheRunningTaskThenRestarts) {
  Config cfg = BaseConfig();
  cfg.AutoUpdateEnabled = true;
  cfg.AutoUpdateCheckInterval = 1h;
  MakeUpdating(cfg);
  api.QueueTasks({claimtest::taskJSON("t1", "r1")});
  runner->Hold({"t1"});
  StartRun();
  WaitForPort();
  daemon->markInitialFeatureFlagsReady();
  ASSERT_TRUE(runner->WaitStarted(1));

  // The first check comes while the task runs: nothing is fetched or installed.
  ASSERT_TRUE(AdvanceUntil([&] { return LogHas("auto-update: skip \u2014 tasks running active=1"); }, 30s));
  EXPECT_EQ(manifest.fetches.load(), 0);
  EXPECT_TRUE(step.Targets().empty());

  runner->Release("t1");
  ASSERT_TRUE(api.WaitForCalls(claimtest::kComplete, 1));

  // A later check finds 1.3.0 and installs it behind the barrier. A claim that
  // happens to be on its way at that moment defers it by one interval.
  ASSERT_TRUE(AdvanceUntil([&] { return !step.Targets().empty(); }, 1h, 10));
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  EXPECT_EQ(step.Targets(), std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(daemon->RestartBinary(), installed);
  EXPECT_TRUE(LogHas("scheduling daemon restart new_binary=" + installed));
  // The ordered stop ran: the runtimes were deregistered.
  EXPECT_EQ(api.Calls("POST /api/daemon/deregister").size(), 1u);
  const auto done = api.Calls(claimtest::kComplete);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Param("task"), "t1");
  EXPECT_EQ(done[0].Body()["output"], "done");
}

TEST_F(UpdateRestart, AServerRequestedUpdateRestartsWhileATaskRunsAndTheTaskStillReports) {
  MakeUpdating(BaseConfig());
  api.QueueTasks({claimtest::taskJSON("t1", "r1")});
  runner->Hold({"t1"});
  runner->IgnoreCancel({"t1"});  // an agent that takes its time to finish
  StartRun();
  WaitForPort();
  daemon->markInitialFeatureFlagsReady();
  ASSERT_TRUE(runner->WaitStarted(1));

  daemon->selfUpdaterComponent().handleUpdate(Context::Background(), "r1", {"upd-1", "1.3.0"});
  EXPECT_EQ(daemon->RestartBinary(), installed);
  // The stop waits for the task instead of cutting it off.
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(api.Calls(claimtest::kComplete).empty());

  runner->Release("t1");
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  const auto done = api.Calls(claimtest::kComplete);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Param("task"), "t1");
  EXPECT_EQ(bodies(api.Calls(kUpdateResult)),
            (std::vector<Json>{Json{{"status", "running"}},
                               Json{{"status", "completed"}, {"output", "Updated to 1.3.0"}}}));
  EXPECT_LT(LogIndex("scheduling daemon restart"), LogIndex("poll loop stopping"));
  EXPECT_EQ(daemon->RestartBinary(), installed);
}

TEST(AutoUpdate, ARunningTaskSkipsTheCheckWithoutFetching) {
  claimtest::ClaimFixture f(1, [](Config& c) {
    c.AutoUpdateEnabled = true;
    c.CLIVersion = "1.2.3";
  });
  FakeManifest manifest;
  FakeUpdateStep step;
  f.daemon->selfUpdaterComponent().setUpdateStep(step.Func());
  f.daemon->selfUpdaterComponent().setSelfUpdateOps(fakeOps(f.home.env, f.home.Join("tavix"), manifest));
  f.api.QueueTasks({claimtest::taskJSON("t1")});
  f.runner->Hold({"t1"});
  f.Start();
  ASSERT_TRUE(f.runner->WaitStarted(1));

  f.daemon->selfUpdaterComponent().tryAutoUpdate(Context::Background());
  EXPECT_TRUE(hasLine(f.log, "auto-update: skip \u2014 tasks running active=1"));
  EXPECT_EQ(manifest.fetches.load(), 0);
  // Nor can the barrier be set behind the check's back.
  EXPECT_FALSE(f.daemon->claims().trySetClaimBarrier());

  f.runner->Release("t1");
  ASSERT_TRUE(f.api.WaitForCalls(claimtest::kComplete, 1));
  f.Stop();
  f.daemon->selfUpdaterComponent().tryAutoUpdate(Context::Background());
  EXPECT_EQ(manifest.fetches.load(), 1);
  EXPECT_EQ(step.Targets(), std::vector<std::string>{"1.3.0"});
}

}  // namespace
}  // namespace tavix::daemon
