// The HTTP heartbeat loops on the heartbeats' clock: a ticker per runtime of the
// runtime set, all on one thread, following its changes, a fresh connection after the second transient
// failure in a row, a runtime the server no longer knows handed to the recovery, and
// a fresh WebSocket acknowledgement in place of an HTTP tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "heartbeats_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeartbeatRoute = "POST /api/daemon/heartbeat";
constexpr Duration kInterval = 7s;

class HeartbeatLoops : public HeartbeatsFixture {
 protected:
  void SetUp() override {
    HeartbeatsFixture::SetUp();
    Make(kInterval);
  }
  void TearDown() override {
    StopLoop();
    JoinAsync();
  }
  void Watch(const std::string& workspaceID, const std::string& runtimeID) {
    HeartbeatsFixture::Watch(workspaceID, {runtimeID});
  }
  void StartLoop(std::function<void(const Context&)> loop) {
    std::tie(loopCtx, cancelLoop) = WithCancel(Context::Background());
    loopThread = std::thread([loop = std::move(loop), ctx = loopCtx] { loop(ctx); });
  }
  void StopLoop() {
    if (!loopThread.joinable()) return;
    cancelLoop();
    loopThread.join();
  }
  std::vector<std::string> HeartbeatConnections() const {
    std::vector<std::string> peers;
    for (const auto& c : api.Calls(kHeartbeatRoute)) peers.push_back(c.request.remote_addr);
    return peers;
  }
  std::multiset<std::string> HeartbeatRuntimes() const {
    std::multiset<std::string> ids;
    for (const auto& c : api.Calls(kHeartbeatRoute)) ids.insert(c.Body().value("runtime_id", ""));
    return ids;
  }

  // Moves the clock on in small steps until `done`: the runtime loops start on their
  // own threads and wait a random part of an interval. Each step waits (bounded)
  // until the loops it woke are parked again, so that a slow thread does not see
  // several steps as one.
  bool AdvanceUntil(const std::function<bool()>& done) {
    return Eventually([&] {
      const std::size_t parked = clock->Sleepers();
      clock->Advance(1s);
      (void)clock->WaitForSleepers(parked, 1s);
      return done();
    });
  }
  bool AdvanceUntilHeartbeats(std::size_t count) {
    return AdvanceUntil([&] { return api.Calls(kHeartbeatRoute).size() >= count; });
  }
  // Until every one of `ids` sent at least `count` HTTP heartbeats.
  bool AdvanceUntilEachBeat(const std::vector<std::string>& ids, std::size_t count) {
    return AdvanceUntil([&] {
      const std::multiset<std::string> beats = HeartbeatRuntimes();
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return beats.count(id) >= count; });
    });
  }

  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  Context loopCtx;
  CancelFunc cancelLoop;
  std::thread loopThread;
};

TEST_F(HeartbeatLoops, TheSecondTransientFailureInARowOpensAFreshConnection) {
  using testsupport::Reply;
  const Reply down = Reply::Status(503, "unavailable");
  const Reply plain404 = Reply::Status(404, "404 page not found");
  const Reply ok = Reply::JSON(200, Json::parse(R"({"status":"online"})"));
  // Runs of failures, each broken by a success or by a failure that is not transient.
  api.Script(std::string(kHeartbeatRoute),
             {down, down, down, ok, down, down, plain404, down, plain404, down, down, ok});
  Watch("w1", "r1");
  StartLoop([h = heartbeats.get()](const Context& c) { h->runRuntimeHeartbeat(c, "r1"); });
  ASSERT_TRUE(AdvanceUntilHeartbeats(12));
  StopLoop();

  // Calls 1-2 share a connection; the idle ones are dropped after the 2nd (first
  // run), the 6th (after the success) and the 11th (the 404s are no transient errors).
  const std::vector<std::string> peers = HeartbeatConnections();
  ASSERT_GE(peers.size(), 12u);
  std::vector<std::size_t> fresh;
  for (std::size_t i = 1; i < 12; ++i) {
    if (peers[i] != peers[i - 1]) fresh.push_back(i + 1);
  }
  EXPECT_EQ(fresh, (std::vector<std::size_t>{3, 7, 12}));

  // A 404 that does not name the runtime is a failure like any other: logged, and
  // the runtime is not recovered.
  bool logged = false;
  for (const std::string& l : log.Lines()) {
    logged |= l.find("WRN heartbeat failed") != std::string::npos && l.find("runtime_id=r1") != std::string::npos &&
              l.find("404") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  JoinAsync();
  EXPECT_TRUE(Gone().empty());
}

TEST_F(HeartbeatLoops, LoopsFollowTheRuntimeSet) {
  Watch("w1", "r1");
  StartLoop([h = heartbeats.get()](const Context& c) { h->heartbeatLoop(c); });
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1"}, 1));

  // Two changes in quick succession may be seen as one; both runtimes get a loop.
  Watch("w2", "r2");
  NotifyRuntimeSet();
  Watch("w3", "r3");
  NotifyRuntimeSet();
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1", "r2", "r3"}, 2));

  // r1 leaves the schedule: the scheduler, woken by the change, waits again without it.
  const std::size_t sleeps = clock->Sleeps().size();
  Unwatch("w1");
  NotifyRuntimeSet();
  ASSERT_TRUE(clock->WaitForSleeps(sleeps + 1));
  // One thread waits for every runtime's next tick.
  EXPECT_EQ(clock->Sleepers(), 1u);
  const std::size_t r1Beats = HeartbeatRuntimes().count("r1");
  const std::size_t r2Beats = HeartbeatRuntimes().count("r2");
  ASSERT_TRUE(AdvanceUntilEachBeat({"r2", "r3"}, r2Beats + 3));
  EXPECT_EQ(HeartbeatRuntimes().count("r1"), r1Beats);

  // The loop's end ends every runtime's loop.
  StopLoop();
  EXPECT_EQ(clock->Sleepers(), 0u);
}

TEST_F(HeartbeatLoops, ATickHandsOnTheAcknowledgementOrTheRuntimeTheServerForgot) {
  using testsupport::Reply;
  api.Script(std::string(kHeartbeatRoute),
             {Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","status":"online"})")),
              Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","runtime_gone":true})")),
              Reply::JSON(404, Json::parse(R"({"error":"runtime not found"})"))});
  Watch("w1", "r1");
  const Context ctx = Context::Background();

  EXPECT_FALSE(heartbeats->runHeartbeatTick(ctx, "r1"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(services.flagsApplied(), 1) << "any acknowledgement opens the claim gate";
    EXPECT_EQ(jobsFor, std::vector<std::string>{"r1"});
  }
  EXPECT_FALSE(heartbeats->runHeartbeatTick(ctx, "r1"));
  EXPECT_FALSE(heartbeats->runHeartbeatTick(ctx, "r1"));
  JoinAsync();
  EXPECT_EQ(Gone(), (std::vector<std::string>{"r1", "r1"}));
  std::lock_guard lk(mu);
  EXPECT_EQ(jobsFor, std::vector<std::string>{"r1"}) << "a runtime that is gone has no jobs";
}

TEST_F(HeartbeatLoops, AFreshSocketAcknowledgementStandsInForTheHTTPTickUntilItIsForgotten) {
  Watch("w1", "r1");
  const Context ctx = Context::Background();
  heartbeats->recordWSHeartbeatAck("r1");
  clock->Advance(2 * kInterval - 1ms);
  EXPECT_FALSE(heartbeats->runHeartbeatTick(ctx, "r1"));
  EXPECT_TRUE(LogHas("heartbeat: skipping HTTP tick, WS recently acked"));
  EXPECT_TRUE(api.Calls(kHeartbeatRoute).empty());

  struct Case {
    std::string name;
    Duration age;  // of the acknowledgement at the tick
    std::function<void()> forget;
  } cases[] = {
      {"the acknowledgement grew stale", 2 * kInterval, [] {}},
      {"the connection ended", Duration::zero(), [&] { heartbeats->clearWSHeartbeatAcks(); }},
      {"the runtime was dropped", Duration::zero(), [&] { heartbeats->forgetWSHeartbeatAck("r1"); }},
  };
  std::size_t beats = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heartbeats->recordWSHeartbeatAck("r1");
    heartbeats->recordWSHeartbeatAck("r2");
    clock->Advance(c.age);
    c.forget();
    EXPECT_FALSE(heartbeats->wsHeartbeatRecentlyAcked("r1"));
    (void)heartbeats->runHeartbeatTick(ctx, "r1");
    EXPECT_EQ(api.Calls(kHeartbeatRoute).size(), ++beats);
  }
  // Dropping one runtime keeps the others' acknowledgements.
  heartbeats->recordWSHeartbeatAck("r1");
  heartbeats->recordWSHeartbeatAck("r2");
  heartbeats->forgetWSHeartbeatAck("r1");
  EXPECT_TRUE(heartbeats->wsHeartbeatRecentlyAcked("r2"));
}

// A step of the wall clock changes no interval: a runtime's ticker (on its own
// thread or in the shared schedule) keeps its pace when the wall clock is set an hour
// back or on, and a socket acknowledgement is as fresh as the time since it came.
TEST_F(HeartbeatLoops, AWallClockStepChangesNeitherTheTickPaceNorAnAcknowledgementsAge) {
  Watch("w1", "r1");
  struct Case {
    const char* name;
    Duration step;
    bool schedule;  // the shared scheduler, else the runtime's own loop
  };
  std::size_t beats = 0;
  for (const Case& c : {Case{"back, schedule", -1h, true}, Case{"on, schedule", 1h, true},
                        Case{"back, own loop", -1h, false}}) {
    SCOPED_TRACE(c.name);
    if (c.schedule) {
      StartLoop([this](const Context& ctx) { heartbeats->heartbeatLoop(ctx); });
    } else {
      StartLoop([this](const Context& ctx) { heartbeats->runRuntimeHeartbeat(ctx, "r1"); });
    }
    ASSERT_TRUE(AdvanceUntilHeartbeats(beats + 1));
    beats = api.Calls(kHeartbeatRoute).size();
    clock->StepWall(c.step);
    const SteadyTime stepped = clock->Steady();
    ASSERT_TRUE(AdvanceUntilHeartbeats(beats + 2));
    // Two ticks after the step, within two intervals and the advance's steps: neither
    // an hour of silence nor a burst of made-up ticks.
    EXPECT_LE(clock->Steady() - stepped, 2 * kInterval + 2s);
    EXPECT_EQ(api.Calls(kHeartbeatRoute).size(), beats + 2);
    beats += 2;
    StopLoop();
  }

  heartbeats->recordWSHeartbeatAck("r1");
  clock->StepWall(-1h);
  EXPECT_TRUE(heartbeats->wsHeartbeatRecentlyAcked("r1"));
  clock->Advance(2 * kInterval);
  EXPECT_FALSE(heartbeats->wsHeartbeatRecentlyAcked("r1")) << "a negative wall-clock age read as fresh";
  heartbeats->recordWSHeartbeatAck("r1");
  clock->StepWall(2h);
  EXPECT_TRUE(heartbeats->wsHeartbeatRecentlyAcked("r1")) << "a wall-clock step on aged the acknowledgement";
}

// A heartbeat interval that is not positive is replaced by the default of 15 s, and
// the log says what was replaced and by what.
TEST_F(HeartbeatLoops, AnIntervalThatIsNotPositiveIsReplacedByTheDefaultAndSaysSo) {
  Watch("w1", "r1");
  for (const Duration configured : {Duration::zero(), Duration(-5s)}) {
    Make(configured);
    StartLoop([this](const Context& ctx) { heartbeats->heartbeatLoop(ctx); });
    const std::string line = "heartbeat: interval not positive; using the default interval=" +
                             FormatDuration(configured) + " default=15s";
    EXPECT_TRUE(Eventually([&] { return LogHas(line); })) << line;
    StopLoop();
  }
}

}  // namespace
}  // namespace tavix::daemon
