// A running daemon heartbeats every registered runtime over HTTP on its clock, lets
// the first acknowledgement open the claim gate, leaves the HTTP road to a fresh
// WebSocket acknowledgement and recovers a runtime the server reports gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "daemon_fixture.h"
#include "support/fake_ws.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeartbeatRoute = "POST /api/daemon/heartbeat";
constexpr Duration kInterval = 7s;
constexpr Duration wsFreshness = 2 * kInterval;

class DaemonHeartbeat : public DaemonFixture {
 protected:
  void ScriptTwoRuntimes() {
    api.Script("GET /api/daemon/workspaces",
               testsupport::Reply::JSON(200, Json::parse(R"([{"id":"w1","name":"One"}])")));
    api.Script("POST /api/daemon/register",
               testsupport::Reply::JSON(200, Json::parse(R"({"runtimes":[
                 {"id":"r1","name":"Claude","provider":"claude","status":"online"},
                 {"id":"r2","name":"Claude 2","provider":"claude","status":"online"}],
                 "repos":[],"repos_version":"v1"})")));
  }

  void Start() {
    Config cfg = BaseConfig();
    cfg.HeartbeatInterval = kInterval;
    cfg.PollInterval = 1h;
    Make(std::move(cfg));
    daemon->setTaskRunner(std::make_shared<taskRunnerFunc>(
        [](const Context&, const TaskPtr&, const std::string&, int, const Logger&) -> Result<TaskResult> {
          return Fail(NewError("no task is expected in these tests"));
        }));
    StartRun();
    WaitForPort();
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
};

TEST_F(DaemonHeartbeat, EveryRuntimeBeatsAtTheIntervalAndTheFirstAckOpensTheClaimGate) {
  ScriptTwoRuntimes();
  Start();
  ASSERT_TRUE(WaitForHealth("starting"));
  EXPECT_TRUE(api.Calls(kHeartbeatRoute).empty());
  EXPECT_TRUE(api.Calls("POST /api/daemon/tasks/claim").empty());

  // The first heartbeat of each runtime comes once its start delay passed.
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1", "r2"}, 1));
  const SysTime bothBeat = clock->Now();
  EXPECT_EQ(api.Calls(kHeartbeatRoute)[0].Body(),
            Json::parse(R"({"runtime_id":")" + api.Calls(kHeartbeatRoute)[0].Body().value("runtime_id", "") +
                        R"(","supports_batch_import":true,"supports_notification_delivery_result":true})"));
  ASSERT_TRUE(WaitForHealth("running"));
  EXPECT_TRUE(api.WaitForCalls("POST /api/daemon/tasks/claim", 1));

  // Then one per runtime every interval: each runtime's second beat comes an interval
  // after its first, so well before two intervals have passed since both had one.
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1", "r2"}, 2));
  EXPECT_LT(clock->Now() - bothBeat, 2 * kInterval);
}

TEST_F(DaemonHeartbeat, AFreshWebSocketAckSkipsTheHTTPTick) {
  testsupport::FakeWSEndpoint endpoint;
  endpoint.Install(api.Server());
  endpoint.AckHeartbeats({});
  ScriptOneWorkspace();
  Start();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  // The socket's acknowledgement opens the gate as an HTTP one would.
  ASSERT_TRUE(WaitForHealth("running"));
  EXPECT_TRUE(api.WaitForCalls("POST /api/daemon/tasks/claim", 1));

  ASSERT_TRUE(Eventually([&] {
    clock->Advance(1s);
    return LogHas("heartbeat: skipping HTTP tick, WS recently acked"); }));
  EXPECT_TRUE(api.Calls(kHeartbeatRoute).empty());

  // A connection end forgets the acknowledgements: the next tick goes over HTTP,
  // although the last acknowledgement is still fresh. The socket stays silent now.
  endpoint.OnFrame("daemon:heartbeat", [](const Json&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(endpoint.Push(
      R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","latest_cli_version":"9.9.9"}})"));
  ASSERT_TRUE(Eventually([&] { return LogHas("heartbeat: server latest CLI version"); }));
  const SysTime acked = clock->Now();
  endpoint.DropAll();
  ASSERT_TRUE(Eventually([&] { return LogHas("task wakeup websocket unavailable"); }));
  ASSERT_TRUE(AdvanceUntilHeartbeats(1));
  EXPECT_LT(clock->Now() - acked, wsFreshness);
  // The endpoint goes before the fixture: stop the daemon while it is still there.
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
}

TEST_F(DaemonHeartbeat, AnUnsetIntervalKeepsASocketAcknowledgementFreshForThirtySeconds) {
  testsupport::FakeWSEndpoint endpoint;
  endpoint.Install(api.Server());
  ScriptOneWorkspace();
  Config cfg = BaseConfig();
  cfg.HeartbeatInterval = Duration::zero();
  Make(std::move(cfg));
  StartRun();
  WaitForPort();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  EXPECT_EQ(daemon->wsHeartbeatFreshness(), Duration(30s));

  EXPECT_FALSE(daemon->wsHeartbeatRecentlyAcked("r1"));
  ASSERT_TRUE(endpoint.Push(
      R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","latest_cli_version":"9.9.9"}})"));
  ASSERT_TRUE(Eventually([&] { return LogHas("heartbeat: server latest CLI version"); }));
  clock->Advance(29900ms);
  EXPECT_TRUE(daemon->wsHeartbeatRecentlyAcked("r1"));
  clock->Advance(100ms);
  EXPECT_FALSE(daemon->wsHeartbeatRecentlyAcked("r1"));
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
}

TEST_F(DaemonHeartbeat, ARuntimeReportedGoneIsRegisteredAgain) {
  ScriptOneWorkspace();
  api.Script(std::string(kHeartbeatRoute),
             {testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","runtime_gone":true})")),
              testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","status":"online"})"))});
  Start();
  ASSERT_TRUE(WaitForHealth("starting"));
  const std::size_t registered = api.Calls("POST /api/daemon/register").size();

  ASSERT_TRUE(AdvanceUntilHeartbeats(1));
  EXPECT_TRUE(api.WaitForCalls("POST /api/daemon/register", registered + 1));
  EXPECT_TRUE(Eventually([&] { return LogHas("runtime deleted server-side; pruned from local state"); }));
}

// The loops below run on a daemon that was built but not started, so that nothing
// but the heartbeats talks to the fake server.
class HeartbeatLoops : public DaemonHeartbeat {
 protected:
  void SetUp() override {
    DaemonHeartbeat::SetUp();
    Config cfg = BaseConfig();
    cfg.HeartbeatInterval = kInterval;
    Make(std::move(cfg));
  }
  void TearDown() override {
    StopLoop();
    DaemonHeartbeat::TearDown();
  }
  void Watch(const std::string& workspaceID, const std::string& runtimeID) {
    Runtime rt;
    rt.ID = runtimeID;
    rt.Provider = "claude";
    DaemonTestAccess(*daemon).Watch(workspaceID, {rt});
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
  StartLoop([d = daemon.get()](const Context& c) { d->runRuntimeHeartbeat(c, "r1"); });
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
  EXPECT_FALSE(LogHas("runtime deleted server-side"));
  EXPECT_TRUE(daemon->findRuntime("r1"));
}

TEST_F(HeartbeatLoops, LoopsFollowTheRuntimeSet) {
  Watch("w1", "r1");
  StartLoop([d = daemon.get()](const Context& c) { d->heartbeatLoop(c); });
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1"}, 1));

  // Two changes in quick succession may be seen as one; both runtimes get a loop.
  Watch("w2", "r2");
  DaemonTestAccess(*daemon).NotifyRuntimeSet();
  Watch("w3", "r3");
  DaemonTestAccess(*daemon).NotifyRuntimeSet();
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1", "r2", "r3"}, 2));

  DaemonTestAccess(*daemon).Unwatch("w1");
  DaemonTestAccess(*daemon).NotifyRuntimeSet();
  // r1's loop ends: only the other two wait on the clock.
  ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 2; }));
  const std::size_t r1Beats = HeartbeatRuntimes().count("r1");
  const std::size_t r2Beats = HeartbeatRuntimes().count("r2");
  ASSERT_TRUE(AdvanceUntilEachBeat({"r2", "r3"}, r2Beats + 3));
  EXPECT_EQ(HeartbeatRuntimes().count("r1"), r1Beats);

  // The loop's end ends every runtime's loop.
  StopLoop();
  EXPECT_EQ(clock->Sleepers(), 0u);
}

}  // namespace
}  // namespace tavix::daemon
