// Claimed tasks run by the built executable's daemon, as a user's machine runs them:
// the daemon in a temporary HOME against the fake daemon API, a workspace with one
// repository (a bare git repository of the test), and the replaying stand-in of the
// Claude program first on PATH, which checks the repository out through the daemon.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "cmd/daemon_task_fixture.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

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

// The agent of a task names another workspace for its checkout: the daemon answers for
// the task's own workspace only, and nothing is checked out.
TEST_F(DaemonTaskBinaryTest, ACheckoutNamingAnotherWorkspaceIsRefused) {
  claude.Script("@read\n" + initLine("sess-1") + "\n" + "@run env TAVIX_WORKSPACE_ID=ws-2 " +
                std::string(TAVIX_BINARY) + " repo checkout " + remote + "\n" +
                successLine("sess-1", "tried") + "\n" + "@eof\n");
  api.QueueTasks({taskFor("t-one")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  const std::string out = claude.Record("run.out");
  EXPECT_NE(claude.Record("run.status"), "exit 0\n") << out;
  EXPECT_TRUE(Contains(out, "workspace \"ws-2\" is not the workspace of task \"t-one\"; checkout refused")) << out;
  const std::string workDir = onlyCall(kComplete, "t-one").Body().value("work_dir", "");
  ASSERT_FALSE(workDir.empty());
  EXPECT_FALSE(PathExists(JoinPath(workDir, "app")));
}

// A daemon killed outright can end nothing: its agent keeps running for a task that
// nobody reports. The next start of the instance ends it before it claims anything.
TEST_F(DaemonTaskBinaryTest, AnAgentLeftByAKilledDaemonEndsAtTheNextStart) {
  const pid_t first = backgroundDaemonRunning("t-left");
  ASSERT_GT(first, 0);  // kill(0) would hit this test's own process group
  const pid_t agent = agentPIDs.back();
  ASSERT_GT(agent, 0);
  ScopeExit dropTempDir(removeTaskTempDir(claude.EnvValue("TMPDIR")));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testsupport::ProcessEnded(first));
  // The agent waits for nothing on its input: it outlives the daemon that ran it.
  ASSERT_FALSE(testsupport::LiveGroupMembers(agent).empty());

  claude.ClearRecords();
  Ran second = startBackground();
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(testsupport::ProcessEnded(agent));
  EXPECT_TRUE(testsupport::LiveGroupMembers(agent).empty());
  EXPECT_TRUE(Contains(daemonLog(), "ended an agent process group left by an earlier daemon")) << daemonLog();

  Ran stop = run({"daemon", "stop"});
  EXPECT_TRUE(Contains(stop.err, "Daemon stopped.")) << stop.err;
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
  // The task in progress shows in the status, and the stop says it cancelled it.
  Ran status = run({"daemon", "status"});
  const auto tasks = status.out.find("\nTasks:");
  ASSERT_NE(tasks, std::string::npos) << status.out;
  EXPECT_EQ(TrimSpace(status.out.substr(tasks + 7, status.out.find('\n', tasks + 1) - tasks - 7)), "1 running")
      << status.out;

  Ran stop = run({"daemon", "stop"});
  EXPECT_EQ(stop.err,
            "Stopping daemon (pid " + std::to_string(pid) + ")...\nDaemon stopped.\nCancelled 1 running task.\n");
  // By the time it says so, the outcome is on the server and the daemon is gone.
  onlyCall(kCancel, "t-quick");
  EXPECT_FALSE(api.Calls(kDeregister).empty());
  EXPECT_TRUE(testsupport::ProcessEnded(pid));
  EXPECT_FALSE(PathExists(file("daemon.pid")));
}

// A restart stops the daemon as `daemon stop` does, and says so of the task it cancelled.
TEST_F(DaemonTaskBinaryTest, DaemonRestartDuringATaskSaysItCancelledIt) {
  api.Server().On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}}));
  const pid_t pid = backgroundDaemonRunning("t-restart");
  ASSERT_GT(pid, 0);
  Ran restart = run({"daemon", "restart"});
  ASSERT_EQ(restart.code, 0) << restart.err;
  EXPECT_TRUE(HasPrefix(restart.err, "Stopping daemon (pid " + std::to_string(pid) + ")...\nCancelled 1 running task.\n"))
      << restart.err;
  onlyCall(kCancel, "t-restart");
  EXPECT_TRUE(testsupport::ProcessEnded(pid));
  Ran stop = run({"daemon", "stop"});
  EXPECT_TRUE(Contains(stop.err, "Daemon stopped.")) << stop.err;
}

TEST_F(DaemonTaskBinaryTest, DaemonStopDoesNotCallADaemonStillReportingItsTaskStopped) {
  // The server holds the cancellation until the test lets it through: the daemon
  // outlives the stop command's wait, still reporting, until its own bound on that
  // report runs out.
  std::promise<void> letThrough;
  std::shared_future<void> through = letThrough.get_future().share();
  bool released = false;
  const auto release = [&] {
    if (!std::exchange(released, true)) letThrough.set_value();
  };
  ScopeExit releaseOnExit(release);
  api.Respond(kCancel, [through](const testsupport::DaemonCall&) {
    through.wait_for(std::chrono::minutes(5));
    return Reply::JSON(200, Json::object());
  });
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
  const bool startedEarly = early.code == 0;
  if (startedEarly) {
    // Only where the machine was so slow that the first daemon's bound on its last
    // report ran out before this start looked: then it had gone, deregistered, first.
    EXPECT_TRUE(testsupport::ProcessEnded(pid));
    std::vector<std::string> order;
    for (const testsupport::DaemonCall& call : api.Calls()) {
      if (call.route == kRegister || call.route == kDeregister) order.push_back(call.route);
    }
    const std::vector<std::string> want = {std::string(kRegister), std::string(kDeregister), std::string(kRegister)};
    EXPECT_EQ(order, want);
  } else {
    EXPECT_EQ(early.code, 1);
    EXPECT_TRUE(Contains(early.err, "daemon is still stopping (pid " + std::to_string(pid) +
                                         "); start it again once it has stopped"))
        << early.err;
    EXPECT_EQ(api.Calls(kRegister).size(), 1u);
  }

  // The daemon ends on its own once the server took the outcome; then a start runs.
  release();
  ASSERT_TRUE(waitFor(kDeregister));
  EXPECT_TRUE(testsupport::ProcessEnded(pid));
  onlyCall(kCancel, "t-slow");
  if (!startedEarly) {
    Ran later = startBackground();
    EXPECT_EQ(later.code, 0) << later.err;
  }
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
  ScopeExit dropTempDir(removeTaskTempDir(claude.EnvValue("TMPDIR")));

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

// Where the daemon's feature flags come from, as a user sets them: the "FF_" variable,
// the rules file named by TAVIX_FEATURE_FLAGS_FILE and the server's heartbeat
// acknowledgement. The one flag there is chooses the instruction file's variant.
TEST_F(DaemonTaskBinaryTest, TheFeatureFlagsChooseTheSlimBrief) {
  const std::string rules = home.Join("flags.yaml");
  ASSERT_FALSE(WriteFileAtomic(rules, "runtime_brief_slim:\n  default: true\n", 0644));
  const Json serverOn = {{"runtime_id", "rt-1"},
                         {"status", "online"},
                         {"feature_flags", {{"version", 3}, {"flags", {{"runtime_brief_slim", "on"}}}}}};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool serverSaysOn;
    bool slim;
  };
  const Case cases[] = {
      {"nothing set", {}, false, false},
      {"the variable", {"FF_RUNTIME_BRIEF_SLIM=1"}, false, true},
      {"the rules file", {"TAVIX_FEATURE_FLAGS_FILE=" + rules}, false, true},
      {"the server's snapshot", {}, true, true},
      // The environment overrides the server.
      {"the variable against the server", {"FF_RUNTIME_BRIEF_SLIM=0"}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "t-flag-" + std::to_string(++n);
    extraEnv = c.env;
    api.Script("POST /api/daemon/heartbeat",
               c.serverSaysOn ? Reply::JSON(200, serverOn) : Reply::JSON(200, {{"runtime_id", "rt-1"}, {"status", "online"}}));
    claude.ClearRecords();
    claude.Script("@read\n" + initLine("sess-f") + "\n" + successLine("sess-f", "Done") + "\n@eof\n");
    const std::size_t completed = api.Calls(kComplete).size();
    api.QueueTasks({taskFor(task)});
    startForeground();
    ASSERT_TRUE(waitFor(kComplete, completed + 1));
    agentPID();
    const std::string workDir = onlyCall(kComplete, task).Body().value("work_dir", "");
    ASSERT_FALSE(workDir.empty());
    const std::string brief = ReadFile(JoinPath(workDir, "CLAUDE.md")).value_or("");
    ASSERT_FALSE(brief.empty());
    EXPECT_EQ(Contains(brief, "There is no background-completion wakeup here."), c.slim) << brief.substr(0, 600);
    EXPECT_EQ(Contains(brief, "that wakeup does not exist here"), !c.slim);
    std::optional<ExitStatus> st = stopForeground();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->String();
    foreground.reset();
  }
}

TEST_F(DaemonTaskBinaryTest, AFlagRulesFileThatCannotBeReadStopsTheStart) {
  const std::string broken = home.Join("broken.yaml");
  ASSERT_FALSE(WriteFileAtomic(broken, "runtime_brief_slim: [default, true\n", 0644));
  const std::string missing = home.Join("missing.yaml");
  struct Case {
    std::string file, error;
  } cases[] = {
      {broken, "featureflag: parse: "},
      {missing, "featureflag: read " + missing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    extraEnv = {"TAVIX_FEATURE_FLAGS_FILE=" + c.file};
    Ran r = run({"daemon", "start", "--foreground", "--poll-interval", "200ms"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
  }
  // No daemon came up: nothing was registered and no pid file is left.
  EXPECT_TRUE(api.Calls(kRegister).empty());
  EXPECT_FALSE(PathExists(file("daemon.pid")));
}

// A task whose model traffic is pinned to a gateway: Claude Code starts with the
// task's own settings file, which points it at the gateway and empties the user's
// credentials.
TEST_F(DaemonTaskBinaryTest, AGatewayPinnedTaskRunsClaudeWithItsManagedSettings) {
  claude.Script("@read\n" + initLine("sess-g") + "\n" + successLine("sess-g", "Through the gateway") + "\n@eof\n");
  Json task = taskFor("t-gateway");
  task["agent"]["custom_env"]["TAVIX_CLAUDE_GATEWAY_BASE_URL"] = " https://gateway.example/v1 ";
  task["agent"]["custom_env"]["TAVIX_CLAUDE_GATEWAY_KEY"] = "gw-key-1";
  api.QueueTasks({task});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();

  const std::vector<std::string> args = claude.Args();
  auto settings = std::find(args.begin(), args.end(), "--settings");
  ASSERT_NE(settings, args.end()) << ::testing::PrintToString(args);
  ASSERT_NE(settings + 1, args.end());
  const std::string path = settings[1];
  EXPECT_EQ(PathBase(path), "claude-settings.json");
  auto sources = std::find(args.begin(), args.end(), "--setting-sources");
  ASSERT_NE(sources, args.end()) << ::testing::PrintToString(args);
  EXPECT_EQ(sources[1], "project");

  auto text = ReadFile(path);
  ASSERT_TRUE(text) << path;
  EXPECT_EQ(*text, R"({
  "env": {
    "ANTHROPIC_API_KEY": "",
    "ANTHROPIC_AUTH_TOKEN": "gw-key-1",
    "ANTHROPIC_BASE_URL": "https://gateway.example/v1",
    "CLAUDE_CODE_OAUTH_TOKEN": "",
    "CLAUDE_CODE_USE_BEDROCK": "",
    "CLAUDE_CODE_USE_VERTEX": ""
  }
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A task without the pins runs Claude Code with the user's own settings.
  claude.ClearRecords();
  claude.Script("@read\n" + initLine("sess-p") + "\n" + successLine("sess-p", "Plain") + "\n@eof\n");
  api.QueueTasks({taskFor("t-plain")});
  ASSERT_TRUE(waitFor(kComplete, 2));
  agentPID();
  const std::vector<std::string> plain = claude.Args();
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "--settings"), plain.end()) << ::testing::PrintToString(plain);
  std::optional<ExitStatus> stopped = stopForeground();
  ASSERT_TRUE(stopped);
}


}  // namespace
}  // namespace tavix
