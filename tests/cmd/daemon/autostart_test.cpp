// `daemon install`, `uninstall` and `logs` through the command line, with a recording
// launchctl and tail in place of the system's.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "cmd/daemon/daemon.h"
#include "cmd/root.h"
#include "daemon/golden.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::cmd {
namespace {

class FakeLaunchctl : public platform::Launchctl {
 public:
  bool Supported() const override { return supported; }
  Error Run(const std::vector<std::string>& args) override {
    calls.push_back(JoinStrings(args, " "));
    if (failing.count(args.at(0))) return Errorf("launchctl {}: exit status 5", args[0]);
    return {};
  }
  bool supported = true;
  std::set<std::string> failing;
  std::vector<std::string> calls;
};

struct Ran {
  int code;
  std::string out, err;
};

class DaemonAutostartTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::shared_ptr<FakeLaunchctl> launchctl = std::make_shared<FakeLaunchctl>();
  std::vector<std::vector<std::string>> tails;

  Ran run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::istringstream in;
    std::ostringstream out, err;
    DaemonInvocation inv;
    inv.daemon.launchctl = launchctl;
    inv.daemon.executable = [] { return Result<std::string>("/opt/tavix/bin/tavix"); };
    inv.daemon.tail = [this](const std::vector<std::string>& a) {
      tails.push_back(a);
      return Error();
    };
    inv.io.in = &in;
    inv.io.out = &out;
    inv.io.err = &err;
    std::vector<std::string> list{"HOME=" + home.Path()};
    list.insert(list.end(), env.begin(), env.end());
    inv.env = Env::FromList(list);
    inv.workDir = home.Path();
    args.insert(args.begin(), "tavix");
    int code = cmd::Run(inv, args);
    return {code, out.str(), err.str()};
  }

  std::string agents(std::string_view name) { return home.Join("Library/LaunchAgents/" + std::string(name)); }
};

TEST_F(DaemonAutostartTest, InstallWritesThePropertyListAndLoadsIt) {
  launchctl->failing = {"print"};
  Ran r = run({"daemon", "install", "--profile", "work", "--server-url", "https://t.example/ws"},
              {"PATH=/usr/local/bin:/usr/bin", "HTTPS_PROXY=http://u:p@proxy:8080/?a=1&b=<2>", "SHELL=/bin/zsh",
               "UNRELATED=x", "no_proxy=\"localhost\""});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = agents("com.tavix.daemon.work.plist");
  EXPECT_EQ(r.out, "Autostart installed and daemon started via launchd: " + path + "\n");
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  testsupport::ExpectGolden(TAVIX_CMD_GOLDEN, "autostart_work.plist", ReplaceAll(*text, home.Path(), "$HOME"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string domain = platform::launchdUserDomain();
  EXPECT_EQ(launchctl->calls, (std::vector<std::string>{"print " + domain + "/com.tavix.daemon.work",
                                                        "bootstrap " + domain + " " + path}));
}

TEST_F(DaemonAutostartTest, LoadingFallsBackAndReportsBothFailures) {
  const std::string path = agents("com.tavix.daemon.plist");
  const std::string domain = platform::launchdUserDomain();
  struct Case {
    std::set<std::string> failing;
    int code;
    std::vector<std::string> calls;
  } cases[] = {
      {{}, 0, {"print " + domain + "/com.tavix.daemon", "bootout " + domain + " " + path, "bootstrap " + domain + " " + path}},
      {{"print", "bootstrap"}, 0, {"print " + domain + "/com.tavix.daemon", "bootstrap " + domain + " " + path, "load " + path}},
      {{"print", "bootstrap", "load"}, 1, {"print " + domain + "/com.tavix.daemon", "bootstrap " + domain + " " + path, "load " + path}},
  };
  for (const Case& c : cases) {
    launchctl->calls.clear();
    launchctl->failing = c.failing;
    Ran r = run({"daemon", "install"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(launchctl->calls, c.calls);
    if (c.code) {
      EXPECT_EQ(r.err, "load LaunchAgent: bootstrap: launchctl bootstrap: exit status 5; load: launchctl load: exit "
                       "status 5\n");
    }
    // Without a home of its own the entry runs exactly the daemon.
    EXPECT_TRUE(Contains(*ReadFile(path), "\t\t<string>sh</string>\n\t\t<string>/opt/tavix/bin/tavix</string>\n"
                                          "\t\t<string>daemon</string>\n\t\t<string>start</string>\n"
                                          "\t\t<string>--foreground</string>\n\t</array>\n"));
  }
}

TEST_F(DaemonAutostartTest, EachInstanceHasItsOwnEntry) {
  ASSERT_EQ(run({"daemon", "install"}).code, 0);
  ASSERT_EQ(run({"daemon", "install", "--config", home.Join("a/config.json")}).code, 0);
  ASSERT_EQ(run({"daemon", "install", "--config", home.Join("b/config.json")}).code, 0);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.Join("Library/LaunchAgents"))) {
    entries += HasSuffix(e.path().string(), ".plist");
  }
  EXPECT_EQ(entries, 3u);
  Ran a = run({"daemon", "uninstall", "--config", home.Join("a/config.json")});
  EXPECT_EQ(a.code, 0);
  EXPECT_TRUE(HasPrefix(a.out, "Autostart removed: " + agents("com.tavix.daemon.config-"))) << a.out;
  // The default instance's entry and the other configuration's stay.
  EXPECT_TRUE(PathExists(agents("com.tavix.daemon.plist")));
  Ran b = run({"daemon", "uninstall", "--config", home.Join("b/config.json")});
  EXPECT_EQ(b.code, 0);
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(run({"daemon", "uninstall", "--config", home.Join("b/config.json")}).out, "No daemon autostart installed.\n");

  launchctl->calls.clear();
  launchctl->failing = {"bootout"};
  Ran def = run({"daemon", "uninstall"});
  EXPECT_EQ(def.out, "Autostart removed: " + agents("com.tavix.daemon.plist") + "\n");
  EXPECT_EQ(launchctl->calls.back(), "unload " + agents("com.tavix.daemon.plist"));
  EXPECT_FALSE(PathExists(agents("com.tavix.daemon.plist")));
}

TEST_F(DaemonAutostartTest, WithoutLaunchdOrSystemdNothingIsWritten) {
  launchctl->supported = false;
  Ran r = run({"daemon", "install"}, {"PATH=" + home.Join("empty")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "login autostart is not supported on this system: it needs launchd (macOS) or systemd (Linux)\n");
  EXPECT_FALSE(PathExists(home.Join("Library")));
  EXPECT_FALSE(PathExists(home.Join(".config")));
}

// On Linux: a systemd user unit, through a stand-in `systemctl` on PATH that records
// its calls and fails the subcommands named in a file.
class SystemdAutostartTest : public DaemonAutostartTest {
 protected:
  void SetUp() override {
    launchctl->supported = false;
    ASSERT_FALSE(MkdirAll(home.Join("bin"), 0755));
    ASSERT_FALSE(WriteFileAtomic(home.Join("bin/systemctl"),
                                 "#!/bin/sh\n"
                                 "printf '%s\\n' \"$*\" >> \"" + home.Join("systemctl.calls") + "\"\n"
                                 "/bin/grep -qx \"$2\" \"" + home.Join("systemctl.failing") +
                                     "\" 2>/dev/null && { echo \"Failed to connect to bus: No medium found\" >&2; exit 1; }\n"
                                 "exit 0\n",
                                 0755));
  }
  std::vector<std::string> calls() {
    auto text = ReadFile(home.Join("systemctl.calls"));
    std::vector<std::string> out;
    if (!text) return out;
    for (const std::string& l : Split(*text, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    (void)::unlink(home.Join("systemctl.calls").c_str());
    return out;
  }
  void failing(const std::string& subcommands) {
    ASSERT_FALSE(WriteFileAtomic(home.Join("systemctl.failing"), subcommands, 0644));
  }
  std::string unit(std::string_view name) { return home.Join(".config/systemd/user/" + std::string(name)); }
  std::string path() { return "PATH=" + home.Join("bin"); }
};

TEST_F(SystemdAutostartTest, InstallWritesTheUnitAndStartsItUninstallRemovesIt) {
  Ran r = run({"daemon", "install", "--profile", "work", "--server-url", "https://t.example/ws"},
              {path(), "HTTPS_PROXY=http://u:p%40@proxy:8080/?a=$x&b=\"2\"", "SHELL=/bin/zsh", "UNRELATED=x"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string file = unit("com.tavix.daemon.work.service");
  EXPECT_EQ(r.out, "Autostart installed and daemon started via systemd: " + file + "\n");
  auto text = ReadFile(file);
  ASSERT_TRUE(text);
  testsupport::ExpectGolden(TAVIX_CMD_GOLDEN, "autostart_work.service", ReplaceAll(*text, home.Path(), "$HOME"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                               "--user enable com.tavix.daemon.work.service",
                                               "--user start --no-block com.tavix.daemon.work.service"}));
  EXPECT_TRUE(launchctl->calls.empty());

  Ran removed = run({"daemon", "uninstall", "--profile", "work"}, {path()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Autostart removed: " + file + "\n");
  EXPECT_FALSE(PathExists(file));
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable com.tavix.daemon.work.service", "--user daemon-reload"}));
  EXPECT_EQ(run({"daemon", "uninstall", "--profile", "work"}, {path()}).out, "No daemon autostart installed.\n");
  EXPECT_TRUE(calls().empty());
}

// A failing step ends the install with systemctl's own words. Without a user manager
// nothing is written; a unit systemd did not take in or enable is removed again; one
// that is enabled stays for the next login when only the start fails.
TEST_F(SystemdAutostartTest, AFailingStepEndsTheInstallWithoutAHalfInstalledUnit) {
  const std::string said = ": exit status 1: Failed to connect to bus: No medium found\n";
  struct Case {
    std::string failing, err;
    std::vector<std::string> calls;
    bool unitStays;
  } cases[] = {
      {"show-environment",
       "the user's systemd manager is not running (systemctl --user show-environment: exit status 1: Failed to "
       "connect to bus: No medium found); start the daemon with `tavix daemon start` instead\n",
       {"--user show-environment"},
       false},
      {"daemon-reload", "reload systemd user units: systemctl --user daemon-reload" + said,
       {"--user show-environment", "--user daemon-reload"},
       false},
      {"enable", "enable systemd user unit: systemctl --user enable" + said,
       {"--user show-environment", "--user daemon-reload", "--user enable com.tavix.daemon.service",
        "--user daemon-reload"},
       false},
      {"start", "start systemd user unit: systemctl --user start" + said,
       {"--user show-environment", "--user daemon-reload", "--user enable com.tavix.daemon.service",
        "--user start --no-block com.tavix.daemon.service"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    failing(c.failing);
    Ran r = run({"daemon", "install"}, {path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(calls(), c.calls);
    auto text = ReadFile(unit("com.tavix.daemon.service"));
    ASSERT_EQ(static_cast<bool>(text), c.unitStays);
    // Without a home of its own the unit runs exactly the daemon.
    if (text) {
      EXPECT_TRUE(Contains(*text, "\nExecStart=\"/opt/tavix/bin/tavix\" \"daemon\" \"start\" \"--foreground\"\n"))
          << *text;
    }
  }
  // A failing disable does not keep the unit.
  failing("disable");
  EXPECT_EQ(run({"daemon", "uninstall"}, {path()}).code, 0);
  EXPECT_FALSE(PathExists(unit("com.tavix.daemon.service")));
}

TEST_F(DaemonAutostartTest, LogsHandsTheFileToTail) {
  Ran missing = run({"daemon", "logs", "--profile", "work"});
  EXPECT_EQ(missing.code, 1);
  const std::string log = home.Join(".tavix/profiles/work/daemon.log");
  EXPECT_EQ(missing.err, "no log file found at " + log + "\nThe daemon may not have been started in background mode\n");
  ASSERT_FALSE(MkdirAll(PathDir(log), 0700));
  ASSERT_FALSE(WriteFileAtomic(log, "x\n", 0644));
  EXPECT_EQ(run({"daemon", "logs", "--profile", "work"}).code, 0);
  EXPECT_EQ(run({"daemon", "logs", "--profile", "work", "-f", "-n", "7"}).code, 0);
  EXPECT_EQ(tails, (std::vector<std::vector<std::string>>{{"-n", "50", log}, {"-n", "7", "-F", log}}));

  // A pipe would never end and a device never run out: neither reaches tail.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  Ran fifo = run({"daemon", "logs", "--profile", "work"});
  EXPECT_EQ(fifo.code, 1);
  EXPECT_EQ(fifo.err, "refusing to read " + log + ": not a regular file\n");
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", log.c_str()), 0);
  EXPECT_EQ(run({"daemon", "logs", "--profile", "work", "-f"}).err, "refusing to read " + log + ": not a regular file\n");
  EXPECT_EQ(tails.size(), 2u);
}

}  // namespace
}  // namespace tavix::cmd
