// A running daemon heartbeats every registered runtime over HTTP on its clock, lets
// the first acknowledgement open the claim gate, leaves the HTTP road to a fresh
// WebSocket acknowledgement, applies the flag snapshots the socket's acknowledgements
// carry and recovers a runtime the server reports gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "daemon/execenv/feature_flags.h"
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
    daemon->claims().setTaskRunner(std::make_shared<taskRunnerFunc>(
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

// The wall clock set an hour back (no WebSocket here): every runtime keeps beating
// each interval, measured on the steady reading, instead of falling silent for the
// hour while the server takes its runtimes for offline. The socket acknowledgement
// recorded before the step grows stale as it would without one.
TEST_F(DaemonHeartbeat, AWallClockSetBackNeitherStopsTheBeatsNorKeepsAnAcknowledgementFresh) {
  ScriptTwoRuntimes();
  Start();
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1", "r2"}, 1));
  daemon->heartbeatsComponent().recordWSHeartbeatAck("r1");
  clock->StepWall(-1h);
  const Duration steadyBefore = clock->Steady().time_since_epoch();
  ASSERT_TRUE(AdvanceUntilEachBeat({"r1", "r2"}, 3));
  EXPECT_LT(clock->Steady().time_since_epoch() - steadyBefore, 4 * kInterval);
  EXPECT_FALSE(daemon->heartbeatsComponent().wsHeartbeatRecentlyAcked("r1"));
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
  EXPECT_EQ(daemon->heartbeatsComponent().wsHeartbeatFreshness(), Duration(30s));

  EXPECT_FALSE(daemon->heartbeatsComponent().wsHeartbeatRecentlyAcked("r1"));
  ASSERT_TRUE(endpoint.Push(
      R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","latest_cli_version":"9.9.9"}})"));
  ASSERT_TRUE(Eventually([&] { return LogHas("heartbeat: server latest CLI version"); }));
  clock->Advance(29900ms);
  EXPECT_TRUE(daemon->heartbeatsComponent().wsHeartbeatRecentlyAcked("r1"));
  clock->Advance(100ms);
  EXPECT_FALSE(daemon->heartbeatsComponent().wsHeartbeatRecentlyAcked("r1"));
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

TEST_F(DaemonHeartbeat, AJobFromAnHTTPHeartbeatEndsWhenTheDaemonStops) {
  constexpr std::string_view kModels = "POST /api/daemon/runtimes/{runtime}/models/{request}/result";
  testsupport::FakeWSEndpoint endpoint;
  endpoint.Install(api.Server());
  ScriptOneWorkspace();
  api.Script("POST /api/daemon/heartbeat",
             {testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","pending_model_list":{"id":"m1"}})")),
              testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","status":"online"})"))});
  api.Script(kModels, testsupport::Reply::Status(503));
  Config cfg = BaseConfig();
  // Long enough that no other wait of the daemon matches a retry's.
  cfg.HeartbeatInterval = 1h;
  cfg.PollInterval = 1h;
  Make(std::move(cfg));
  StartRun();
  WaitForPort();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  // The first HTTP tick comes within an interval; the socket stays silent.
  ASSERT_TRUE(Eventually([&] {
    const std::size_t parked = clock->Sleepers();
    clock->Advance(1min);
    (void)clock->WaitForSleepers(parked, 1s);
    return !api.Calls("POST /api/daemon/heartbeat").empty();
  }));
  ASSERT_TRUE(api.WaitForCalls(kModels, 1));
  // The daemon stops while the report waits for its next attempt.
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  EXPECT_TRUE(LogHas("runtime async report cancelled"));
  EXPECT_FALSE(LogHas("runtime async report exhausted retries"));
}

// The flag service of the daemon's process, as the foreground start installs it.
class HeartbeatAckFlags : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    auto flags = execenv::NewDaemonFeatureFlagServiceFromEnv(
        log.logger, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(flags) << flags.error().Message();
    provider = flags->snapshotProvider;
    execenv::SetServerSnapshotProvider(provider);
    execenv::SetFeatureFlags(flags->service);
  }
  void TearDown() override {
    DaemonFixture::TearDown();
    execenv::SetServerSnapshotProvider(nullptr);
    execenv::SetFeatureFlags(nullptr);
  }
  static bool On(std::string_view key, bool def = false) {
    return execenv::RuntimeFlags()->IsEnabled(Context::Background(), key, def);
  }
  std::size_t LogCount(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : log.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitForLog(std::string_view text, std::size_t count) const {
    for (int i = 0; i < 500 && LogCount(text) < count; ++i) std::this_thread::sleep_for(10ms);
    return LogCount(text) >= count;
  }

  std::shared_ptr<execenv::ServerSnapshotProvider> provider;
};

TEST_F(HeartbeatAckFlags, SocketAcknowledgementsReplaceAndClearTheServerFlags) {
  // Left over from an earlier acknowledgement of this process.
  provider->Apply(protocol::DaemonFeatureFlagSnapshot{1, {{"stale", "on"}}});
  ASSERT_TRUE(On("stale"));

  testsupport::FakeWSEndpoint endpoint;
  endpoint.Install(api.Server());
  ScriptOneWorkspace();
  Make(BaseConfig());
  StartRun();
  WaitForPort();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  ASSERT_TRUE(WaitForHealth("starting"));

  // An acknowledgement without flags; the version notice shows it was handled.
  std::size_t flagless = 0;
  auto ackWithoutFlags = [&] {
    ASSERT_TRUE(endpoint.Push(
        R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","latest_cli_version":"9.9.9"}})"));
    ASSERT_TRUE(WaitForLog("heartbeat: server latest CLI version", ++flagless));
    EXPECT_FALSE(provider->Snapshot());
  };

  // The first one clears the snapshot and still opens the gate.
  ackWithoutFlags();
  EXPECT_FALSE(On("stale"));
  EXPECT_FALSE(LogHas("feature flags snapshot applied"));
  EXPECT_TRUE(WaitForHealth("running"));

  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1",
      "feature_flags":{"version":7,"flags":{"beta":"on","gamma":"off"}}}})"));
  ASSERT_TRUE(WaitForLog("heartbeat: feature flags snapshot applied", 1));
  EXPECT_TRUE(On("beta"));
  EXPECT_FALSE(On("gamma", true));
  auto snap = provider->Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Version, 7u);
  bool counted = false;
  for (const auto& l : log.Lines()) {
    counted |= l.find("feature flags snapshot applied") != std::string::npos &&
               l.find("runtime_id=r1") != std::string::npos && l.find("version=7") != std::string::npos &&
               l.find("flags=2") != std::string::npos;
  }
  EXPECT_TRUE(counted);

  // An older version still replaces the snapshot, and a later one without flags clears it.
  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1",
      "feature_flags":{"version":3,"flags":{"gamma":"on"}}}})"));
  ASSERT_TRUE(WaitForLog("heartbeat: feature flags snapshot applied", 2));
  EXPECT_FALSE(On("beta"));
  EXPECT_TRUE(On("gamma"));
  ackWithoutFlags();
  EXPECT_FALSE(On("gamma"));
  // The endpoint goes before the fixture: stop the daemon while it is still there.
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
}

}  // namespace
}  // namespace tavix::daemon
