// `tavix preview` through the built executable against a real detached daemon in a
// temporary HOME, as a user or an agent types it, and its refusals before any daemon
// is asked.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/control/control_server.h"
#include "daemon/state/agent_groups.h"
#include "daemon/state/daemon_state.h"
#include "net/http_client.h"
#include "cmd/as_nobody.h"
#include "cmd/built_binary.h"
#include "cmd/daemon_instance.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/other_user.h"
#include "support/processes.h"
#include "support/replay_agent.h"
#include "support/silent_listener.h"
#include "support/temp_home.h"

namespace tavix {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;
using Ran = cmd::testing::RunResult;
using namespace std::chrono_literals;

class PreviewCommandTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  FakeServer server;
  std::string configPath;
  std::int64_t port = 0;

  void SetUp() override {
    testsupport::InstallFakeAgent(home.Join("bin"), "claude");
    const testsupport::DaemonInstancePath instance = testsupport::ChooseFreeDaemonInstance(home.Path());
    configPath = instance.configPath;
    port = instance.port;
    ASSERT_NE(port, 0);
    ASSERT_FALSE(MkdirAll(PathDir(configPath), 0700));
    ASSERT_FALSE(WriteFileAtomic(
        configPath, Json{{"token", "tavix_pat_test"}, {"server_url", server.URL()}}.dump(),
        0600));
    server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}}));
    server.On("POST", "/api/tokens/current/renew", Reply::JSON(200, {{"expires_at", ""}, {"renewed", false}}));
    server.On("GET", "/api/workspaces", Reply::JSON(200, Json::array()));
  }

  void TearDown() override {
    if (auto pid = daemon::readPIDFile(JoinPath(PathDir(configPath), "daemon.pid"))) {
      Json h = daemon::probeDaemonHealth(port, std::chrono::seconds(1));
      if (daemon::healthPID(h) == *pid) ::kill(*pid, SIGKILL);
    }
  }

  Ran run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    // Before the subcommand: everything after "--" is the preview's command.
    args.insert(args.begin(), {"--config", configPath});
    ProcessSpec spec;
    spec.args = std::move(args);
    std::vector<std::string> env = {"HOME=" + home.Path(), "PATH=" + home.Join("bin") + ":/usr/bin:/bin",
                                    "SHELL=/bin/sh", "TMPDIR=" + home.Path()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    spec.env = env;
    spec.timeout = std::chrono::seconds(60);
    return cmd::testing::runBuiltTavix(std::move(spec));
  }

  std::string secret() const { return daemon::ReadControlSecret(PathDir(configPath)); }

  // A request of the daemon's own user to its control server.
  net::HttpRequest local(const std::string& path) const {
    net::HttpRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.Set("Host", "127.0.0.1:" + std::to_string(port));
    return req;
  }

  Json runJSON(std::vector<std::string> args) {
    Ran r = run(args);
    EXPECT_EQ(r.code, 0) << args[1] << ": " << r.err;
    auto v = ParseJSON(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : Json();
  }
};

bool alive(std::int64_t pid) { return pid > 0 && daemon::processStartTicks(static_cast<pid_t>(pid)).has_value(); }

TEST_F(PreviewCommandTest, RefusalsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"preview", "start", "--cwd", home.Path()}, {}, "preview command is required after --"},
      {{"preview", "start", "--cwd", "  ", "--", "true"}, {}, "--cwd is required"},
      {{"preview", "list"}, {},
       "daemon is not running on 127.0.0.1:" + std::to_string(port) + "; run 'tavix daemon start' first"},
      {{"preview", "status", "abc"}, {"TAVIX_DAEMON_PORT=0"}, "invalid TAVIX_DAEMON_PORT \"0\""},
      {{"preview", "gc"}, {"TAVIX_DAEMON_PORT=-1"}, "invalid TAVIX_DAEMON_PORT \"-1\""},
      {{"preview", "logs", "abc"}, {"TAVIX_DAEMON_PORT= abc "}, "invalid TAVIX_DAEMON_PORT \"abc\""},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err + "\n") << c.args[1];
  }
  // With the port given, a daemon that is down is a connection failure.
  Ran down = run({"preview", "list"}, {"TAVIX_DAEMON_PORT=" + std::to_string(port)});
  EXPECT_NE(down.code, 0) << down.err;
  EXPECT_TRUE(HasPrefix(down.err, "connect to daemon: ")) << down.err;
}

TEST_F(PreviewCommandTest, StartReuseListLogsRestartStopAgainstARunningDaemon) {
  Ran started = run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.err;

  const std::vector<std::string> start = {"preview", "start", "--workspace-id", "ws1", "--cwd", home.Path(), "--issue", "is1",
                                          "--",      "sh",    "-c",    "echo hello from preview; exec sleep 1000"};
  Json first = runJSON(start);
  EXPECT_EQ(first["status"], "started");
  const std::string id = first["preview"]["id"];
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(first["preview"]["workspace_id"], "ws1");
  EXPECT_EQ(first["preview"]["status"], "running");
  EXPECT_EQ(first["preview"]["last_health_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(first["preview"].contains("key"));  // the command line prints only what it knows
  const std::int64_t pid = first["preview"]["pid"];
  EXPECT_TRUE(alive(pid));

  std::vector<std::string> again = start;
  again.insert(again.begin() + 2, {"--output", "table"});
  Ran reused = run(again);
  ASSERT_EQ(reused.code, 0) << reused.err;
  EXPECT_TRUE(HasPrefix(reused.out, "RESULT  ID            STATUS   URL  PID")) << reused.out;
  EXPECT_TRUE(Contains(reused.out, "\nreused  " + id.substr(0, 12) + "  running  -    " + std::to_string(pid) +
                                       "  private\n"))
      << reused.out;

  Ran table = run({"preview", "list"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(HasPrefix(table.out, "ID            STATUS   URL  PID")) << table.out;
  // The id's first 12 characters, the log's whole path.
  EXPECT_TRUE(Contains(table.out, "\n" + id.substr(0, 12) + "  running  -    " + std::to_string(pid)))
      << table.out;
  EXPECT_TRUE(Contains(table.out, "  is1    " + first["preview"]["log_path"].get<std::string>() + "\n"))
      << table.out;
  Json listed = runJSON({"preview", "list", "--output", "json"});
  ASSERT_EQ(listed["previews"].size(), 1u);
  EXPECT_EQ(listed["previews"][0]["id"], id);
  EXPECT_EQ(runJSON({"preview", "status", id})["status"], "running");

  Ran logs = run({"preview", "logs", id, "-n", "5"});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_EQ(logs.out, "hello from preview\n");

  Json restarted = runJSON({"preview", "restart", id});
  EXPECT_EQ(restarted["status"], "restarted");
  const std::int64_t second = restarted["preview"]["pid"];
  EXPECT_FALSE(alive(pid));

  Json stopped = runJSON({"preview", "stop", id});
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["pid"], 0);
  EXPECT_FALSE(alive(second));

  Ran gc = run({"preview", "gc", "--output", "table"});
  EXPECT_EQ(gc.out, "Preview GC completed.\n");
  EXPECT_EQ(runJSON({"preview", "gc"}), Json({{"status", "ok"}}));

  Ran unknown = run({"preview", "stop", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "preview daemon request failed: preview nope not found\n");

  // A preview still running when the daemon stops goes with it.
  Json last = runJSON({"preview", "start", "--workspace-id", "ws1", "--cwd", home.Path(), "--", "sleep", "1000"});
  const std::int64_t lastPID = last["preview"]["pid"];
  EXPECT_TRUE(alive(lastPID));
  Ran stop = run({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(testsupport::ProcessEnded(static_cast<pid_t>(lastPID)));
}

// Three previews whose health URL takes every probe and never answers, watched by
// event streams: whenever a probe waits for its answer, the owner's stop, list,
// status and start still go through at once, before that probe ends. The ordering is
// checked on the daemon's routes themselves: a command's own start-up, slow under a
// sanitizer or a loaded machine, would otherwise outlast the probe's time limit.
TEST_F(PreviewCommandTest, AHealthURLThatNeverAnswersHoldsNoOtherPreviewRoute) {
  Ran started = run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  testsupport::SilentListener silent;
  std::vector<std::string> ids;
  for (const char* seconds : {"1001", "1002", "1003"}) {
    Json p = runJSON({"preview", "start", "--workspace-id", "ws1", "--cwd", home.Path(), "--health-url", silent.URL(),
                      "--", "sleep", seconds});
    ASSERT_EQ(p["status"], "started");
    ids.push_back(p["preview"]["id"]);
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> streams;
  for (int i = 0; i < 8; ++i) {
    streams.emplace_back([this, ctx = ctx] {
      net::HttpRequest req = local("/preview/stream?interval_ms=500");
      req.body_sink = [](std::string_view) { return Error(); };
      (void)net::HttpClient(std::chrono::hours(1)).Do(ctx, req);
    });
  }
  // Each preview's first probe has ended: its result is known from now on.
  ASSERT_TRUE(silent.WaitClosed(3));

  const std::string key = secret();
  ASSERT_FALSE(key.empty());
  struct Call {
    std::string method, path;
    Json body;
  };
  const Call calls[] = {
      {"POST", "/preview/stop", {{"id", ids[0]}}},
      {"GET", "/preview/list", nullptr},
      {"GET", "/preview/status?id=" + ids[1], nullptr},
      {"POST", "/preview/start",
       {{"workspace_id", "ws1"}, {"cwd", home.Path()}, {"command", Json::array({"sleep", "1004"})}}},
  };
  for (const Call& call : calls) {
    // A probe that waits for its answer now.
    const std::size_t next = silent.Accepted();
    ASSERT_TRUE(silent.WaitAccepted(next + 1));
    net::HttpRequest req = local(call.path);
    req.method = call.method;
    req.headers.Set("Authorization", "Bearer " + key);
    if (!call.body.is_null()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = call.body.dump();
    }
    auto answer = net::HttpClient(std::chrono::seconds(60)).Do(Context::Background(), req);
    ASSERT_TRUE(answer) << call.path << ": " << answer.error().Message();
    EXPECT_EQ(answer->status, 200) << call.path << ": " << answer->body;
    EXPECT_TRUE(silent.Open(next)) << call.path << " waited for a health probe";
  }
  // And the commands a user types go through while the probes wait.
  Ran status = run({"preview", "status", ids[2]});
  EXPECT_EQ(status.code, 0) << status.err;
  Json listed = runJSON({"preview", "list", "--output", "json"});
  EXPECT_EQ(listed["previews"].size(), 4u);
  cancel();
  for (std::thread& t : streams) t.join();
}

// A tail of any size answers at most a megabyte, read from the end; a preview that
// writes far more than its log may hold keeps at most two logs of 8 MiB each.
TEST_F(PreviewCommandTest, LogTailsAndLogFilesHaveBounds) {
  Ran started = run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  Json p = runJSON({"preview", "start", "--workspace-id", "ws1", "--cwd", home.Path(), "--", "sh", "-c",
                    "head -c 20000000 /dev/zero | tr '\\000' x; echo; echo the end; exec sleep 1000"});
  const std::string id = p["preview"]["id"];
  const std::string logPath = p["preview"]["log_path"];

  // The preview's last words reach the log after everything before them.
  Ran tail;
  for (int i = 0; i < 600 && !HasSuffix(tail.out, "\nthe end\n"); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    tail = run({"preview", "logs", id, "-n", "999999999999"});
    ASSERT_EQ(tail.code, 0) << tail.err;
  }
  EXPECT_TRUE(HasSuffix(tail.out, "\nthe end\n"));
  EXPECT_LE(tail.out.size(), std::size_t{1} << 20);
  EXPECT_GE(tail.out.size(), std::size_t{900000});
  EXPECT_EQ(tail.out.find_first_not_of("x"), tail.out.size() - std::string("\nthe end\n").size());

  struct stat current {}, previous {};
  ASSERT_EQ(::stat(logPath.c_str(), &current), 0);
  ASSERT_EQ(::stat((logPath + ".1").c_str(), &previous), 0);
  EXPECT_LE(current.st_size, 8 << 20);
  EXPECT_LE(previous.st_size, 8 << 20);
  EXPECT_EQ(runJSON({"preview", "stop", id})["status"], "stopped");
}

// Another user of the machine reads no preview and no trace, and keeps no preview
// alive with its status queries, whether its client comes from 127.0.0.1 or from this
// machine's LAN address; with the control secret it could, and the owner (the web app
// in the owner's browser sends no secret) reads them as before, from either.
TEST_F(PreviewCommandTest, AnotherUserReadsNoPreviewOrTraceWithoutTheSecret) {
  const std::vector<std::string> nobody = cmd::testing::asNobody();
  if (nobody.empty()) GTEST_SKIP() << "needs root and setpriv or runuser to act as another user";
  Ran started = run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  Json p = runJSON({"preview", "start", "--workspace-id", "ws1", "--cwd", home.Path(), "--", "sh", "-c",
                    "echo private words; exec sleep 1000"});
  const std::string id = p["preview"]["id"];
  const std::string accessed = runJSON({"preview", "list", "--output", "json"})["previews"][0]["last_accessed_at"];

  const auto get = [&](const std::vector<std::string>& as, const std::string& path, const std::string& key,
                       const std::string& from = "") {
    std::vector<std::string> argv = as;
    argv.push_back(testsupport::FakeAgentBinary("loopback-get"));
    if (!from.empty()) argv.insert(argv.end(), {"--from", from});
    argv.insert(argv.end(), {std::to_string(port), path});
    if (!key.empty()) argv.push_back(key);
    ProcessSpec spec;
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.timeout = std::chrono::seconds(60);
    auto r = RunProcess(Context::Background(), spec);
    return r ? r->out : std::string("no answer");
  };
  const std::vector<std::string> paths = {
      "/preview/list", "/preview/status?id=" + id, "/preview/logs?id=" + id, "/preview/stream",
      "/traces/tasks/t1", "/traces/tasks/t1/stream",
  };
  std::vector<std::string> sources = {""};
  if (std::string lan = testsupport::LocalNonLoopbackIPv4(); !lan.empty()) sources.push_back(lan);
  for (const std::string& from : sources) {
    for (const std::string& path : paths) {
      const std::string answer = get(nobody, path, "", from);
      EXPECT_TRUE(HasPrefix(answer, "403\n")) << from << " " << path << ": " << answer;
      EXPECT_FALSE(Contains(answer, "private words")) << from << " " << path;
    }
  }
  EXPECT_EQ(runJSON({"preview", "list", "--output", "json"})["previews"][0]["last_accessed_at"], accessed);

  const std::string key = secret();
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(HasPrefix(get(nobody, "/preview/logs?id=" + id, key), "200\n"));
  for (const std::string& from : sources) {
    for (const char* path : {"/preview/list", "/traces/tasks/t1"}) {
      EXPECT_TRUE(HasPrefix(get({}, path, "", from), "200\n")) << from << " " << path;
    }
  }
}

// A preview's child that left for a session of its own goes with the preview's stop,
// and with the daemon's.
TEST_F(PreviewCommandTest, AChildInASessionOfItsOwnEndsWithThePreview) {
  Ran started = run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  const auto escapee = [&](const std::string& name) -> pid_t {
    const std::string pidFile = home.Join(name + ".pid");
    Json p = runJSON({"preview", "start", "--workspace-id", "ws1", "--cwd", home.Path(), "--", "sh", "-c",
                      "setsid sleep 1000 & echo $! > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                          "; exec sleep 999"});
    EXPECT_EQ(p["status"], "started");
    for (int i = 0; i < 400 && !PathExists(pidFile); ++i) std::this_thread::sleep_for(25ms);
    auto text = ReadFile(pidFile);
    if (!text) return 0;
    const pid_t pid = static_cast<pid_t>(std::stol(TrimSpace(*text)));
    // Wait for it to be in its own session (setsid has run).
    for (int i = 0; i < 400 && ::getsid(pid) != pid; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(::getpgid(pid), static_cast<pid_t>(p["preview"]["pid"].get<std::int64_t>()));
    return pid;
  };

  const pid_t first = escapee("first");
  ASSERT_GT(first, 0);
  Json listed = runJSON({"preview", "list", "--output", "json"});
  ASSERT_EQ(listed["previews"].size(), 1u);
  EXPECT_EQ(runJSON({"preview", "stop", listed["previews"][0]["id"]})["status"], "stopped");
  EXPECT_TRUE(testsupport::ProcessEnded(first));

  const pid_t second = escapee("second");
  ASSERT_GT(second, 0);
  Ran stop = run({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(testsupport::ProcessEnded(second));
  if (!testsupport::ProcessEnded(second)) ::kill(second, SIGKILL);
  if (!testsupport::ProcessEnded(first)) ::kill(first, SIGKILL);
}

}  // namespace
}  // namespace tavix
