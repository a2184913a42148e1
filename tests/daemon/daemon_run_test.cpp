/*
 * Drives Daemon::Run from start to shutdown against a scripted server, a manual clock and a real
 * local control port. Tests that keep a daemon running start it on another thread, wait for its
 * port, then watch the health status, the recorded server calls and the log. Health stays
 * "starting" until the initial feature flags are marked ready, unless there is no runtime to wait
 * for. A shutdown request and a cancelled context both end Run with ErrCanceled, and the order of
 * the teardown is read from the positions of the log lines.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/control/control_server.h"
#include "daemon_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

class DaemonRun : public DaemonFixture {};

TEST_F(DaemonRun, SecondDaemonOnTheSamePortFailsWithoutTouchingTheFirst) {
  ScriptOneWorkspace();
  Make(BaseConfig());
  StartRun();
  const int port = WaitForPort();
  ASSERT_TRUE(WaitForHealth("starting"));
  const std::string secret = ReadControlSecret(home.Join(".tavix"));
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(secret, daemon->ControlSecret());

  // The second daemon gets a server of its own, so any call it made would show there and not among
  // the first daemon's calls.
  testsupport::FakeDaemonAPI other;
  Config cfg = BaseConfig();
  cfg.ServerBaseURL = other.URL();
  cfg.HealthPort = port;
  auto second = New(log.logger, cfg, Deps());
  Error err = second->Run(Context::Background());
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so this is a prefix test; the text after the
  // last colon is left open.
  EXPECT_EQ(err.Message().rfind("another daemon is already running on 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << err.Message();
  // The port is settled before the server is contacted, so a daemon that loses it registers
  // nothing.
  EXPECT_TRUE(other.Calls().empty());
  EXPECT_EQ(ReadControlSecret(home.Join(".tavix")), secret);  // the running daemon's secret stays
  EXPECT_EQ(Health()["status"], "starting");
}

TEST_F(DaemonRun, WithoutATokenTheRunAsksToLogIn) {
  struct Case {
    std::string profile;
    std::string want;
  };
  // The hint must name the profile the daemon runs under: "work" adds --profile work, while the
  // empty default profile adds no flag.
  for (const Case& c : {Case{"", "not authenticated: run 'tavix login' first"},
                        Case{"work", "not authenticated: run 'tavix login --profile work' first"}}) {
    SCOPED_TRACE(c.profile);
    SignIn("", c.profile);
    Config cfg = BaseConfig();
    cfg.Profile = c.profile;
    Make(cfg);
    Error err = daemon->Run(Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // Destroyed before the next round signs in and builds its own daemon for the other profile.
    daemon.reset();
  }
  EXPECT_TRUE(api.Calls().empty());
}

TEST_F(DaemonRun, PreflightRetriesAnUnreachableServerAndStopsOnARejectedToken) {
  // The replies are used in order: 503 and 502 each cost one wait, 2 s and then 4 s, and the third
  // lets the start go on to registration.
  api.Script("GET /api/daemon/workspaces", {Reply::Status(503, "down"), Reply::Status(502, "down"),
                                           Reply::JSON(200, Json::parse(R"([{"id":"w1","name":"One"}])"))});
  api.Script("POST /api/daemon/register",
             Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"r1","name":"Claude","provider":"claude",
               "status":"online"}],"repos":[],"repos_version":""})")));
  Make(BaseConfig());
  StartRun();
  // Each retry waits on the clock; the daemon reports "starting" meanwhile.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(Health()["status"], "starting");
  clock->Advance(2s);
  ASSERT_TRUE(api.WaitForCalls("GET /api/daemon/workspaces", 2));
  // The clock may move only once the daemon is asleep. Advanced earlier, the 4 s would pass before
  // the sleep began and the daemon would go on waiting.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(4s);
  ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/register", 1));
  auto sleeps = clock->Sleeps();
  // More sleeps may follow once the loops start, so only the first two are compared.
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 2s);
  EXPECT_EQ(sleeps[1], 4s);
  EXPECT_TRUE(LogHas("WRN server unreachable at startup; will retry"));
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));

  // A rejected token ends the start at once, without waiting.
  testsupport::FakeDaemonAPI rejecting;
  rejecting.Script("GET /api/daemon/workspaces", Reply::Status(401, "invalid token"));
  // A clock of its own keeps the first daemon's sleeps out of this list, so an empty list proves
  // that no retry was waited for.
  auto clock2 = std::make_shared<testsupport::ManualClock>();
  Config cfg = BaseConfig();
  cfg.ServerBaseURL = rejecting.URL();
  DaemonDeps deps = Deps();
  deps.clock = clock2;
  auto d = New(log.logger, cfg, std::move(deps));
  Error err = d->Run(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("returned 401"), std::string::npos) << err.Message();
  EXPECT_TRUE(clock2->Sleeps().empty());
  EXPECT_TRUE(rejecting.Calls("POST /api/daemon/deregister").empty());
}

TEST_F(DaemonRun, HealthTurnsRunningOnceTheFeatureFlagsArrive) {
  ScriptOneWorkspace();
  Config cfg = BaseConfig();
  cfg.DeviceName = "desk";
  Make(cfg);
  StartRun();
  WaitForPort();
  // Health says "starting" both before and after registration, so that status alone does not show
  // that the workspaces are filled in. Waiting for the loops first makes the fields below settled.
  ASSERT_TRUE(WaitForLoops());
  ASSERT_TRUE(WaitForHealth("starting"));
  Json h = Health();
  EXPECT_EQ(h["status"], "starting");
  EXPECT_TRUE(h["pid"].is_number_integer());
  EXPECT_EQ(h["os"], "linux");
  EXPECT_TRUE(h["uptime"].is_string());
  EXPECT_EQ(h["daemon_id"], "daemon-1");
  EXPECT_EQ(h["device_name"], "desk");
  EXPECT_EQ(h["server_url"], api.URL());
  EXPECT_EQ(h["cli_version"], "1.2.3");
  EXPECT_EQ(h["active_task_count"], 0);
  EXPECT_EQ(h["agents"], Json::parse(R"(["claude"])"));
  // With nothing skipped the key is left out altogether, not sent as an empty object.
  EXPECT_FALSE(h.contains("skipped_agents"));
  EXPECT_EQ(h["workspaces"], Json::parse(R"([{"id":"w1","runtimes":["r1"]}])"));

  // The claim loop waits behind the gate until the first heartbeat reply.
  EXPECT_TRUE(api.Calls("POST /api/daemon/tasks/claim").empty());
  // Opens the gate directly, in place of a heartbeat reply.
  daemon->markInitialFeatureFlagsReady();
  daemon->markInitialFeatureFlagsReady();  // only the first call counts
  ASSERT_TRUE(WaitForHealth("running"));
}

// With no runtime, health does not wait for the first heartbeat acknowledgement, though the claim
// loop still does. The workspaces field is then null, not an empty array, and the shutdown sends
// no deregistration.
TEST_F(DaemonRun, WithoutRuntimesHealthIsRunningAtOnce) {
  Make(BaseConfig());  // the server lists no workspace
  StartRun();
  WaitForPort();
  ASSERT_TRUE(WaitForHealth("running"));
  EXPECT_TRUE(Health()["workspaces"].is_null());
  EXPECT_TRUE(LogHas("no runtimes registered; health ready while claim loop waits for first heartbeat ack"));
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  EXPECT_TRUE(api.Calls("POST /api/daemon/deregister").empty());
  EXPECT_TRUE(LogHas("deregister: no runtimes to deregister"));
}

TEST_F(DaemonRun, ShutdownNeedsTheSecretAndOurHostThenStopsInOrder) {
  ScriptOneWorkspace();
  Make(BaseConfig());
  StartRun();
  const int port = WaitForPort();
  ASSERT_TRUE(WaitForLoops());
  daemon->markInitialFeatureFlagsReady();
  ASSERT_TRUE(WaitForHealth("running"));

  // The agents' environment carries the port and the secret.
  auto env = daemon->controlEnvForAgents();
  EXPECT_EQ(env["TAVIX_DAEMON_PORT"], std::to_string(port));
  EXPECT_EQ(env["TAVIX_DAEMON_CONTROL_SECRET"], daemon->ControlSecret());

  // A missing or wrong secret gives 401. The right secret under a foreign host name gives 403, so
  // the host is checked as well as the secret.
  EXPECT_EQ(Send("POST", "/shutdown").status, 401);
  EXPECT_EQ(Send("POST", "/shutdown", "", "wrong-secret").status, 401);
  EXPECT_EQ(Send("POST", "/shutdown", "evil.example:" + std::to_string(port), daemon->ControlSecret()).status, 403);
  // A zero wait that times out means Run has not returned: the refused requests changed nothing.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Health()["status"], "running");
  EXPECT_TRUE(api.Calls("POST /api/daemon/deregister").empty());

  ControlReply r = Send("POST", "/shutdown", "", daemon->ControlSecret());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"status":"shutting down"})"));
  // A requested shutdown ends like a cancelled context. RunResult also waits for Run to return, so
  // the calls and log lines read below are complete.
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));

  auto dereg = api.Calls("POST /api/daemon/deregister");
  ASSERT_EQ(dereg.size(), 1u);
  EXPECT_EQ(dereg[0].Body(), Json::parse(R"({"runtime_ids":["r1"]})"));
  // Claim loop first, then the other threads, the trace store, the previews and the runtimes.
  const int loopEnd = LogIndex("daemon main loop returning");
  const int deregistering = LogIndex("deregistering runtimes on shutdown");
  // The first position must be a real one before it is compared: a negative index for a missing
  // line would let the greater-than checks pass for nothing.
  ASSERT_GE(loopEnd, 0);
  EXPECT_GT(deregistering, loopEnd);
  EXPECT_GT(LogIndex("INF deregistered runtimes"), deregistering);
  const int previews = LogIndex("INF stopped previews on shutdown");
  EXPECT_GT(previews, loopEnd);
  EXPECT_LT(previews, deregistering);
  EXPECT_FALSE(LogHas("did not stop within its bound"));
  // The control server is closed.
  EXPECT_EQ(Send("GET", "/health").status, 0);
  // Empty because this was a plain shutdown, with no binary to start afterwards.
  EXPECT_EQ(daemon->RestartBinary(), "");
}

// Previews that cannot be stopped (here their state cannot even be listed) are said in
// the log and hold up nothing: the runtimes are still deregistered.
TEST_F(DaemonRun, PreviewsThatCannotBeStoppedAreLoggedAndTheShutdownGoesOn) {
  ScriptOneWorkspace();
  ASSERT_FALSE(MkdirAll(home.Join("ws"), 0755));
  // A regular file takes the place of the preview state directory, so reading it as a directory
  // fails.
  ASSERT_FALSE(WriteFileAtomic(home.Join("ws/.previews"), "not a directory", 0644));
  Make(BaseConfig());
  StartRun();
  WaitForPort();
  ASSERT_TRUE(WaitForLoops());
  daemon->markInitialFeatureFlagsReady();
  ASSERT_TRUE(WaitForHealth("running"));
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  const int failed = LogIndex("WRN failed to stop previews on shutdown");
  ASSERT_GE(failed, 0);
  EXPECT_TRUE(LogHas("read preview state dir"));
  EXPECT_FALSE(LogHas("INF stopped previews on shutdown"));
  // Deregistration comes after the failed step, which shows that the teardown carried on past it.
  EXPECT_GT(LogIndex("INF deregistered runtimes"), failed);
  EXPECT_EQ(api.Calls("POST /api/daemon/deregister").size(), 1u);
}

TEST_F(DaemonRun, CancelBeforeTheFirstHeartbeatSkipsTheClaimLoopButTearsDown) {
  ScriptOneWorkspace();
  Make(BaseConfig());
  // This run gets a context that the test cancels itself. The thread holds a copy of the context
  // and a plain pointer to the daemon, so the daemon must outlive the run; RunResult below waits
  // for it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Daemon* d = daemon.get();
  running = std::async(std::launch::async, [d, c = ctx] { return d->Run(c); });
  WaitForPort();
  ASSERT_TRUE(WaitForLoops());
  ASSERT_TRUE(WaitForHealth("starting"));
  cancel();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  EXPECT_TRUE(api.Calls("POST /api/daemon/tasks/claim").empty());
  // The runtime was registered before the cancel, so it is deregistered even though no task was
  // ever claimed.
  EXPECT_EQ(api.Calls("POST /api/daemon/deregister").size(), 1u);
}

// A live-input receipt an earlier daemon left behind is acknowledged by the next
// one's run with the status it holds, and forgotten once the server confirms it.
TEST_F(DaemonRun, AReceiptLeftByAnEarlierDaemonIsAcknowledgedAndForgotten) {
  ScriptOneWorkspace();
  const std::string task = "0191f3a2-6b1c-7def-8a01-23456789abcd";
  const std::string input = "0191f3a2-6b1c-7def-8a01-000000000001";
  const Json receipt = {{"id", input}, {"session_id", "0191f3a2-6b1c-7def-8a01-0000000000aa"}, {"status", "uncertain"}};
  const std::string dir = home.Join("ws/.task-input-receipts");
  const std::string path = dir + "/" + input + ".json";
  ASSERT_FALSE(MkdirAll(dir, 0700));
  ASSERT_FALSE(WriteFileAtomic(path, Json{{"task_id", task}, {"receipt", receipt}}.dump(), 0600));
  // Written a minute before the daemon's clock says now.
  const auto written = std::chrono::duration_cast<std::chrono::seconds>((clock->Now() - 60s).time_since_epoch());
  // The two entries are the access and modification times. A fresh file would carry the machine's
  // real time, which has no relation to the manual clock the daemon goes by.
  const timespec times[2] = {{static_cast<time_t>(written.count()), 0}, {static_cast<time_t>(written.count()), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // The server confirms by sending the same receipt back, and that confirmation is what lets the
  // daemon drop the file.
  api.Script("POST /api/daemon/tasks/{task}/inputs/ack", Reply::JSON(200, receipt));

  Make(BaseConfig());
  StartRun();
  WaitForPort();
  ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/tasks/{task}/inputs/ack", 1));
  const testsupport::DaemonCall ack = api.Calls("POST /api/daemon/tasks/{task}/inputs/ack").at(0);
  EXPECT_EQ(ack.Param("task"), task);
  EXPECT_EQ(ack.Body(), receipt);
  bool forgotten = false;
  // The file goes only after the reply is handled, so its removal can lag behind the recorded
  // call. The condition stores each look in forgotten, and 500 pauses of 10 ms allow about 5 s.
  for (int i = 0; i < 500 && !(forgotten = !PathExists(path)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(forgotten);
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
}

}  // namespace
}  // namespace tavix::daemon
