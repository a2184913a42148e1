// The daemon commands through the built executable, as a user runs them: a real
// detached daemon in a temporary HOME against the fake server, and stand-ins on the
// instance's port for daemons that are not this instance's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/start_overrides.h"
#include "net/http_server.h"
#include "cmd/built_binary.h"
#include "cmd/daemon_instance.h"
#include "cmd/health_stand_in.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

using Ran = cmd::testing::RunResult;

class DaemonBinaryTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  FakeServer server;
  std::string configPath;
  std::int64_t port = 0;
  std::string dir;

  void SetUp() override {
    // run() puts this directory first on PATH, so a start finds exactly the agent that the status
    // test expects to see listed.
    testsupport::InstallFakeAgent(home.Join("bin"), "claude");
    // Path and port belong together: neither the written config nor the command line names a port,
    // yet the tests probe and occupy this one. Changing configPath alone would leave them looking
    // at the wrong daemon.
    const testsupport::DaemonInstancePath instance = testsupport::ChooseFreeDaemonInstance(home.Path());
    configPath = instance.configPath;
    port = instance.port;
    // A fatal failure in SetUp skips the test body, so no test goes on to probe or occupy port 0.
    ASSERT_NE(port, 0);
    // The state files (daemon.pid, daemon.id, the logs, control.secret) are looked up next to the
    // config file.
    dir = PathDir(configPath);
    writeConfig({{"token", "tavix_pat_test"}, {"server_url", server.URL()}});
    server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}}));
    // The daemon's preflight: a workspace-less account, so it registers nothing.
    server.On("POST", "/api/tokens/current/renew", Reply::JSON(200, {{"expires_at", ""}, {"renewed", false}}));
    server.On("GET", "/api/workspaces", Reply::JSON(200, Json::array()));
  }

  void TearDown() override {
    // Nothing this test started may outlive it.
    if (auto pid = daemon::readPIDFile(file("daemon.pid"))) {
      Json h = daemon::probeDaemonHealth(port, std::chrono::seconds(1));
      if (daemon::healthPID(h) == *pid) ::kill(*pid, SIGKILL);
    }
  }

  // Replaces the whole config, so a caller must pass every key it still needs, token and
  // server_url included. A failed ASSERT returns from this helper only; the test itself carries
  // on.
  void writeConfig(const Json& cfg) {
    // These calls return an error that converts to true on failure, so ASSERT_FALSE here means "it
    // worked". The same reading applies throughout the tests.
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(WriteFileAtomic(configPath, cfg.dump(), 0600));
  }
  std::string file(std::string_view name) const { return JoinPath(dir, name); }

  // Runs the binary to its end and returns its exit code and output. The config flag is appended
  // last, so callers pass only the command and its own flags. An empty path selects the default
  // PATH; the no-agent case passes another directory to hide the fake agent.
  Ran run(std::vector<std::string> args, std::string path = "") {
    args.insert(args.end(), {"--config", configPath});
    ProcessSpec spec;
    spec.args = std::move(args);
    if (path.empty()) path = home.Join("bin") + ":/usr/bin:/bin";
    // The child gets this list as its environment, with HOME and TMPDIR both inside the temporary
    // home.
    spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=" + path, "SHELL=/bin/sh",
                                        "TMPDIR=" + home.Path()};
    // Longer than the 45 s a start may wait for its daemon, so a slow start ends with its own
    // message rather than by this limit.
    spec.timeout = std::chrono::seconds(60);
    return cmd::testing::runBuiltTavix(std::move(spec));
  }

  // The start's output from its first line: what it waits for at once, then the start.
  pid_t startedPID(const Ran& r) {
    // EXPECT rather than ASSERT throughout, because ASSERT can only be used in a function
    // returning void.
    EXPECT_EQ(r.code, 0) << r.err;
    auto pid = daemon::readPIDFile(file("daemon.pid"));
    EXPECT_TRUE(pid);
    // 0 stands for "no pid". Callers that go on to signal the pid must check for it first.
    if (!pid) return 0;
    // This is a prefix check, so the output has to begin with the start itself. Output with lines
    // before that, as from restart or a deprecated flag, goes through fromStart first.
    EXPECT_TRUE(HasPrefix(r.err, "Starting daemon (pid " + std::to_string(*pid) + "); waiting for the server at " +
                                     server.URL() + " to answer it...\n"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "\nDaemon started (pid " + std::to_string(*pid) + ", version ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "Logs: " + file("daemon.log") + "\n")) << r.err;
    return *pid;
  }
  // Cuts stderr down to the part from the start onwards. When the text is absent, find gives npos
  // and min turns that into the size, so substr yields an empty string instead of throwing, and
  // startedPID then reports the mismatch.
  static Ran fromStart(const Ran& r) { return Ran{r.code, r.out, r.err.substr(std::min(r.err.find("Starting daemon"), r.err.size()))}; }
};

// One daemon's whole life in order. Each step relies on the state the one before left, so the
// steps cannot be reordered.
TEST_F(DaemonBinaryTest, StartStatusLogsRestartAndStop) {
  pid_t pid = startedPID(run({"daemon", "start"}));
  ASSERT_GT(pid, 0);

  Ran status = run({"daemon", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(HasPrefix(status.out, "Daemon:   running (pid " + std::to_string(pid) + ", uptime ")) << status.out;
  EXPECT_TRUE(Contains(status.out, "\nAgents:   claude\n")) << status.out;

  Ran json = run({"daemon", "status", "--output", "json"});
  auto h = ParseJSON(json.out);
  ASSERT_TRUE(h) << json.out;
  EXPECT_EQ((*h)["status"], "running");
  // The id file is trimmed because it may end in a newline, while the JSON value does not.
  EXPECT_EQ((*h)["daemon_id"], TrimSpace(*ReadFile(file("daemon.id"))));

  Ran logs = run({"daemon", "logs", "-n", "200"});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_TRUE(Contains(logs.out, "health server listening")) << logs.out;

  // A second start must fail and name the first daemon's pid, which shows that it neither replaced
  // the running one nor started another beside it.
  Ran again = run({"daemon", "start"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(Contains(again.err, "daemon is already running (pid " + std::to_string(pid) +
                                      "). Use 'daemon restart' to restart it"))
      << again.err;

  Ran restart = run({"daemon", "restart"});
  // Restart prints the stop before the start, which is why the output is cut by fromStart further
  // down.
  EXPECT_TRUE(HasPrefix(restart.err, "Stopping daemon (pid " + std::to_string(pid) + ")...\n")) << restart.err;
  EXPECT_TRUE(testsupport::ProcessEnded(pid));
  // This route is the one the rejected-token test answers with 401 to make a restart refuse.
  ASSERT_TRUE(server.WaitForRequest("GET", "/api/me"));
  pid_t second = startedPID(fromStart(restart));
  EXPECT_NE(second, pid);

  Ran stop = run({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0);
  // Compared whole, so an extra warning during an ordinary stop would fail the test.
  EXPECT_EQ(stop.err, "Stopping daemon (pid " + std::to_string(second) + ")...\nDaemon stopped.\n");
  EXPECT_FALSE(PathExists(file("daemon.pid")));
  EXPECT_TRUE(testsupport::ProcessEnded(second));
  // With the daemon gone, both output forms still give a plain answer instead of a connection
  // error.
  EXPECT_EQ(run({"daemon", "status"}).out, "Daemon: stopped\n");
  EXPECT_EQ(run({"daemon", "status", "--output", "json"}).out, "{\n  \"status\": \"stopped\"\n}\n");
  // Stopping twice is harmless: the second call only reports that there is nothing to stop.
  EXPECT_EQ(run({"daemon", "stop"}).err, "Daemon is not running.\n");
}

TEST_F(DaemonBinaryTest, ALinkAtTheLogsNameIsRefusedAndTheLogsAreTheOwnersAlone) {
  const std::string victim = home.Join("victim");
  ASSERT_FALSE(WriteFileAtomic(victim, "keep\n", 0644));
  // The link is in place before the first start, so opening the log meets it instead of creating a
  // file.
  ASSERT_EQ(::symlink(victim.c_str(), file("daemon.log").c_str()), 0);
  Ran linked = run({"daemon", "start"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_TRUE(Contains(linked.err, "open log file " + file("daemon.log") + ": ")) << linked.err;
  // This is the ELOOP text, which open() gives for a symbolic link in the last path component when
  // told not to follow one.
  EXPECT_TRUE(Contains(linked.err, "too many levels of symbolic links")) << linked.err;
  EXPECT_EQ(ReadFile(victim).value_or(""), "keep\n");
  // The log is opened before any daemon is recorded, so a refusal leaves no pid file behind.
  EXPECT_FALSE(PathExists(file("daemon.pid")));

  ASSERT_EQ(::unlink(file("daemon.log").c_str()), 0);
  // This unlink has to succeed, so the refused start did create daemon.err.log before it stopped
  // at daemon.log. Removing both means the modes checked below belong to files the next start
  // creates.
  ASSERT_EQ(::unlink(file("daemon.err.log").c_str()), 0);
  pid_t pid = startedPID(run({"daemon", "start"}));
  ASSERT_GT(pid, 0);
  for (const char* name : {"daemon.log", "daemon.err.log"}) {
    struct stat st {};
    // lstat looks at the name itself, so a link would be examined as a link and not as its target.
    ASSERT_EQ(::lstat(file(name).c_str(), &st), 0) << name;
    // The mask drops the file type and keeps the permission bits plus setuid, setgid and sticky,
    // so exactly 0600 is required.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(run({"daemon", "stop"}).code, 0);
  EXPECT_EQ(ReadFile(victim).value_or(""), "keep\n");
}

TEST_F(DaemonBinaryTest, RestartWithARejectedTokenLeavesTheDaemonRunning) {
  pid_t pid = startedPID(run({"daemon", "start"}));
  // Changed only after the daemon is up, so the 401 meets the restart and not the first start.
  server.On("GET", "/api/me", Reply::JSON(401, {{"error", "invalid token"}}));
  Ran restart = run({"daemon", "restart"});
  EXPECT_NE(restart.code, 0);
  EXPECT_TRUE(Contains(restart.err, "refusing to restart: the server rejected your login token")) << restart.err;
  // The same pid is still running, so the token was checked before the old daemon was stopped.
  EXPECT_TRUE(Contains(run({"daemon", "status"}).out, "running (pid " + std::to_string(pid) + ","));
}

// Four failures in a row on one instance. Each writes the config it needs first, and none may
// leave a daemon that would make the next start fail for the wrong reason.
TEST_F(DaemonBinaryTest, FailedStartsExitNonZeroAndSayWhy) {
  // No token: nothing is started.
  writeConfig({{"server_url", server.URL()}});
  Ran noToken = run({"daemon", "start"});
  EXPECT_EQ(noToken.code, 1);
  EXPECT_TRUE(Contains(noToken.err, "you are not logged in. Run 'tavix login' first, then start the daemon"));
  EXPECT_FALSE(PathExists(file("daemon.pid")));

  // A child that stops at a bad setting: its own words, from the crash output.
  writeConfig({{"token", "tavix_pat_test"}, {"server_url", server.URL()}, {"poll_interval", "0s"}});
  Ran bad = run({"daemon", "start"});
  EXPECT_EQ(bad.code, 1);
  // The exit status in the text is the child's; the code checked above is that of the start
  // command, which is 1 as well.
  EXPECT_TRUE(Contains(bad.err, "daemon exited during startup (exit status 1).\nLog output:\n")) << bad.err;
  EXPECT_TRUE(Contains(bad.err, "must be positive")) << bad.err;
  EXPECT_TRUE(Contains(bad.err, "Crash output: " + file("daemon.err.log"))) << bad.err;

  // No agent program at all: the reason the daemon wrote, whole (it exits right after,
  // which must not leave only a log's last lines): the headline and every program it
  // looks for.
  writeConfig({{"token", "tavix_pat_test"}, {"server_url", server.URL()}});
  // The fake agent lives in bin, so a PATH made of another directory alone hides it.
  Ran noAgent = run({"daemon", "start"}, home.Join("empty-bin"));
  EXPECT_EQ(noAgent.code, 1);
  EXPECT_TRUE(Contains(noAgent.err, "Daemon failed to start.\n\nno agent CLI found on PATH — install at least one "
                                    "of: claude, codex, ")) << noAgent.err;
  EXPECT_TRUE(Contains(noAgent.err, "Quick start (pick one):")) << noAgent.err;

  // A token the server rejects ends the daemon's preflight, and the start says so.
  writeConfig({{"token", "tavix_pat_test"}, {"server_url", server.URL()}});
  // This replaces the empty list from SetUp and stays in force, so a case that needs a working
  // start has to go before it.
  server.On("GET", "/api/workspaces", Reply::JSON(401, {{"error", "invalid token"}}));
  Ran rejected = run({"daemon", "start"});
  EXPECT_EQ(rejected.code, 1);
  EXPECT_TRUE(Contains(rejected.err, "daemon failed to start: the server rejected your login token")) << rejected.err;
  // The start command reporting failure is not enough; the daemon it launched must be gone from
  // the port too.
  EXPECT_FALSE(daemon::daemonAlive(daemon::probeDaemonHealth(port, std::chrono::seconds(1))));
}

// A server that cannot be reached: the start says so within its check's few seconds
// (the address and the reason), that the daemon keeps retrying and where its log is,
// and fails as a network failure (2) rather than waiting out its 45 s and succeeding.
// The daemon itself stays, retrying.
TEST_F(DaemonBinaryTest, AStartAgainstAnUnreachableServerSaysSoAndExitsAsANetworkFailure) {
  // Nothing listens on this loopback port, so connecting is refused at once and the expected
  // reason is "connection refused" rather than a timeout.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  writeConfig({{"token", "tavix_pat_test"}, {"server_url", unreachable}});
  Ran r = run({"daemon", "start"});
  EXPECT_EQ(r.code, 2) << r.err;
  // The pid file is there although the command exits with 2, because the daemon itself was started
  // and goes on.
  auto pid = daemon::readPIDFile(file("daemon.pid"));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(HasPrefix(r.err, "Starting daemon (pid " + std::to_string(*pid) + "); waiting for the server at " +
                                   unreachable + " to answer it...\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "\nCannot reach the Tavix server at " + unreachable + ": ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "connection refused")) << r.err;
  EXPECT_TRUE(Contains(r.err, "\nThe daemon (pid " + std::to_string(*pid) +
                                  ") keeps retrying in the background. Logs: " + file("daemon.log") + "\n"))
      << r.err;
  EXPECT_FALSE(Contains(r.err, "still starting")) << r.err;
  // The daemon is alive here and no test step stops it; TearDown does, as the port reports the pid
  // in daemon.pid.
  EXPECT_TRUE(daemon::daemonAlive(daemon::probeDaemonHealth(port, std::chrono::seconds(2))));
}

TEST_F(DaemonBinaryTest, AStaleStartupMarkerIsNotThisStartsFailure) {
  ASSERT_FALSE(MkdirAll(dir, 0755));
  // Planted before the start, as if an earlier daemon had failed and left its reason behind.
  ASSERT_FALSE(WriteFileAtomic(file("startup_error"), "an earlier failure", 0644));
  Ran r = run({"daemon", "start"});
  // The returned pid is not needed; the call is made for its checks that the start succeeded.
  startedPID(r);
  EXPECT_FALSE(Contains(r.err, "an earlier failure"));
  // The old marker must be gone as well as unreported, or a later start could still pick it up.
  EXPECT_FALSE(PathExists(file("startup_error")));
}

TEST_F(DaemonBinaryTest, SigkillThenStartAgainLeavesSoundStateFiles) {
  pid_t first = startedPID(run({"daemon", "start"}));
  // Read before the kill, to show below that the next daemon keeps the same identity.
  const std::string id = *ReadFile(file("daemon.id"));
  // kill(0) would hit this test's own process group.
  ASSERT_GT(first, 0);
  // SIGKILL cannot be caught, so the daemon has no chance to remove daemon.pid and the next start
  // meets a stale one.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Waiting for the end matters: until then the old process may still hold the port and the next
  // start would find it taken.
  ASSERT_TRUE(testsupport::ProcessEnded(first));

  pid_t second = startedPID(run({"daemon", "start"}));
  EXPECT_NE(second, first);
  EXPECT_EQ(*ReadFile(file("daemon.id")), id);
  // An exact match: the file holds the digits alone, with no newline.
  EXPECT_EQ(*ReadFile(file("daemon.pid")), std::to_string(second));

  // A second foreground start fails at the port and leaves the running daemon's
  // pid file and control secret alone.
  const std::string secret = *ReadFile(file("control.secret"));
  Ran fg = run({"daemon", "start", "--foreground"});
  EXPECT_EQ(fg.code, 1);
  EXPECT_TRUE(Contains(fg.err, "another daemon is already running on 127.0.0.1:")) << fg.err;
  EXPECT_EQ(*ReadFile(file("daemon.pid")), std::to_string(second));
  EXPECT_EQ(*ReadFile(file("control.secret")), secret);

  // The running daemon still obeys a stop after the failed foreground start.
  Ran stop = run({"daemon", "stop"});
  EXPECT_TRUE(Contains(stop.err, "Daemon stopped.")) << stop.err;
}

TEST_F(DaemonBinaryTest, TheDetachedDaemonGetsTheStartFlagsThatWereSet) {
  // The two zeros fare differently: --agent-timeout 0 reaches the daemon as 0s, while
  // --poll-interval 0 is not passed on at all.
  Ran r = run({"daemon", "start", "--agent-timeout", "0", "--poll-interval", "0", "--max-concurrent-tasks", "3",
               "--heartbeat-interval", "90s", "--app-url", "https://ignored.example"});
  // The notice comes before the start's own lines, so fromStart has to cut it away. The deprecated
  // flag is also missing from the daemon's arguments below.
  EXPECT_TRUE(HasPrefix(r.err, "Flag --app-url has been deprecated, the daemon does not use --app-url")) << r.err;
  pid_t pid = startedPID(fromStart(r));
  auto cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_TRUE(cmdline);
  // /proc/<pid>/cmdline ends every argument with a NUL. Without trimming the last one, Split would
  // add an empty argument. The separator is built with a length because the literal "\0" would
  // convert to an empty string.
  std::vector<std::string> argv = Split(TrimSuffix(*cmdline, std::string(1, '\0')), std::string(1, '\0'));
  // Drops argv[0], the program, which depends on where the build put it.
  argv.erase(argv.begin());
  // The order is the command's own and not the caller's, and durations are rewritten, so 90s
  // arrives as 1m30s.
  EXPECT_EQ(argv, (std::vector<std::string>{"daemon", "start", "--foreground", "--heartbeat-interval", "1m30s",
                                            "--agent-timeout", "0s", "--max-concurrent-tasks", "3", "--config",
                                            configPath}));
}

TEST_F(DaemonBinaryTest, ASignalStopsTheForegroundDaemonCleanly) {
  // Started directly instead of through run(), which returns only when the process has ended; this
  // test has to signal it while it runs.
  SubprocessSpec spec;
  spec.program = TAVIX_BINARY;
  spec.args = {"daemon", "start", "--foreground", "--config", configPath};
  spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=" + home.Join("bin") + ":/usr/bin:/bin",
                                      "SHELL=/bin/sh"};
  spec.stdoutMode = Stdio::Null();
  spec.stderrMode = Stdio::Null();
  auto child = Subprocess::Start(spec);
  ASSERT_TRUE(child) << child.error().Message();
  bool running = false;
  // At most 200 rounds with a 50 ms pause, so about 10 s of waiting plus the time the probes take.
  for (int i = 0; i < 200 && !running; ++i) {
    // "running", not just answering: past its preflight, in the main loop.
    Json h = daemon::probeDaemonHealth(port, std::chrono::seconds(1));
    // A failed probe may not give an object, so the type is checked before the status is read.
    running = daemon::daemonAlive(h) && h.is_object() && h.value("status", "") == "running";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running);
  // In the foreground the daemon is the started process itself, with no further detached child.
  EXPECT_EQ(daemon::readPIDFile(file("daemon.pid")), child->Pid());
  // The first signal starts the stop; a second one during it is absorbed.
  ASSERT_FALSE(child->Signal(SIGTERM));
  (void)child->Signal(SIGINT);
  auto st = child->Wait(Context::Background());
  ASSERT_TRUE(st);
  // A process killed by the signal would not count as success; the daemon has to finish its stop
  // and exit with 0.
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_FALSE(PathExists(file("daemon.pid")));
  EXPECT_TRUE(Contains(*ReadFile(file("daemon.log")), "daemon main loop returning"));
}

using PortSquatter = testsupport::HealthStandIn;

// A daemon that is still starting has no workspaces yet: status prints an empty list.
TEST_F(DaemonBinaryTest, AStartingDaemonsStatusListsNoWorkspaces) {
  ASSERT_FALSE(MkdirAll(dir, 0755));
  ASSERT_FALSE(WriteFileAtomic(file("daemon.id"), "d-starting", 0600));
  // The null workspaces value is the point of the test: it must come out as an empty array. The
  // pid is the test's own, and no daemon.pid is written, so TearDown has nothing to kill.
  PortSquatter starting(port, {{"status", "starting"}, {"pid", ::getpid()}, {"daemon_id", "d-starting"},
                               {"agents", Json::array()}, {"workspaces", nullptr}});
  Ran json = run({"daemon", "status", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto h = ParseJSON(json.out);
  ASSERT_TRUE(h) << json.out;
  EXPECT_EQ((*h)["status"], "starting");
  EXPECT_EQ((*h)["workspaces"], Json::array()) << json.out;
}

TEST_F(DaemonBinaryTest, ADaemonOfAnotherInstanceOnOurPortIsLeftAlone) {
  auto sleeper = Subprocess::Start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper);
  ASSERT_FALSE(MkdirAll(dir, 0755));
  ASSERT_FALSE(daemon::writePIDFile(file("daemon.pid"), sleeper->Pid()));
  PortSquatter other(port, {{"status", "running"}, {"pid", sleeper->Pid()}, {"daemon_id", "someone-else"}}, 200);

  Ran stop = run({"daemon", "stop"});
  // For this instance nothing is running, so the stop succeeds while saying who answers on the
  // port.
  EXPECT_EQ(stop.code, 0);
  EXPECT_TRUE(Contains(stop.err, "is answered by another daemon instance (daemon id someone-else)")) << stop.err;
  EXPECT_TRUE(Contains(stop.err, "Daemon is not running.\n")) << stop.err;
  EXPECT_EQ(run({"daemon", "status"}).out, "Daemon: stopped\n");

  Ran start = run({"daemon", "start"});
  EXPECT_EQ(start.code, 1);
  EXPECT_TRUE(Contains(start.err, "cannot start the daemon of config " + configPath + ": its health port " +
                                      std::to_string(port) + " is held by another daemon instance (daemon id "
                                      "someone-else, pid " + std::to_string(sleeper->Pid()) + ")"))
      << start.err;
  // Not even a polite shutdown request may reach another instance's daemon.
  EXPECT_EQ(other.Shutdowns(), 0);
  EXPECT_FALSE(testsupport::ProcessEnded(sleeper->Pid()));
}

// Here the id does match, so stop goes ahead, and the later guards have to hold: what the process
// runs, and then whether daemon.pid names it.
TEST_F(DaemonBinaryTest, AProcessThatIsNotOurDaemonIsNeverKilled) {
  auto sleeper = Subprocess::Start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper);
  ASSERT_FALSE(MkdirAll(dir, 0755));
  ASSERT_FALSE(WriteFileAtomic(file("daemon.id"), "d-ours\n", 0600));
  ASSERT_FALSE(daemon::writePIDFile(file("daemon.pid"), sleeper->Pid()));
  PortSquatter squatter(port, {{"status", "running"}, {"pid", sleeper->Pid()}, {"daemon_id", "d-ours"}}, 500);

  Ran stop = run({"daemon", "stop"});
  // The shutdown request gets a 500, which leaves killing by pid. The process is sleep, so stop
  // refuses and exits with 1.
  EXPECT_EQ(stop.code, 1);
  EXPECT_TRUE(Contains(stop.err, "Graceful shutdown request failed: unexpected status 500")) << stop.err;
  EXPECT_TRUE(Contains(stop.err, "not this tavix executable; refusing to kill it")) << stop.err;
  // One request was sent, which shows the stop got past the id check that ended the previous
  // test's stop.
  EXPECT_EQ(squatter.Shutdowns(), 1);
  EXPECT_FALSE(testsupport::ProcessEnded(sleeper->Pid()));

  // Nor one that daemon.pid does not name.
  ASSERT_FALSE(daemon::writePIDFile(file("daemon.pid"), sleeper->Pid() + 100000));
  stop = run({"daemon", "stop"});
  // The file now holds a pid 100000 higher than the one the port reports, and that disagreement
  // alone rules out a kill.
  EXPECT_TRUE(Contains(stop.err, "is not the one recorded in " + file("daemon.pid"))) << stop.err;
  EXPECT_FALSE(testsupport::ProcessEnded(sleeper->Pid()));
}

}  // namespace
}  // namespace tavix
