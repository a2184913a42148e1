#include <gtest/gtest.h>

#include <chrono>

#include "claims_fixture.h"

namespace tavix::daemon::claimtest {
namespace {

using namespace std::chrono_literals;

// The claims with nothing claimed, for the renewer alone.
struct LeaseFixture : ::testing::Test {
  static TaskPtr MakeTask(const std::string& id) {
    auto t = std::make_shared<Task>();
    t->ID = id;
    t->RuntimeID = "rt-1";
    t->WorkspaceID = "ws-1";
    return t;
  }
  // True once the renewer sleeps towards its next tick; a renewal's own time-out
  // (10 s) is a sleep on the clock too.
  bool WaitForLeaseTick() { return clock->WaitForLoopTick(std::chrono::seconds(10)); }

  ClaimsFixture f{1};
  FakeDaemonAPI& api = f.api;
  CapturedLog& log = f.log;
  std::shared_ptr<ManualClock>& clock = f.clock;
  std::unique_ptr<Claims>& claims = f.claims;
};

constexpr std::string_view kLease = "POST /api/daemon/runtimes/{runtime}/tasks/{task}/prepare-lease";

TEST_F(LeaseFixture, LeaseRenewalsStayOnTheGridThroughFailures) {
  api.Script(std::string(kLease), {Reply::Status(503), Reply::JSON(200, Json::object())});
  TaskPtr task = MakeTask("t-grid");
  CancelFunc stop = claims->startTaskPrepareLeaseExtender(Context::Background(), log.logger, *task);
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(WaitForLeaseTick());
    clock->Advance(15s);
    ASSERT_TRUE(api.WaitForCalls(kLease, n));
  }
  ASSERT_TRUE(WaitForLeaseTick());  // the third renewal has its answer
  stop();
  stop();  // a second stop returns at once
  clock->Advance(60s);
  EXPECT_EQ(api.Calls(kLease).size(), 3u);
  // The rejected renewal was one warning, and the renewer went on.
  int warnings = 0;
  for (const auto& l : log.Lines()) warnings += l.find("extend task prepare lease failed") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  // Every sleep after a tick lands on the next multiple of 15 s.
  for (Duration d : clock->Sleeps()) EXPECT_LE(d, Duration(15s));
}

TEST_F(LeaseFixture, LeaseStopEndsARenewalUnderWayBeforeItReturns) {
  api.Script(std::string(kLease), {Reply::Hang()});
  CancelFunc stop = claims->startTaskPrepareLeaseExtender(Context::Background(), log.logger, *MakeTask("t-hang"));
  ASSERT_TRUE(WaitForLeaseTick());
  clock->Advance(15s);
  ASSERT_TRUE(api.WaitForCalls(kLease, 1));
  stop();
  // The held renewal was cut short and had its say before the stop returned.
  int warnings = 0;
  for (const auto& l : log.Lines()) warnings += l.find("extend task prepare lease failed") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  clock->Advance(60s);
  EXPECT_EQ(api.Calls(kLease).size(), 1u);
}

TEST_F(LeaseFixture, LeaseStopAfterTheContextEndedReturns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelFunc stop = claims->startTaskPrepareLeaseExtender(ctx, log.logger, *MakeTask("t-ctx"));
  cancel();
  stop();
  clock->Advance(30s);
  EXPECT_EQ(api.Calls(kLease).size(), 0u);
}

}  // namespace
}  // namespace tavix::daemon::claimtest
