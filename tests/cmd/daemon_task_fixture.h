// The built executable's daemon in a temporary HOME against the fake daemon API, a
// workspace with one repository (a bare git repository of the test), and the
// replaying stand-in of the Claude program first on PATH: what the tests of claimed
// tasks run by the real program share.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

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
#include "test_paths.h"

namespace tavix::cmd::testing {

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

// How long a test waits for one step of the daemon's work; each ends much earlier. A
// bound for a hang, not a speed: on a loaded machine one git worktree alone took 7 s.
constexpr Duration kStep = 30s;

inline std::string initLine(const std::string& session) {
  return R"({"type":"system","subtype":"init","session_id":")" + session + R"(","model":"m1"})";
}
inline std::string textLine(const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":")" +
         text + R"("}]}})";
}
inline std::string successLine(const std::string& session, const std::string& text) {
  return R"({"type":"result","subtype":"success","session_id":")" + session + R"(","result":")" + text +
         R"(","is_error":false,"modelUsage":{"m1":{"inputTokens":12,"outputTokens":3}}})";
}

using Ran = RunResult;

// A daemon killed outright cannot remove its task's private temporary directory, which
// is made under /tmp whatever TMPDIR says: the test that killed it takes it away.
inline std::function<void()> removeTaskTempDir(const std::string& dir) {
  return [dir] {
    if (!HasPrefix(PathBase(dir), "tavix-task-")) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
}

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
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }

  // The workspace's one runtime, "rt-1", runs `provider`.
  void offerRuntimeOf(const std::string& provider) {
    api.Script(kRegister, Reply::JSON(200, {{"runtimes", Json::array({Json{{"id", "rt-1"},
                                                                            {"name", provider},
                                                                            {"provider", provider},
                                                                            {"status", "online"}}})},
                                            {"repos", Json::array({Json{{"url", remote}}})},
                                            {"repos_version", "v1"}}));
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

  void startForeground(const std::vector<std::string>& loops = kQuickLoops) {
    SubprocessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = {"daemon", "start", "--foreground"};
    spec.args.insert(spec.args.end(), loops.begin(), loops.end());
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
  std::vector<std::string> extraEnv;  // NAME=value for the daemon's environment
};

}  // namespace tavix::cmd::testing
