// The built executable, started as a user starts it.
#include <filesystem>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "binary_run.h"
#include "test_paths.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;

using testapp::runBinary;

// dir is initialised from home and so must stay declared after it. Runs that pass no environment
// get runBinary's default, which sets PATH and no HOME.
class BinaryTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  fs::path dir = home.Path();
};

// Started without arguments the program prints its help on standard output and succeeds, whereas
// an unknown command exits with 1 and writes only its message to standard error.
TEST_F(BinaryTest, HelpVersionAndErrorsThroughTheRealEntry) {
  auto help = runBinary(TAVIX_BINARY, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("Work seamlessly with Tavix from the command line.\n", 0), 0u);
  EXPECT_EQ(help.err, "");

  auto version = runBinary(TAVIX_BINARY, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 2);

  auto unknown = runBinary(TAVIX_BINARY, {"nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown command \"nosuch\" for \"tavix\"\n");
}

// The same executable is started through links with the former name. The second link shows that
// capitals and an .exe ending do not hide it, and the exact comparison of standard error fails if
// the warning is printed twice.
TEST_F(BinaryTest, FormerNameLinkWarnsOnce) {
  for (const char* name : {"pellumo", "PELLUMO.exe"}) {
    fs::path link = dir / name;
    fs::create_symlink(TAVIX_BINARY, link);
    auto r = runBinary(link, {"version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "warning: 'pellumo' is deprecated and will be removed in the next release; use "
              "'tavix'\n");
  }
}

// Only the legacy name is set here, so the debug detail can appear only if its value is carried
// over to the current one.
TEST_F(BinaryTest, LegacyVariablesReachTheCurrentNames) {
  // With the legacy debug switch set, a failing command prints its debug detail.
  auto r = runBinary(TAVIX_BINARY, {"nosuch"}, {"PATH=/usr/bin:/bin", "PELLUMO_DEBUG=1"});
  EXPECT_NE(r.err.find("[debug] unknown command"), std::string::npos) << r.err;
}

TEST_F(BinaryTest, DevelopmentBuildInACheckoutShowsTheDerivedVersion) {
  // A copy of the program inside a fresh repository derives its version from it.
  auto git = [&](const std::string& script) {
    // The commit's identity comes from these variables, and system and user settings are kept out,
    // so the result does not depend on how git is set up on the machine.
    auto r = runBinary("/bin/sh", {"-c", script},
                       {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "GIT_CONFIG_NOSYSTEM=1",
                        "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                        "GIT_COMMITTER_EMAIL=t@t"},
                       dir);
    EXPECT_EQ(r.code, 0) << r.err;
    return TrimSpace(r.out);
  };
  git("git init -q . && echo a > f && git add f && git commit -qm one");
  // Copied after the commit, so the program stays untracked in the repository whose version it is
  // to report.
  fs::copy_file(TAVIX_BINARY, dir / "tavix");
  std::string commit = git("git rev-parse --short HEAD");
  // No working directory is passed, so the repository has to be found from where the program lies.
  auto r = runBinary((dir / "tavix").string(), {"version", "--output", "json"});
  EXPECT_EQ(r.code, 0);
  // The copied program itself is untracked, which does not make the tree dirty.
  bool stamped = r.out.find("\"version\": \"dev\"") == std::string::npos &&
                 r.out.find("v0.0.0-0-g") == std::string::npos;
  // A build with a fixed version prints neither "dev" nor the derived form, and there is nothing
  // to compare. A plain "dev" does enter the branch and fails, because the expected text is
  // v0.0.0-0-g followed by the short commit.
  if (!stamped) {
    EXPECT_NE(r.out.find("\"version\": \"v0.0.0-0-g" + commit + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"commit\": \"" + commit + "\""), std::string::npos) << r.out;
  }
}

TEST_F(BinaryTest, ConcurrentConfigSetsLoseNoUpdate) {
  // Two processes change different keys a hundred times each at the same time; every
  // save keeps the other's latest value.
  std::string exe = TAVIX_BINARY;
  // Each loop stops with status 1 at its first failed save. The two waits name their process
  // because a bare wait returns 0 whatever the loops ended with.
  std::string script =
      "for i in $(seq 1 100); do \"" + exe + "\" config set device_name d$i >/dev/null 2>&1 || exit 1; done & a=$!; "
      "for i in $(seq 1 100); do \"" + exe + "\" config set runtime_name r$i >/dev/null 2>&1 || exit 1; done & b=$!; "
      "wait $a && wait $b";
  // Two hundred program starts: a bound for a hang, under the test's own limit, generous
  // for sanitizer builds on a busy machine.
  auto r = runBinary("/bin/bash", {"-c", script}, {"PATH=/usr/bin:/bin", "HOME=" + dir.string()},
                     "", std::chrono::seconds(240));
  EXPECT_EQ(r.code, 0) << r.err;
  auto show = runBinary(exe, {"config", "show"}, {"PATH=/usr/bin:/bin", "HOME=" + dir.string()});
  // Had one loop's last save written back an old copy of the other's key, a lower number such as
  // d99 would remain here.
  EXPECT_NE(show.out.find("device_name:                       d100\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("runtime_name:                      r100\n"), std::string::npos) << show.out;
}

TEST_F(BinaryTest, TokenLoginInARealTerminal) {
  if (!LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
  testsupport::FakeServer server;
  server.On("GET", "/api/me",
            testsupport::Reply::JSON(200, {{"id", "u1"}, {"name", "Ada"}, {"email", "a@x"}}));
  server.On("GET", "/api/workspaces", testsupport::Reply::JSON(200, Json::array()));

  // A socket of its own, named after this process, keeps the session apart from a tmux server the
  // user already runs and from other runs of this test.
  const std::string socket = "tavix-test-" + std::to_string(::getpid());
  const std::string token = "tavix_pat_pasted0123456789";
  auto tmux = [&](std::vector<std::string> args) {
    // tmux expects the socket option ahead of its command, hence the insertion at the front.
    args.insert(args.begin(), {"-L", socket});
    return runBinary("tmux", args, {"PATH=/usr/bin:/bin", "TERM=xterm", "HOME=" + dir.string()});
  };
  // The sleep keeps the pane open after the login ends; otherwise tmux would close the session and
  // its last screen could not be read.
  std::string command = "env -i HOME=" + dir.string() + " PATH=/usr/bin:/bin TERM=xterm " +
                        TAVIX_BINARY + " login --token --server-url " + server.URL() + "; sleep 60";
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-x", "150", "-y", "20", command}).code, 0);
  // Runs on every way out of the test, also when a failed ASSERT returns early, so no server stays
  // behind.
  ScopeExit cleanup([&] { tmux({"kill-server"}); });

  // Waits for the screen to show `text`; an outside program has no signal to wait on.
  auto screenShows = [&](const std::string& text) {
    // A hundred looks with 50 ms between them give about five seconds plus the time tmux takes.
    // When the text never shows, the last screen is returned so that the caller's failure message
    // can print it.
    for (int i = 0; i < 100; ++i) {
      std::string screen = tmux({"capture-pane", "-p", "-t", "t"}).out;
      if (screen.find(text) != std::string::npos) return screen;
      SleepContext(Context::Background(), std::chrono::milliseconds(50));
    }
    return tmux({"capture-pane", "-p", "-t", "t"}).out;
  };
  // The token may be typed only once the prompt is up.
  std::string prompt = screenShows("Enter your personal access token:");
  ASSERT_NE(prompt.find("Enter your personal access token:"), std::string::npos) << prompt;
  ASSERT_EQ(tmux({"send-keys", "-t", "t", token, "Enter"}).code, 0);
  std::string done = screenShows("Authenticated as Ada (a@x)");
  EXPECT_NE(done.find("Authenticated as Ada (a@x)"), std::string::npos) << done;
  // Standard output alone could not show this: the check is on what the terminal displayed while
  // the token was typed.
  EXPECT_EQ(done.find(token), std::string::npos) << "the pasted token was echoed:\n" << done;
  auto saved = ReadFile((dir / ".tavix/config.json").string());
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find(token), std::string::npos);
}

}  // namespace
}  // namespace tavix
