#include "daemon/state/shell_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/state/abs_path.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::TempHome;
using testsupport::WriteTestFile;

TEST(LoginShellPathTest, ThePATHBetweenTheMarkersCounts) {
  struct Case {
    const char* output;
    const char* want;
  };
  for (const Case& c : {
           Case{"__TAVIX_DAEMON_PATH_BEGIN__\n/a:/b\n__TAVIX_DAEMON_PATH_END__\n", "/a:/b"},
           Case{"Welcome!\nLast login: today\n  __TAVIX_DAEMON_PATH_BEGIN__ \n /a:/b \n__TAVIX_DAEMON_PATH_END__\n",
                "/a:/b"},
           Case{"__TAVIX_DAEMON_PATH_BEGIN__\n/only-one\n__TAVIX_DAEMON_PATH_END__\n", ""},
           Case{"__TAVIX_DAEMON_PATH_BEGIN__\n/a:/b\n", ""},
           Case{"__TAVIX_DAEMON_PATH_BEGIN__\n/a:/b\nnoise\n__TAVIX_DAEMON_PATH_END__\n", ""},
           // Only the first begin marker is looked at.
           Case{"__TAVIX_DAEMON_PATH_BEGIN__\nx\n__TAVIX_DAEMON_PATH_BEGIN__\n/a:/b\n__TAVIX_DAEMON_PATH_END__\n", ""},
           Case{"/a:/b\n", ""},
       }) {
    EXPECT_EQ(parseLoginShellPathOutput(c.output), c.want) << c.output;
  }
}

TEST(LoginShellPathTest, MergingKeepsTheFirstPlaceOfEveryDirectory) {
  EXPECT_EQ(mergePathLists("/a:/b", "/b:/c"), "/a:/b:/c");
  EXPECT_EQ(mergePathLists(" /a ::/b:/a", "/c: /b:"), "/a:/b:/c");
  EXPECT_EQ(mergePathLists("", "/c"), "/c");
}

// The augmentation over fake captures, waits and PATH.
struct Augmentation {
  std::vector<std::string> captures;  // one per attempt; missing ones are empty
  std::string path = "/b:/c";
  Error setError{};
  bool shellSupported = true;
  DaemonLaunch launch = DaemonLaunch::Autostart;

  std::vector<Duration> waits{};
  int attempts = 0;
  CapturedLog log{};

  void run() {
    PathAugmentHooks hooks;
    hooks.capture = [this] { return attempts < static_cast<int>(captures.size()) ? captures[attempts++] : (++attempts, ""); };
    hooks.sleep = [this](Duration d) { waits.push_back(d); };
    struct testPath final : pathVariable {
      explicit testPath(Augmentation& a) : a(a) {}
      std::string get() const override { return a.path; }
      Error set(const std::string& p) override {
        if (a.setError) return a.setError;
        a.path = p;
        return Error();
      }
      Augmentation& a;
    } testPATH{*this};
    hooks.path = &testPATH;
    hooks.shellSupported = shellSupported;
    hooks.shell = shellSupported ? "/bin/bash" : "/usr/bin/fish";
    hooks.launch = launch;
    augmentPathFromLoginShell(log.logger, hooks);
  }
};

TEST(LoginShellPathTest, TheLoginPATHGoesInFrontOfTheProcessPATH) {
  Augmentation a{{"/a:/b"}};
  a.run();
  EXPECT_EQ(a.path, "/a:/b:/c");
  EXPECT_EQ(a.log.Lines(), std::vector<std::string>{"INF daemon process PATH augmented from login shell added_dirs=1"});
  EXPECT_TRUE(a.waits.empty());

  Augmentation nothingNew{{"/c:/b"}};
  nothingNew.path = "/c:/b";
  nothingNew.run();
  EXPECT_EQ(nothingNew.path, "/c:/b");
  EXPECT_TRUE(nothingNew.log.Lines().empty());

  Augmentation refused{{"/a:/b"}};
  refused.setError = NewError("setenv refused");
  refused.run();
  EXPECT_EQ(refused.path, "/b:/c");
  EXPECT_EQ(refused.log.Lines(),
            std::vector<std::string>{"WRN login-shell PATH augmentation failed; keeping process PATH error=\"setenv refused\""});
}

TEST(LoginShellPathTest, AnEmptyCaptureIsTriedTwiceMoreThenGivenUp) {
  Augmentation late{{"", "", "/a:/b"}};
  late.run();
  EXPECT_EQ(late.attempts, 3);
  EXPECT_EQ(late.waits, (std::vector<Duration>{5s, 10s}));
  EXPECT_EQ(late.path, "/a:/b:/c");
  EXPECT_EQ(late.log.Lines(), (std::vector<std::string>{
                                  "WRN login-shell PATH capture came back empty; retrying attempt=1 retry_in=5s",
                                  "WRN login-shell PATH capture came back empty; retrying attempt=2 retry_in=10s",
                                  "INF daemon process PATH augmented from login shell added_dirs=1",
                              }));

  Augmentation never{{}};
  never.run();
  EXPECT_EQ(never.attempts, 3);
  EXPECT_EQ(never.waits, (std::vector<Duration>{5s, 10s}));
  EXPECT_EQ(never.path, "/b:/c");
  auto lines = never.log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("WRN login-shell PATH capture failed; keeping process PATH hint=\"agent CLIs whose", 0), 0u)
      << lines[2];
}

// A shell the capture is not written for cannot answer on a second try either: no
// capture, no waits, one warning whose advice fits how the daemon was started.
TEST(LoginShellPathTest, WithoutASupportedShellNothingIsTriedOrWaitedFor) {
  struct Case {
    DaemonLaunch launch;
    const char* advice;
  };
  for (const Case& c : {Case{DaemonLaunch::Command, "start it from a shell with the full PATH"},
                        Case{DaemonLaunch::Autostart, "run 'tavix daemon install' again"},
                        Case{DaemonLaunch::Desktop, "the desktop application started the daemon"}}) {
    Augmentation a{{"/a:/b"}};
    a.shellSupported = false;
    a.launch = c.launch;
    a.run();
    EXPECT_EQ(a.attempts, 0);
    EXPECT_TRUE(a.waits.empty());
    EXPECT_EQ(a.path, "/b:/c");
    auto lines = a.log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WRN login-shell PATH capture skipped: SHELL is not bash, zsh, sh, dash or ksh; keeping "
                             "process PATH shell=/usr/bin/fish hint=",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find(c.advice), std::string::npos) << lines[0];
  }
  // A supported shell that fails gives up with the advice for its start too.
  Augmentation failing{{}};
  failing.launch = DaemonLaunch::Command;
  failing.run();
  EXPECT_NE(failing.log.Lines().back().find("'tavix daemon start'"), std::string::npos) << failing.log.Lines().back();
}

TEST(LoginShellPathTest, HowTheDaemonWasStarted) {
  struct Case {
    std::vector<std::string> env;
    const char* cgroup;
    DaemonLaunch want;
  };
  const std::vector<Case> cases = {
      {{}, "0::/user.slice/user-1000.slice/session-2.scope\n", DaemonLaunch::Command},
      {{"TAVIX_LAUNCHED_BY=desktop"}, "", DaemonLaunch::Desktop},
      {{"XPC_SERVICE_NAME=com.tavix.daemon.work"}, "", DaemonLaunch::Autostart},
      {{"XPC_SERVICE_NAME=com.other.agent"}, "", DaemonLaunch::Command},
      {{}, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/com.tavix.daemon.service\n",
       DaemonLaunch::Autostart},
      // Another service running the daemon by hand is no autostart entry.
      {{"INVOCATION_ID=abc"}, "0::/system.slice/ci-runner.service\n", DaemonLaunch::Command},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daemonLaunchOf(Env::FromList(c.env), c.cgroup), c.want) << c.cgroup;
  }
}

TEST(LoginShellPathTest, TheLoginShellIsAskedForItsPATH) {
  for (const char* name : {"bash", "zsh", "dash", "ksh"}) {
    const std::string shell = testsupport::InstalledShell(name);
    if (shell.empty()) continue;
    SCOPED_TRACE(name);
    TempHome home;
    const std::string rc = "echo 'Hello from the rc file'\nPATH=\"" + home.Join("tools") + ":$PATH\"; export PATH\n";
    for (const char* file : {".profile", ".zprofile"}) WriteTestFile(home.Join(file), rc);
    Env env = home.env;
    env.Set("PATH", "/usr/bin:/bin");
    env.Set("SHELL", shell);
    EXPECT_EQ(resolvePATHViaLoginShell(env).rfind(home.Join("tools") + ":", 0), 0u) << resolvePATHViaLoginShell(env);
    env.Set("SHELL", "/usr/bin/fish");
    EXPECT_EQ(resolvePATHViaLoginShell(env), "");
  }
}

TEST(ManagedZdotdirTest, FilesLoadTheUsersOwnAndPutTheExecutableFirst) {
  const auto files = renderZdotdirFiles("/opt/it's here/bin", "/Users/o'neil");
  EXPECT_EQ(files.at(".zshenv"),
            "[ -f '/Users/o'\\''neil/.zshenv' ] && source '/Users/o'\\''neil/.zshenv'\n"
            "export PATH='/opt/it'\\''s here/bin':$PATH\n");
  EXPECT_EQ(files.at(".zprofile"),
            "[ -f '/Users/o'\\''neil/.zprofile' ] && source '/Users/o'\\''neil/.zprofile'\n"
            "export PATH='/opt/it'\\''s here/bin':$PATH\n");
  EXPECT_EQ(files.at(".zlogin"), "[ -f '/Users/o'\\''neil/.zlogin' ] && source '/Users/o'\\''neil/.zlogin'\n");
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(renderZdotdirFiles("/bin", "").at(".zshrc"), "export PATH='/bin':$PATH\n");
}

TEST(ManagedZdotdirTest, OnlyAZshUserGetsTheDirectory) {
  TempHome home;
  CapturedLog log;
  Env env = home.env;
  env.Set("SHELL", "/bin/bash");
  EXPECT_EQ(setupManagedZdotdir(env, "", "", std::string("/opt/tavix/bin/tavix"), log.logger), "");
  env.Set("SHELL", " /usr/local/bin/zsh ");
  EXPECT_EQ(setupManagedZdotdir(env, "", "", Result<std::string>(Fail(NewError("no executable"))), log.logger), "");
  EXPECT_FALSE(PathExists(home.Join(".tavix"))) << "nothing is written for them";

  const std::string dir = setupManagedZdotdir(env, "work", "", std::string("/opt/tavix/bin/tavix"), log.logger);
  EXPECT_EQ(dir, home.Join(".tavix/profiles/work/agent-zdotdir"));
  for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(*ReadFile(dir + "/.zshrc"), "[ -f '" + home.Join(".zshrc") + "' ] && source '" + home.Join(".zshrc") +
                                            "'\nexport PATH='/opt/tavix/bin':$PATH\n");
  EXPECT_TRUE(log.Lines().empty());

  // A state directory that cannot be made is a warning, not a failure.
  WriteTestFile(home.Join("blocked"), "a file");
  EXPECT_EQ(setupManagedZdotdir(env, "", home.Join("blocked/cfg.json"), std::string("/opt/t/tavix"), log.logger), "");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WRN managed zdotdir: mkdir failed dir=", 0), 0u) << lines[0];
}

TEST(ManagedZdotdirTest, ZshStartedThroughItSourcesTheUsersFilesWithQuotesAndBlanksInPaths) {
  const std::string zsh = testsupport::InstalledShell("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  TempHome base;
  const std::string home = base.Join("it's a home");
  const std::string exeDir = base.Join("the 'tavix' bin");
  testsupport::InstallFakeAgent(exeDir, "tavix");
  // Each of the user's files notes that it ran, in the order zsh reads them.
  for (const char* file : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
    WriteTestFile(home + "/" + file, std::string("print -r -- ") + file + " >> \"$HOME/order\"\n");
  }
  Env env = base.env;
  env.Set("HOME", home);
  env.Set("SHELL", zsh);
  env.Set("PATH", "/usr/bin:/bin");
  CapturedLog log;
  const std::string dir = setupManagedZdotdir(env, "", "", exeDir + "/tavix", log.logger);
  ASSERT_FALSE(dir.empty()) << testing::PrintToString(log.Lines());

  ProcessSpec spec;
  spec.program = zsh;
  spec.args = {"-ilc", "print -r -- \"$PATH\"; whence -p tavix"};
  env.Set("ZDOTDIR", dir);
  spec.env = env.List();
  spec.newSession = true;
  spec.timeout = 10s;
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->err;
  EXPECT_EQ(*ReadFile(home + "/order"), ".zshenv\n.zprofile\n.zshrc\n.zlogin\n");
  auto lines = Split(TrimSpace(r->out), "\n");
  ASSERT_EQ(lines.size(), 2u) << r->out;
  EXPECT_EQ(lines[0].rfind(exeDir + ":", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], exeDir + "/tavix");
}

TEST(ManagedZdotdirTest, ComputedOnceForAllCallers) {
  ManagedZdotdir holder;
  std::atomic<int> setups{0};
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        got[i] = holder.Get([&] {
          ++setups;
          std::this_thread::sleep_for(20ms);
          return std::string();  // a failed set-up is not retried either
        });
      });
    }
  }
  EXPECT_EQ(setups, 1);
  for (const auto& g : got) EXPECT_EQ(g, "");
  EXPECT_EQ(holder.Get([] { return std::string("/again"); }), "");
}

}  // namespace
}  // namespace tavix::daemon
