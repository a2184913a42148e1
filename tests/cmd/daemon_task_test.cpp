// Claimed tasks run by the built executable's daemon, as a user's machine runs them:
// the daemon in a temporary HOME against the fake daemon API, a workspace with one
// repository (a bare git repository of the test), and the replaying stand-in of the
// Claude program first on PATH, which checks the repository out through the daemon.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/state/daemon_state.h"
#include "daemon/local_routes_fixture.h"
#include "daemon/repocache/git_fixture.h"
#include "built_binary.h"
#include "daemon_instance.h"
#include "support/fake_daemon_api.h"
#include "support/processes.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testsupport::DaemonCall;
using testsupport::FakeDaemonAPI;
using testsupport::Reply;

constexpr std::string_view kClaim = "POST /api/daemon/tasks/claim";
constexpr std::string_view kRegister = "POST /api/daemon/register";
constexpr std::string_view kDeregister = "POST /api/daemon/deregister";
constexpr std::string_view kRecover = "POST /api/daemon/runtimes/{runtime}/recover-orphans";
constexpr std::string_view kStart = "POST /api/daemon/tasks/{task}/start";
constexpr std::string_view kMessages = "POST /api/daemon/tasks/{task}/messages";
constexpr std::string_view kUsage = "POST /api/daemon/tasks/{task}/usage";
constexpr std::string_view kComplete = "POST /api/daemon/tasks/{task}/complete";
constexpr std::string_view kFail = "POST /api/daemon/tasks/{task}/fail";
constexpr std::string_view kCancel = "POST /api/daemon/tasks/{task}/cancel";

// Claims soon after a task is queued, and a first heartbeat (whose acknowledgement
// opens the claims) within a second of the start.
const std::vector<std::string> kQuickLoops = {"--poll-interval", "200ms", "--heartbeat-interval", "1s"};

// How long a test waits for one step of the daemon's work; each ends much earlier.
constexpr Duration kStep = 10s;

std::string initLine(const std::string& session) {
  return R"({"type":"system","subtype":"init","session_id":")" + session + R"(","model":"m1"})";
}
std::string textLine(const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":")" +
         text + R"("}]}})";
}
std::string successLine(const std::string& session, const std::string& text) {
  return R"({"type":"result","subtype":"success","session_id":")" + session + R"(","result":")" + text +
         R"(","is_error":false,"modelUsage":{"m1":{"inputTokens":12,"outputTokens":3}}})";
}

using Ran = cmd::testing::RunResult;

class DaemonTaskBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testsupport::DaemonInstancePath instance = testsupport::ChooseFreeDaemonInstance(home.Path());
    configPath = instance.configPath;
    port = instance.port;
    ASSERT_NE(port, 0);
    dir = PathDir(configPath);
    ASSERT_FALSE(MkdirAll(dir, 0700));
    const Json config = {{"token", "tavix_pat_test"}, {"server_url", api.URL()}};
    ASSERT_FALSE(WriteFileAtomic(configPath, config.dump(), 0600));

    remote = daemon::testing::NewBareRemote(world, "app");
    api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"ws-1","name":"One"}])")));
    api.Script(kRegister, Reply::JSON(200, {{"runtimes", Json::parse(R"([{"id":"rt-1","name":"Claude",
                                             "provider":"claude","status":"online"}])")},
                                            {"repos", Json::array({Json{{"url", remote}}})},
                                            {"repos_version", "v1"}}));
    daemon::testing::ListWorkspaceRepos(api, "ws-1", {remote});

    // The daemon asks the program for its version before it offers it as a runtime:
    // that query replays a script of its own, so the task's records stay the task's.
    ASSERT_FALSE(WriteFileAtomic(home.Join("claude-version"), "2.1.0 (Claude Code)\n", 0644));
    ASSERT_FALSE(MkdirAll(home.Join("claude-version-record"), 0755));
  }

  void TearDown() override {
    if (foreground) {
      (void)foreground->Signal(SIGKILL);
      (void)foreground->Wait(Context::Background());
    }
    if (auto pid = daemon::readPIDFile(file("daemon.pid"))) {
      Json h = daemon::probeDaemonHealth(port, 1s);
      if (daemon::healthPID(h) == *pid) ::kill(*pid, SIGKILL);
    }
    // An agent runs in a process group of its own, which no daemon's end takes along.
    for (pid_t pid : agentPIDs) {
      std::vector<pid_t> left = testsupport::LiveGroupMembers(pid);
      if (left.empty()) continue;
      ADD_FAILURE() << "the agent's process group " << pid << " outlived the test; killing it";
      ::kill(-pid, SIGKILL);
    }
  }

  std::string file(std::string_view name) const { return JoinPath(dir, name); }
  std::string daemonLog() const { return ReadFile(file("daemon.log")).value_or("<no daemon.log>"); }

  std::vector<std::string> daemonEnv() const {
    std::vector<std::string> env = world.Env();  // git kept away from the developer's configuration
    for (const char* drop : {"HOME=", "PATH=", "TMPDIR="}) {
      std::erase_if(env, [drop](const std::string& e) { return HasPrefix(e, drop); });
    }
    env.insert(env.end(), {"HOME=" + home.Path(), "PATH=" + PathDir(claude.Path()) + ":/usr/bin:/bin",
                           "SHELL=/bin/sh", "TMPDIR=" + home.Path(), "TAVIX_LOCAL_NOTIFICATION_ENABLED=false",
                           // The agent's unattended mode refuses root outside a sandbox,
                           // and test machines may run as root.
                           "IS_SANDBOX=1",
                           "FAKE_AGENT_SCRIPT=" + home.Join("claude-version"),
                           "FAKE_AGENT_RECORD=" + home.Join("claude-version-record")});
    return env;
  }

  // A claim answer for an issue task of the workspace, run by the agent "Ada" with the
  // replaying program's variables.
  Json taskFor(const std::string& id) const {
    Json agentEnv = Json::object();
    for (const auto& [k, v] : claude.Env()) agentEnv[k] = v;
    return Json{{"id", id},
                {"runtime_id", "rt-1"},
                {"workspace_id", "ws-1"},
                {"issue_id", "issue-" + id},
                {"auth_token", "tvt_task-secret"},
                {"repos", Json::array({Json{{"url", remote}}})},
                {"agent", Json{{"id", "ag-1"}, {"name", "Ada"}, {"custom_env", agentEnv}}}};
  }

  void startForeground() {
    SubprocessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = {"daemon", "start", "--foreground"};
    spec.args.insert(spec.args.end(), kQuickLoops.begin(), kQuickLoops.end());
    spec.args.insert(spec.args.end(), {"--config", configPath});
    spec.env = daemonEnv();
    spec.stdoutMode = Stdio::Null();
    spec.stderrMode = Stdio::Null();
    auto child = Subprocess::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    foreground.emplace(std::move(*child));
  }

  // SIGTERM to the foreground daemon; its exit status once it ended within `bound`.
  std::optional<ExitStatus> stopForeground(Duration bound = 15s) {
    EXPECT_FALSE(foreground->Signal(SIGTERM));
    auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
    Result<ExitStatus> st = foreground->Wait(ctx);
    cancel();
    EXPECT_TRUE(st) << "the daemon did not stop within " << FormatDuration(bound) << "\n" << daemonLog();
    if (!st) return std::nullopt;
    return *st;
  }

  Ran startBackground() {
    std::vector<std::string> args = {"daemon", "start"};
    args.insert(args.end(), kQuickLoops.begin(), kQuickLoops.end());
    return run(std::move(args));
  }

  Ran run(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", configPath});
    ProcessSpec spec;
    spec.args = std::move(args);
    spec.env = daemonEnv();
    spec.timeout = 60s;
    return cmd::testing::runBuiltTavix(std::move(spec));
  }

  // A background daemon whose agent started on `task` and waits until it is killed;
  // the daemon's pid, 0 when it did not get there.
  pid_t backgroundDaemonRunning(const std::string& task) {
    claude.Script("@read\n" + initLine("sess-" + task) + "\n" + textLine("Working on it") + "\n@hang\n");
    api.QueueTasks({taskFor(task)});
    Ran started = startBackground();
    EXPECT_EQ(started.code, 0) << started.err;
    auto pid = daemon::readPIDFile(file("daemon.pid"));
    EXPECT_TRUE(pid);
    if (!pid || !waitFor(kMessages)) return 0;
    agentPID();
    return *pid;
  }

  // The pid of the agent run that is going on now, kept for the teardown's check.
  pid_t agentPID() {
    const std::string text = TrimSpace(claude.Record("pid"));
    EXPECT_FALSE(text.empty()) << "the agent recorded no pid";
    if (text.empty()) return 0;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    agentPIDs.push_back(pid);
    return pid;
  }

  bool waitFor(std::string_view route, std::size_t count = 1) {
    const bool ok = api.WaitForCalls(route, count, kStep);
    EXPECT_TRUE(ok) << route << " x" << count << " never arrived\n" << daemonLog();
    return ok;
  }

  DaemonCall onlyCall(std::string_view route, const std::string& task) {
    std::vector<DaemonCall> calls;
    for (DaemonCall& c : api.Calls(route)) {
      if (c.Param("task") == task) calls.push_back(std::move(c));
    }
    EXPECT_EQ(calls.size(), 1u) << route << " for " << task;
    return calls.empty() ? DaemonCall{} : calls[0];
  }

  testsupport::TempHome home;
  repocache::testing::GitWorld world;
  FakeDaemonAPI api;
  testsupport::ReplayAgent claude{home, "claude"};
  std::string configPath, dir, remote;
  std::int64_t port = 0;
  std::optional<Subprocess> foreground;
  std::vector<pid_t> agentPIDs;
};

TEST_F(DaemonTaskBinaryTest, AClaimedTaskChecksOutTheRepositoryAndCompletes) {
  claude.Script("@read\n" + initLine("sess-1") + "\n" +
                "@run " + std::string(TAVIX_BINARY) + " repo checkout " + remote + "\n" +
                textLine("Checked out the app") + "\n" + successLine("sess-1", "Checked out the app") + "\n" +
                "@eof\n");
  api.QueueTasks({taskFor("t-one")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();

  // The daemon registered the workspace's runtime, claimed for it and ran the agent.
  ASSERT_FALSE(api.Calls(kRegister).empty());
  EXPECT_EQ(api.Calls(kRegister)[0].Body().value("workspace_id", ""), "ws-1");
  EXPECT_EQ(api.Calls(kClaim).at(0).Body()["runtime_ids"], Json::array({"rt-1"}));
  onlyCall(kStart, "t-one");
  const DaemonCall done = onlyCall(kComplete, "t-one");
  EXPECT_EQ(done.Body().value("output", ""), "Checked out the app") << done.Body().dump();
  EXPECT_TRUE(api.Calls(kFail).empty());
  const std::string workDir = done.Body().value("work_dir", "");
  ASSERT_FALSE(workDir.empty()) << done.Body().dump();
  EXPECT_TRUE(HasPrefix(workDir, dir + "/workspaces/")) << workDir;

  // The brief in the work directory, the prompt on the agent's input, the task's
  // token and the daemon's way back in its environment.
  EXPECT_TRUE(PathExists(JoinPath(workDir, "CLAUDE.md")));
  const std::vector<std::string> args = claude.Args();
  auto format = std::find(args.begin(), args.end(), "--output-format");
  ASSERT_NE(format, args.end()) << ::testing::PrintToString(args);
  ASSERT_NE(format + 1, args.end());
  EXPECT_EQ(format[1], "stream-json");
  ASSERT_FALSE(claude.StdinLines().empty());
  EXPECT_TRUE(Contains(claude.StdinLines()[0], "issue-t-one")) << claude.StdinLines()[0];
  EXPECT_EQ(claude.EnvValue("TAVIX_TOKEN"), "tvt_task-secret");
  EXPECT_EQ(claude.EnvValue("TAVIX_TASK_ID"), "t-one");
  EXPECT_NE(claude.EnvValue("TAVIX_DAEMON_PORT"), "<unset>");

  // The agent's checkout: a worktree of the workspace repository in the work
  // directory, on the agent's own branch.
  EXPECT_EQ(claude.Record("run.status"), "exit 0\n") << claude.Record("run.out") << daemonLog();
  const std::string worktree = JoinPath(workDir, "app");
  const std::string out = claude.Record("run.out");
  EXPECT_TRUE(Contains(out, worktree + "\n")) << out;
  const std::string branch = world.MustGit({"rev-parse", "--abbrev-ref", "HEAD"}, worktree);
  EXPECT_TRUE(HasPrefix(branch, "agent/ada/")) << branch;
  EXPECT_TRUE(Contains(out, "Checked out " + remote + " → " + worktree + " (branch: " + branch + ")")) << out;
  EXPECT_TRUE(PathExists(JoinPath(worktree, "README.md")));

  // The transcript and the usage reached the server.
  EXPECT_FALSE(api.Calls(kMessages).empty());
  ASSERT_EQ(api.Calls(kUsage).size(), 1u);
  EXPECT_TRUE(Contains(api.Calls(kUsage)[0].Body().dump(), "\"m1\"")) << api.Calls(kUsage)[0].Body().dump();

  // What the run held went with it: its private temporary directory, and the
  // daemon's record of the running task, without which a late checkout is refused.
  const std::string tmp = claude.EnvValue("TMPDIR");
  ASSERT_NE(tmp, "<unset>");
  EXPECT_FALSE(PathExists(tmp)) << tmp;
  ProcessSpec late;
  late.program = TAVIX_BINARY;
  late.args = {"repo", "checkout", remote};
  late.env = claude.Environ();
  late.dir = workDir;
  late.timeout = 60s;
  auto refused = RunProcess(Context::Background(), late);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->exitCode, 0);
  EXPECT_TRUE(Contains(refused->err, "task \"t-one\" is not running on this daemon; checkout refused")) << refused->err;

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_FALSE(api.Calls(kDeregister).empty());
  EXPECT_FALSE(PathExists(file("daemon.pid")));
}

TEST_F(DaemonTaskBinaryTest, AFailingAgentFailsItsTaskAndTheDaemonRunsTheNext) {
  claude.Script("@read\n" R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
                R"("result":"model exploded"})" "\n@exit 1\n");
  api.QueueTasks({taskFor("t-bad")});
  startForeground();
  ASSERT_TRUE(waitFor(kFail));
  agentPID();
  const DaemonCall failed = onlyCall(kFail, "t-bad");
  EXPECT_TRUE(Contains(failed.Body().value("error", ""), "model exploded")) << failed.Body().dump();
  EXPECT_TRUE(api.Calls(kComplete).empty());

  // The slot came back: the same daemon claims and completes the next task.
  claude.ClearRecords();
  claude.Script("@read\n" + initLine("sess-2") + "\n" + successLine("sess-2", "Fine now") + "\n@eof\n");
  api.QueueTasks({taskFor("t-good")});
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  EXPECT_EQ(onlyCall(kComplete, "t-good").Body().value("output", ""), "Fine now");
  EXPECT_EQ(api.Calls(kFail).size(), 1u);

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

TEST_F(DaemonTaskBinaryTest, AStopDuringTheRunStillReportsTheOutcome) {
  struct Case {
    const char* name;
    const char* task;
    std::string beforeHang;
  };
  const Case cases[] = {
      {"an agent that ends on SIGTERM", "t-stop", ""},
      // Stopped by SIGKILL once the kill grace is over, still within the stop bound.
      {"an agent that ignores SIGTERM", "t-stubborn", "@ignore-term\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent starts a child in its group, which ignores SIGTERM, and then waits
    // until it is killed.
    claude.ClearRecords();
    claude.Script("@read\n" + initLine("sess-3") + "\n@spawn-sleeper\n" + textLine("Working on it") + "\n" +
                  c.beforeHang + "@hang\n");
    const std::size_t posted = api.Calls(kMessages).size();
    api.QueueTasks({taskFor(c.task)});
    startForeground();
    // The transcript's first post comes after the agent recorded its pids.
    ASSERT_TRUE(waitFor(kMessages, posted + 1));
    const pid_t agent = agentPID();
    ASSERT_GT(agent, 0);
    const pid_t sleeper = static_cast<pid_t>(std::stol(TrimSpace(claude.Record("sleeper.pid"))));

    std::optional<ExitStatus> st = stopForeground();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->String();
    foreground.reset();

    // The agent and everything in its group ended with the daemon.
    EXPECT_TRUE(testsupport::ProcessEnded(agent));
    EXPECT_TRUE(testsupport::ProcessEnded(sleeper));
    EXPECT_TRUE(testsupport::LiveGroupMembers(agent).empty());

    // The run was interrupted, not finished: the server heard it as cancelled before
    // the daemon went away.
    const DaemonCall cancelled = onlyCall(kCancel, c.task);
    EXPECT_FALSE(cancelled.Body().value("work_dir", "").empty()) << cancelled.Body().dump();
    EXPECT_TRUE(api.Calls(kComplete).empty());
    EXPECT_TRUE(api.Calls(kFail).empty());
  }
}

// `daemon stop` while a task runs: the daemon's health port closes as soon as the stop
// begins, but the daemon has stopped only once its process has ended, after the
// task's outcome went out.
TEST_F(DaemonTaskBinaryTest, DaemonStopDuringATaskSaysStoppedOnlyOnceTheDaemonHasEnded) {
  const pid_t pid = backgroundDaemonRunning("t-quick");
  ASSERT_GT(pid, 0);

  Ran stop = run({"daemon", "stop"});
  EXPECT_EQ(stop.err, "Stopping daemon (pid " + std::to_string(pid) + ")...\nDaemon stopped.\n");
  // By the time it says so, the outcome is on the server and the daemon is gone.
  onlyCall(kCancel, "t-quick");
  EXPECT_FALSE(api.Calls(kDeregister).empty());
  EXPECT_TRUE(testsupport::ProcessEnded(pid));
  EXPECT_FALSE(PathExists(file("daemon.pid")));
}

TEST_F(DaemonTaskBinaryTest, DaemonStopDoesNotCallADaemonStillReportingItsTaskStopped) {
  // The server is slow to take the cancellation: the daemon outlives the stop
  // command's wait, still reporting.
  api.Script(kCancel, Reply::JSON(200, Json::object()).WithDelay(7s));
  const pid_t pid = backgroundDaemonRunning("t-slow");
  ASSERT_GT(pid, 0);

  Ran stop = run({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_TRUE(Contains(stop.err, "Daemon is still stopping. It may be finishing a running task.\n")) << stop.err;
  EXPECT_FALSE(Contains(stop.err, "Daemon stopped.")) << stop.err;
  // The pid file still names the daemon that runs, and no second daemon of this
  // instance starts beside it: the first one's deregistration at its very end would
  // take the runtimes of the second offline.
  EXPECT_EQ(daemon::readPIDFile(file("daemon.pid")), pid);
  Ran early = startBackground();
  EXPECT_EQ(early.code, 1);
  EXPECT_TRUE(Contains(early.err, "daemon is still stopping (pid " + std::to_string(pid) +
                                       "); start it again once it has stopped"))
      << early.err;
  EXPECT_EQ(api.Calls(kRegister).size(), 1u);

  // The daemon ends on its own once the server took the outcome; then a start runs.
  ASSERT_TRUE(waitFor(kDeregister));
  EXPECT_TRUE(testsupport::ProcessEnded(pid));
  onlyCall(kCancel, "t-slow");
  Ran later = startBackground();
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(api.Calls(kRegister).size(), 2u);
  EXPECT_TRUE(Contains(run({"daemon", "stop"}).err, "Daemon stopped.\n"));
}

TEST_F(DaemonTaskBinaryTest, AfterASigkillMidTaskTheRestartRecoversAndRunsNewTasks) {
  // The agent waits for input that never comes while the daemon lives.
  claude.Script("@read\n" + initLine("sess-4") + "\n" + textLine("Waiting") + "\n@eof\n" +
                successLine("sess-4", "too late") + "\n");
  api.QueueTasks({taskFor("t-orphan")});
  Ran first = startBackground();
  ASSERT_EQ(first.code, 0) << first.err;
  auto firstPID = daemon::readPIDFile(file("daemon.pid"));
  ASSERT_TRUE(firstPID);
  ASSERT_GT(*firstPID, 0);  // kill(0) would hit this test's own process group
  ASSERT_TRUE(waitFor(kMessages));
  const pid_t agent = agentPID();
  ASSERT_GT(agent, 0);
  const std::string id = *ReadFile(file("daemon.id"));
  ASSERT_TRUE(waitFor(kRecover));

  ASSERT_EQ(::kill(*firstPID, SIGKILL), 0);
  ASSERT_TRUE(testsupport::ProcessEnded(*firstPID));
  // Its pipes went with the daemon: the agent reads the end of its input and ends.
  EXPECT_TRUE(testsupport::ProcessEnded(agent));
  EXPECT_TRUE(testsupport::LiveGroupMembers(agent).empty());

  const std::size_t registered = api.Calls(kRegister).size();
  claude.ClearRecords();
  claude.Script("@read\n" + initLine("sess-5") + "\n" + successLine("sess-5", "Back again") + "\n@eof\n");
  Ran second = startBackground();
  ASSERT_EQ(second.code, 0) << second.err;
  auto secondPID = daemon::readPIDFile(file("daemon.pid"));
  ASSERT_TRUE(secondPID);
  EXPECT_NE(*secondPID, *firstPID);
  EXPECT_EQ(*ReadFile(file("daemon.id")), id);
  EXPECT_EQ(*ReadFile(file("daemon.pid")), std::to_string(*secondPID));

  // The restarted daemon registers again and has the server recover what its runtime
  // held when the first one died.
  ASSERT_TRUE(waitFor(kRecover, 2));
  const std::vector<DaemonCall> all = api.Calls();
  std::size_t seenRegisters = 0;
  bool recoveredAfterRestart = false;
  for (const DaemonCall& c : all) {
    if (c.route == kRegister) ++seenRegisters;
    if (c.route == kRecover && seenRegisters > registered) recoveredAfterRestart = c.Param("runtime") == "rt-1";
  }
  EXPECT_TRUE(recoveredAfterRestart) << "no recover-orphans for rt-1 after the second registration";

  api.QueueTasks({taskFor("t-after")});
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  EXPECT_EQ(onlyCall(kComplete, "t-after").Body().value("output", ""), "Back again");
  EXPECT_TRUE(api.Calls(kFail).empty());

  Ran stop = run({"daemon", "stop"});
  EXPECT_TRUE(Contains(stop.err, "Daemon stopped.")) << stop.err;

  // No state file was left half written by the kill, and the stopped daemon wrote
  // none half either.
  std::set<std::string> parsed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    auto text = ReadFile(entry.path().string());
    ASSERT_TRUE(text) << entry.path();
    EXPECT_TRUE(ParseJSON(*text)) << entry.path() << ": " << *text;
    parsed.insert(entry.path().lexically_relative(dir).string());
  }
  for (const char* expected : {"config.json", "workspaces/.tavix/daemon_task_context.json",
                               "workspaces/ws-1/t-after/.gc_meta.json"}) {
    EXPECT_TRUE(parsed.count(expected)) << expected << " not among " << ::testing::PrintToString(parsed);
  }
}

}  // namespace
}  // namespace tavix
