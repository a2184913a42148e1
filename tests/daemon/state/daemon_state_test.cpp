// The state files of a daemon instance, the probe of its local endpoint and the
// diagnosis of a background start that failed.
#include "daemon/state/daemon_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/state/daemon_state_startup.h"
#include "daemon/state/start_overrides.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;
using testsupport::TempHome;

TEST(DaemonInstanceTest, HealthPortTable) {
  struct Case {
    const char* profile;
    const char* config;
    std::int64_t port;
  } cases[] = {
      {"", "", 19514},
      {"work", "", 19966},
      {"a", "", 19612},
      {"a", "   ", 19612},                       // a blank config path counts as absent
      {"work", "/x", 19515 + ('/' + 'x') % 1000},  // the config path wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(healthPortForInstance(c.profile, c.config), c.port) << c.profile << "|" << c.config;
  }
}

TEST(DaemonInstanceTest, StateFilesLiveNextToTheInstanceConfiguration) {
  TempHome home;
  EXPECT_EQ(daemonPIDPathForInstance(home.env, "", ""), home.Join(".tavix/daemon.pid"));
  EXPECT_EQ(daemonLogPathForInstance(home.env, "work", ""), home.Join(".tavix/profiles/work/daemon.log"));
  EXPECT_EQ(daemonStderrLogPathForInstance(home.env, "work", "/srv/t/cfg.json"), "/srv/t/daemon.err.log");
  EXPECT_EQ(daemonStartupErrorPathForInstance(home.env, "", "/srv/t/cfg.json"), "/srv/t/startup_error");
  // Without a home directory nothing resolves, and the names stand alone.
  EXPECT_EQ(daemonPIDPathForInstance(Env::FromList({}), "", ""), "daemon.pid");
}

TEST(DaemonInstanceTest, PositiveIntegerSettings) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{nullptr, 20}, {"0", 20}, {"-3", 20}, {"text", 20}, {" 7 ", 7}, {"1", 1}};
  for (const Case& c : cases) {
    Env env = Env::FromList({});
    if (c.value) env.Set("TAVIX_DAEMON_LOG_MAX_SIZE_MB", c.value);
    EXPECT_EQ(envPositiveIntOrDefault(env, "TAVIX_DAEMON_LOG_MAX_SIZE_MB", 20), c.want)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(DaemonInstanceTest, PidFileIsRemovedOnlyByTheProcessItNames) {
  TempHome home;
  const std::string path = home.Join("daemon.pid");
  ASSERT_FALSE(writePIDFile(path, 4242));
  EXPECT_EQ(*ReadFile(path), "4242");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(removePIDFileIfHolds(path, 4243));
  EXPECT_TRUE(PathExists(path));
  EXPECT_TRUE(removePIDFileIfHolds(path, 4242));
  EXPECT_FALSE(PathExists(path));

  ASSERT_FALSE(WriteFileAtomic(path, "garbage", 0644));
  EXPECT_EQ(readPIDFile(path), std::nullopt);
  EXPECT_FALSE(removePIDFileIfHolds(path, 4242));
}

TEST(DaemonInstanceTest, ErrorLogIsMovedAsideAtFiveMebibytes) {
  TempHome home;
  for (std::int64_t size : {kErrLogLimit - 1, kErrLogLimit}) {
    const std::string path = home.Join("err" + std::to_string(size) + ".log");
    ASSERT_FALSE(WriteFileAtomic(path, std::string(static_cast<std::size_t>(size), 'x'), 0644));
    auto fd = openBoundedErrLog(path);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_EQ(::write(*fd, "new\n", 4), 4);
    ::close(*fd);
    const bool moved = size >= kErrLogLimit;
    EXPECT_EQ(PathExists(path + ".1"), moved) << size;
    EXPECT_EQ(ReadFile(path)->size(), moved ? 4u : static_cast<std::size_t>(size) + 4) << size;
  }
  auto missingDir = openBoundedErrLog(home.Join("no/such/dir/err.log"));
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(Contains(missingDir.error().Message(), "no such file or directory"));
}

TEST(DaemonProbeTest, HealthAnswersOfEveryShape) {
  FakeServer server;
  server.On("GET", "/health", Reply::Text(200, "<html>not json</html>"));
  EXPECT_EQ(probeDaemonHealth(server.Port(), std::chrono::seconds(2)), Json({{"status", "stopped"}}));

  server.On("GET", "/health", Reply::JSON(500, {{"status", "starting"}, {"pid", 12.0}, {"daemon_id", "d1"}}));
  Json h = probeDaemonHealth(server.Port(), std::chrono::seconds(2));
  EXPECT_TRUE(daemonAlive(h));
  EXPECT_EQ(healthPID(h), 12);
  EXPECT_EQ(healthDaemonID(h), "d1");

  server.On("GET", "/health", Reply::JSON(200, {{"status", "stopped"}, {"pid", "12"}}));
  h = probeDaemonHealth(server.Port(), std::chrono::seconds(2));
  EXPECT_FALSE(daemonAlive(h));
  EXPECT_EQ(healthPID(h), 0);

  EXPECT_EQ(probeDaemonHealth(testsupport::UnusedPort(), std::chrono::seconds(2)), Json({{"status", "stopped"}}));
}

TEST(DaemonProbeTest, ShutdownCarriesTheControlSecret) {
  FakeServer server;
  server.On("POST", "/shutdown", Reply::Status(405));
  Error err = requestDaemonShutdown(server.Port(), "s3cret");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unexpected status 405");
  auto req = server.WaitForRequest("POST", "/shutdown");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Authorization"), "Bearer s3cret");

  server.On("POST", "/shutdown", Reply::JSON(200, {{"status", "shutting down"}}));
  EXPECT_FALSE(requestDaemonShutdown(server.Port(), "s3cret"));
  EXPECT_TRUE(requestDaemonShutdown(testsupport::UnusedPort(), "s3cret"));
}

TEST(StartupDiagnosisTest, LogTailsReadOnlyWhatCameAfterTheLaunch) {
  TempHome home;
  const std::string path = home.Join("daemon.log");
  ASSERT_FALSE(WriteFileAtomic(path, "old line\n", 0644));
  const std::int64_t offset = fileSizeOrZero(path);
  std::string grown = "old line\n";
  for (int i = 0; i < 3000; ++i) grown += "line " + std::to_string(i) + " of the new run\n";
  grown += "   \n\nlast\n";
  ASSERT_FALSE(WriteFileAtomic(path, grown, 0644));

  auto lines = readLogTailSince(path, offset, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"line 2998 of the new run", "line 2999 of the new run", "last"}));
  // More than 64 KiB since the launch: only the last 64 KiB are read.
  auto all = readLogTailSince(path, offset, 100000);
  EXPECT_LT(all.size(), 3000u);
  EXPECT_NE(all.front(), "line 0 of the new run");
  EXPECT_TRUE(readLogTailSince(path, static_cast<std::int64_t>(grown.size()) + 10, 5).empty());
  EXPECT_TRUE(readLogTailSince(home.Join("missing.log"), 0, 5).empty());

  EXPECT_EQ(filterDaemonLogNoise({"a DBG x", "b ERR y", "c INF z", "d WRN w"}, 1), std::vector<std::string>{"d WRN w"});

  ASSERT_FALSE(WriteFileAtomic(path, "a\n\nb\nc\n\n", 0644));
  EXPECT_EQ(*tailLogForUser(path, 3), "\nb\nc");
}

TEST(StartupDiagnosisTest, OneExplanationPerKindOfFailure) {
  TempHome home;
  const std::string log = home.Join("daemon.log"), errLog = home.Join("daemon.err.log");
  ExitStatus failed;
  failed.exitCode = 1;
  struct Case {
    const char* name;
    std::string logText, errText;
    std::string profile;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"token before network",
       "12:00:00.000 ERR GET /api/me returned 401: auth token rejected\n",
       "dial tcp: connection refused\n",
       "work",
       {"the server rejected your login token", "Run 'tavix login --profile work' to sign in again",
        "Full log: " + log},
       {"cannot reach"}},
      {"network",
       "12:00:00.000 ERR preflight failed error=\"dial tcp 127.0.0.1:1: connect: connection refused\"\n",
       "",
       "",
       {"daemon failed to start: cannot reach the Tavix server at http://127.0.0.1:1.\n"},
       {}},
      {"crash with excerpt",
       "12:00:00.000 INF starting\n12:00:00.001 DBG detail\n12:00:00.002 ERR boom\n",
       "panic: something\nframe 1\nframe 2\nframe 3\nframe 4\nframe 5\n",
       "",
       {"daemon exited during startup (exit status 1).\nLog output:\n  12:00:00.002 ERR boom\n  frame 1\n",
        "  frame 5\nFull log: " + log + "\nCrash output: " + errLog},
       {"INF starting", "panic: something"}},
      {"no crash output", "12:00:00.002 ERR boom\n", "", "", {"Full log: " + log}, {"Crash output"}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(WriteFileAtomic(log, "before the launch\n" + c.logText, 0644));
    ASSERT_FALSE(WriteFileAtomic(errLog, c.errText, 0644));
    ChildExit exit;
    exit.status = failed;
    Error err = daemonStartupFailureError(log, 18, errLog, 0, exit, c.profile, "http://127.0.0.1:1");
    ASSERT_TRUE(err) << c.name;
    for (const std::string& w : c.want) EXPECT_TRUE(Contains(err.Message(), w)) << c.name << ":\n" << err.Message();
    for (const std::string& a : c.absent) EXPECT_FALSE(Contains(err.Message(), a)) << c.name << ":\n" << err.Message();
    EXPECT_FALSE(Contains(err.Message(), "before the launch")) << c.name;
  }
}

}  // namespace
}  // namespace tavix::daemon
