// The built executable, started as a user starts it.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code;
  std::string out, err;
};

Ran runBinary(const std::string& program, std::vector<std::string> args,
              std::vector<std::string> env = {"PATH=/usr/bin:/bin"}, const std::string& dir = "",
              Duration timeout = std::chrono::seconds(20)) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.dir = dir;
  spec.timeout = timeout;
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  if (!r) return {-1, "", ""};
  return {r->exitCode, r->out, r->err};
}

class BinaryTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  fs::path dir = home.Path();
};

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

TEST_F(BinaryTest, LegacyVariablesReachTheCurrentNames) {
  // With the legacy debug switch set, a failing command prints its debug detail.
  auto r = runBinary(TAVIX_BINARY, {"nosuch"}, {"PATH=/usr/bin:/bin", "PELLUMO_DEBUG=1"});
  EXPECT_NE(r.err.find("[debug] unknown command"), std::string::npos) << r.err;
}

TEST_F(BinaryTest, DevelopmentBuildInACheckoutShowsTheDerivedVersion) {
  // A copy of the program inside a fresh repository derives its version from it.
  auto git = [&](const std::string& script) {
    auto r = runBinary("/bin/sh", {"-c", script},
                       {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "GIT_CONFIG_NOSYSTEM=1",
                        "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                        "GIT_COMMITTER_EMAIL=t@t"},
                       dir);
    EXPECT_EQ(r.code, 0) << r.err;
    return TrimSpace(r.out);
  };
  git("git init -q . && echo a > f && git add f && git commit -qm one");
  fs::copy_file(TAVIX_BINARY, dir / "tavix");
  std::string commit = git("git rev-parse --short HEAD");
  auto r = runBinary((dir / "tavix").string(), {"version", "--output", "json"});
  EXPECT_EQ(r.code, 0);
  // The copied program itself is untracked, which does not make the tree dirty.
  bool stamped = r.out.find("\"version\": \"dev\"") == std::string::npos &&
                 r.out.find("v0.0.0-0-g") == std::string::npos;
  if (!stamped) {
    EXPECT_NE(r.out.find("\"version\": \"v0.0.0-0-g" + commit + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"commit\": \"" + commit + "\""), std::string::npos) << r.out;
  }
}

TEST_F(BinaryTest, ConcurrentConfigSetsLoseNoUpdate) {
  // Two processes change different keys a hundred times each at the same time; every
  // save keeps the other's latest value.
  std::string exe = TAVIX_BINARY;
  std::string script =
      "for i in $(seq 1 100); do \"" + exe + "\" config set device_name d$i >/dev/null 2>&1 || exit 1; done & a=$!; "
      "for i in $(seq 1 100); do \"" + exe + "\" config set runtime_name r$i >/dev/null 2>&1 || exit 1; done & b=$!; "
      "wait $a && wait $b";
  // Two hundred program starts: generous for sanitizer builds on a slow machine.
  auto r = runBinary("/bin/bash", {"-c", script}, {"PATH=/usr/bin:/bin", "HOME=" + dir.string()},
                     "", std::chrono::seconds(100));
  EXPECT_EQ(r.code, 0) << r.err;
  auto show = runBinary(exe, {"config", "show"}, {"PATH=/usr/bin:/bin", "HOME=" + dir.string()});
  EXPECT_NE(show.out.find("device_name:                       d100\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("runtime_name:                      r100\n"), std::string::npos) << show.out;
}

}  // namespace
}  // namespace tavix
