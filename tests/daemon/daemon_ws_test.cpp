// A running daemon holds the WebSocket: it dials with its identity and runtimes, a
// connection wakes the claim loop and the workspace sync, claims move onto the
// socket once the server offers calls, and the stop ends the link with the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/fs.h"
#include "daemon_fixture.h"
#include "support/fake_ws.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClaimRoute = "POST /api/daemon/tasks/claim";
// Long enough that no poll tick happens in a test: every claim after the first is a
// wake-up.
constexpr Duration kPoll = 1h;

class DaemonWS : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    endpoint.Install(api.Server());
    ScriptOneWorkspace();
    Config cfg = BaseConfig();
    cfg.PollInterval = kPoll;
    Make(std::move(cfg));
    daemon->claims().setTaskRunner(std::make_shared<taskRunnerFunc>(
        [](const Context&, const TaskPtr&, const std::string&, int, const Logger&) -> Result<TaskResult> {
          return Fail(NewError("no task is expected in these tests"));
        }));
  }

  std::size_t Claims() const { return api.Calls(kClaimRoute).size(); }
  std::size_t SocketClaims() const { return endpoint.Frames("daemon:rpc_request").size(); }
  std::size_t PollSleeps() const {
    const std::vector<Duration> sleeps = clock->Sleeps();
    return static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), kPoll));
  }

  // Waits (real time, bounded) for `done`.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Opens the claim loop's gate after the first connection. Its wake-up is already
  // queued then, so the loop claims twice (at its start and for the wake-up) and
  // goes back to its poll sleep.
  void StartClaimingAfterConnect() {
    ASSERT_TRUE(endpoint.WaitForConnections(1));
    daemon->markInitialFeatureFlagsReady();
    ASSERT_TRUE(Eventually([&] { return Claims() + SocketClaims() >= 2 && PollSleeps() >= 1; }));
  }

  testsupport::FakeWSEndpoint endpoint;
};

TEST_F(DaemonWS, DialsWithItsIdentityAndRuntimesAndAsksForASync) {
  StartRun();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  const auto handshake = endpoint.Handshakes().at(0);
  EXPECT_EQ(handshake.path, "/api/daemon/ws");
  EXPECT_EQ(handshake.raw_query, "runtime_ids=r1");
  EXPECT_EQ(handshake.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(handshake.Header("X-Client-Version"), "1.2.3");
  EXPECT_EQ(handshake.Header("X-Client-Platform"), "daemon");
  EXPECT_EQ(handshake.target.find("tok-123"), std::string::npos);

  // The preflight synced once; the connection's reconcile asks for another sync
  // without any of the loops' intervals passing.
  EXPECT_TRUE(api.WaitForCalls("GET /api/daemon/workspaces", 2));
  // The socket's heartbeats name the registered runtime.
  auto heartbeat = endpoint.WaitForFrame("daemon:heartbeat");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ((*heartbeat)["payload"].value("runtime_id", ""), "r1");
}

TEST_F(DaemonWS, AReconnectWakesTheClaimLoop) {
  StartRun();
  StartClaimingAfterConnect();
  const std::size_t before = Claims();

  endpoint.DropAll();
  ASSERT_TRUE(endpoint.WaitForEnded(1));
  // The link waits its first back-off (1 s, within a fifth either way) on the clock;
  // the poll interval stays far off.
  for (int i = 0; i < 50 && endpoint.Handshakes().size() < 2; ++i) {
    clock->Advance(300ms);
    endpoint.WaitForConnections(2, 20ms);
  }
  ASSERT_TRUE(endpoint.WaitForConnections(2));
  EXPECT_TRUE(api.WaitForCalls(kClaimRoute, before + 1));
}

TEST_F(DaemonWS, ClaimsGoOverTheSocketOnceTheServerOffersCalls) {
  endpoint.AckHeartbeats({"rpc-v1"});
  endpoint.AnswerCalls("tasks.claim", 200, Json{{"tasks", Json::array()}});
  StartRun();
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:heartbeat"));
  StartClaimingAfterConnect();
  const std::size_t restBefore = Claims();
  const std::size_t callsBefore = SocketClaims();
  const std::size_t sleepsBefore = PollSleeps();

  // A wake-up from the server makes the next claim; the acknowledgement has long
  // switched the connection to calls.
  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:task_available","payload":{"runtime_id":"r1"}})"));
  auto call = endpoint.WaitForFrame("daemon:rpc_request", callsBefore + 1);
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["payload"].value("method", ""), "tasks.claim");
  ASSERT_TRUE(Eventually([&] { return PollSleeps() > sleepsBefore; }));
  EXPECT_EQ(Claims(), restBefore);
}

// The socket drops after the claim's frame left: the server may have handed tasks out
// by it. The daemon says so as loudly as for a lost REST answer and asks the runtime's
// orphan recovery at once (nothing of it runs here), instead of leaving the tasks
// dispatched until a later start.
TEST_F(DaemonWS, AClaimAnswerLostWithTheSocketRecoversTheRuntimesOrphansAtOnce) {
  constexpr std::string_view kRecover = "POST /api/daemon/runtimes/{runtime}/recover-orphans";
  endpoint.AckHeartbeats({"rpc-v1"});
  endpoint.DropAfterFrame("daemon:rpc_request");
  StartRun();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  // The registration's own recovery, before any claim.
  ASSERT_TRUE(api.WaitForCalls(kRecover, 1));
  const std::size_t before = api.Calls(kRecover).size();
  // The socket's acknowledgement offers calls and opens the claim gate: the first
  // claim goes over the socket.
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:rpc_request"));
  EXPECT_EQ(Claims(), 0u);
  ASSERT_TRUE(endpoint.WaitForEnded(1));
  ASSERT_TRUE(api.WaitForCalls(kRecover, before + 1));
  EXPECT_EQ(api.Calls(kRecover).back().Param("runtime"), "r1");
  EXPECT_TRUE(LogHas("tasks it handed out may be stranded on the server"));
}

// The socket stops answering altogether after the claim's frame (no answer, no
// pong, no close). The claim's wait runs out (it is real time: the call's own bound);
// the daemon then checks the socket with a ping, ends it once the check's short wait
// has passed on its clock, and claims over REST at once, long before the 60 s of read
// liveness. The unanswered claim itself is a lost answer: no REST claim in its cycle.
TEST_F(DaemonWS, ASocketThatStopsAnsweringIsEndedAfterAShortCheckAndClaimsGoOverREST) {
  endpoint.AckHeartbeats({"rpc-v1"});
  endpoint.StopReadingAfterFrame("daemon:rpc_request");
  StartRun();
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:rpc_request"));
  const std::size_t restBefore = Claims();
  for (int i = 0; i < 2000 && !LogHas("checking it with a ping"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(LogHas("checking it with a ping"));
  EXPECT_EQ(Claims(), restBefore) << "claimed over REST beside the unanswered socket claim";
  EXPECT_TRUE(LogHas("tasks it handed out may be stranded on the server"));
  // The check's wait begins on the clock just after its log line: a second at a time,
  // the REST claim must come well within the 60 s of read liveness.
  Duration advanced{0};
  while (advanced < 20s && !api.WaitForCalls(kClaimRoute, restBefore + 1, 100ms)) {
    clock->Advance(1s);
    advanced += 1s;
  }
  EXPECT_TRUE(api.WaitForCalls(kClaimRoute, restBefore + 1));
  EXPECT_GE(advanced, kWSSuspectCheckWait) << "ended before its check's wait";
  EXPECT_TRUE(LogHas("task wakeup websocket stopped answering"));
}

TEST_F(DaemonWS, TheStopEndsTheLinkBeforeRunReturns) {
  StartRun();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  daemon->markInitialFeatureFlagsReady();
  ASSERT_TRUE(WaitForHealth("running"));
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  EXPECT_TRUE(endpoint.WaitForEnded(1));
  EXPECT_FALSE(LogHas("daemon thread did not stop within its bound"));
  // Nothing dials again once Run has returned.
  EXPECT_EQ(endpoint.Handshakes().size(), 1u);
}

// Not the socket, but the other part the daemon gets from New: a finished task is
// shown through the system's notification program.
TEST_F(DaemonWS, AFinishedTaskIsShownThroughTheSystemNotifier) {
  const std::string shown = home.Join("shown");
  testsupport::InstallFakeAgent(binDir, "notify-send", "printf '%s|' \"$@\" >> '" + shown + "'");
  daemon->claims().setTaskRunner(std::make_shared<taskRunnerFunc>(
      [](const Context&, const TaskPtr&, const std::string&, int, const Logger&) -> Result<TaskResult> {
        TaskResult r;
        r.Status = "completed";
        r.Comment = "done";
        return r;
      }));
  api.QueueTasks({Json{{"id", "t1"}, {"runtime_id", "r1"}, {"workspace_id", "w1"}, {"issue_id", "i1"}}});
  StartRun();
  daemon->markInitialFeatureFlagsReady();
  ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/tasks/{task}/complete", 1));
  // The shell creates the file before printf writes to it: wait for the words.
  auto shownText = [&] { return ReadFile(shown).value_or(""); };
  ASSERT_TRUE(Eventually([&] { return shownText().find("Agent completed a task") != std::string::npos; }))
      << shownText();
}

}  // namespace
}  // namespace tavix::daemon
