// The foreground start's hand-over after a self-update: the updated executable is
// started as a detached daemon of the same instance, and daemon.pid names it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "cmd/daemon/shared.h"
#include "daemon/state/daemon_state.h"
#include "platform/detached.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using namespace std::chrono_literals;

// Checks the hand-over by letting it start a real process: a shell script takes the place of the
// new executable and writes what it was given into files under a temporary home. The tests then
// compare those files, the pid file, the error log and the captured log with what was passed in.
// One test follows a hand-over that works, the other makes it fail at two different steps. The
// instance is shared through the fixture, so a test that changes it has to build it again.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.env = home.env;
    // Set only on the instance's copy, so finding it in the child shows that the child got this
    // environment and not the test process's own.
    inst.env.Set("TAVIX_HANDOVER_MARK", "kept");
    inst.dir = home.Join("state");
    ASSERT_FALSE(MkdirAll(inst.dir, 0755));
    inst.pidPath = JoinPath(inst.dir, "daemon.pid");
    inst.errLogPath = JoinPath(inst.dir, "daemon.err.log");
    inst.logPath = JoinPath(inst.dir, "daemon.log");
  }

  // A stand-in for the updated executable: it records its arguments, environment and
  // standard input, says hello on its output and exits.
  std::string StandIn() {
    const std::string path = home.Join("new/tavix");
    std::filesystem::create_directories(PathDir(path));
    const std::string out = home.Join("seen");
    // One argument per line keeps the argument boundaries visible. The cat ends only at end of
    // file, so a standard input left open would keep the script from exiting.
    EXPECT_FALSE(WriteFileAtomic(path,
                                 "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > " + out + ".args\n"
                                 "env > " + out + ".env\n"
                                 "cat > " + out + ".stdin\n"
                                 "echo hello from the new daemon\n",
                                 0755));
    return path;
  }
  // A file that was never written reads as "<missing>", which keeps it apart from an empty one;
  // the check for an empty standard input depends on that.
  std::string Seen(std::string_view what) {
    auto text = ReadFile(home.Join("seen") + std::string(what));
    return text ? *text : "<missing>";
  }

  testsupport::TempHome home;
  testsupport::CapturedLog log;
  DaemonInstance inst;
};

TEST_F(HandOverTest, StartsTheUpdatedExecutableWithTheStartArgumentsAndTheInstancesEnvironment) {
  const std::string binary = StandIn();
  // Starts with the test's own pid, so a different pid afterwards can only come from the
  // hand-over.
  ASSERT_FALSE(WriteFileAtomic(inst.pidPath, std::to_string(::getpid()) + "\n", 0644));
  const std::vector<std::string> args{"daemon", "start", "--foreground", "--heartbeat-interval", "1m30s",
                                      "--config", home.Join("cfg/config.json")};

  ASSERT_FALSE(handOver(inst, binary, args, log.logger));

  auto pid = daemon::readPIDFile(inst.pidPath);
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, ::getpid()) << "daemon.pid names the new process";
  platform::ChildWatch watch(*pid);
  // The script's files are complete only once it has exited, so this wait has to come before any
  // of them is read.
  auto exited = watch.WaitFor(10s);
  ASSERT_TRUE(exited) << exited.error().Message();
  ASSERT_TRUE(*exited) << "the stand-in did not finish";
  EXPECT_EQ((*exited)->exitCode, 0);

  EXPECT_EQ(Seen(".args"), JoinStrings(args, "\n") + "\n");
  const std::string env = Seen(".env");
  EXPECT_TRUE(Contains(env, "TAVIX_HANDOVER_MARK=kept\n")) << env;
  EXPECT_TRUE(Contains(env, "HOME=" + home.Path() + "\n")) << env;
  EXPECT_EQ(Seen(".stdin"), "") << "standard input is the null device";
  auto errLog = ReadFile(inst.errLogPath);
  ASSERT_TRUE(errLog);
  EXPECT_TRUE(Contains(*errLog, "hello from the new daemon\n")) << *errLog;
  bool logged = false;
  // The message and the pid must be on the same line; two separate lines holding one each do not
  // count.
  for (const std::string& l : log.Lines()) {
    logged |= Contains(l, "new daemon started") && Contains(l, "pid=" + std::to_string(*pid));
  }
  EXPECT_TRUE(logged);
}

TEST_F(HandOverTest, AFailedHandOverSaysWhatFailedAndLeavesThePIDFile) {
  const std::string pidBefore = std::to_string(::getpid()) + "\n";
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // gives the executable
    std::string errorPrefix;
    std::string logged;
  } cases[] = {
      {"the error log cannot be opened",
       [&] {
         // The parent folder does not exist, so opening the log fails, while the executable is a
         // working one and cannot be the cause.
         inst.errLogPath = home.Join("missing/dir/daemon.err.log");
         return StandIn();
       },
       "failed to open daemon log file " + home.Join("missing/dir/daemon.err.log") + " for restart: ",
       "ERR failed to open log file for restart"},
      {"the executable is gone",
       [&] { return home.Join("new/vanished"); },
       "failed to start new daemon at " + home.Join("new/vanished") + ": ", "ERR failed to start new daemon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs again for each case because the first one redirects errLogPath; without it the second
    // case would fail on the log and never reach the missing executable.
    SetUp();
    log = {};
    ASSERT_FALSE(WriteFileAtomic(inst.pidPath, pidBefore, 0644));
    // Has to follow SetUp, which would overwrite the path that the first case sets here.
    const std::string binary = c.prepare();
    Error err = handOver(inst, binary, {"daemon", "start", "--foreground"}, log.logger);
    ASSERT_TRUE(err);
    // rfind with position 0 matches only at the start, so the text after the prefix, the
    // underlying cause, is left open.
    EXPECT_EQ(err.Message().rfind(c.errorPrefix, 0), 0u) << err.Message();
    bool logged = false;
    for (const std::string& l : log.Lines()) logged |= l.rfind(c.logged, 0) == 0;
    EXPECT_TRUE(logged) << c.logged;
    auto pidText = ReadFile(inst.pidPath);
    ASSERT_TRUE(pidText);
    EXPECT_EQ(*pidText, pidBefore);
  }
}

}  // namespace
}  // namespace tavix::cmd
