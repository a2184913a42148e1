// How a daemon start through the built executable treats the user's login shell.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/shell_quote.h"
#include "binary_run.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix {
namespace {

using testapp::runBinary;

// A login shell the PATH capture is not written for (or none) is not asked, nor asked
// again after waits; the warning's advice is for a daemon started by this command.
TEST(DaemonStartTest, AnUnsupportedLoginShellIsNotRetried) {
  for (const char* shell : {"SHELL=/usr/bin/fish", "SHELL="}) {
    SCOPED_TRACE(shell);
    testsupport::TempHome home;
    ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
    ASSERT_FALSE(WriteFileAtomic(home.Join(".tavix/config.json"),
                                 Json{{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_x"}}.dump(), 0600));
    // No agent program on PATH: the start ends once the settings are read, which comes
    // after the PATH step.
    auto r = runBinary(TAVIX_BINARY, {"daemon", "start", "--foreground"},
                       {"PATH=/nonexistent", "HOME=" + home.Path(), shell, "TMPDIR=" + home.Path()}, home.Path(),
                       std::chrono::seconds(60));
    EXPECT_NE(r.code, 0) << r.err;
    auto log = ReadFile(home.Join(".tavix/daemon.log"));
    ASSERT_TRUE(log) << r.err;
    EXPECT_NE(log->find("login-shell PATH capture skipped"), std::string::npos) << *log;
    EXPECT_NE(log->find("'tavix daemon start'"), std::string::npos) << *log;
    EXPECT_EQ(log->find("retrying"), std::string::npos) << *log;
    EXPECT_EQ(log->find("daemon install"), std::string::npos) << *log;
  }
}

// The daemon's log on a terminal is coloured unless the user set NO_COLOR. `script`
// gives the program a terminal; the start ends at once for want of an agent program,
// after its first warnings.
TEST(DaemonStartTest, TheTerminalLogHonoursNoColor) {
  if (!LookPath("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  testsupport::TempHome home;
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  ASSERT_FALSE(WriteFileAtomic(home.Join(".tavix/config.json"),
                               Json{{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_x"}}.dump(), 0600));
  // `script` runs the command with SHELL; the daemon then sees a shell it does not ask.
  const std::string command = "SHELL=/usr/bin/fish exec " + ShellQuote(TAVIX_BINARY) + " daemon start --foreground";
  auto atTerminal = [&](const std::string& noColor) {
    return runBinary("script", {"-q", "-e", "-c", command, "/dev/null"},
                     {"PATH=/usr/bin:/bin", "HOME=" + home.Path(), "SHELL=/bin/sh", "TERM=xterm",
                      "TMPDIR=" + home.Path(), noColor},
                     home.Path(), std::chrono::seconds(60), "");
  };
  auto coloured = atTerminal("NO_COLOR=");
  ASSERT_NE(coloured.out.find("login-shell PATH capture"), std::string::npos) << coloured.out << coloured.err;
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos) << coloured.out;
  auto plain = atTerminal("NO_COLOR=1");
  ASSERT_NE(plain.out.find("login-shell PATH capture"), std::string::npos) << plain.out << plain.err;
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos) << plain.out;
}

TEST(DaemonStartTest, HelpNamesTheDefaults) {
  auto r = runBinary(TAVIX_BINARY, {"daemon", "start", "--help"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("GitHub"), std::string::npos) << r.out;
  for (const char* text : {"TAVIX_DAEMON_POLL_INTERVAL; default 30s", "TAVIX_DAEMON_HEARTBEAT_INTERVAL; default 15s",
                           "TAVIX_DAEMON_AUTO_UPDATE_INTERVAL; default 6h", "default 20)"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

}  // namespace
}  // namespace tavix
