#include "selfupdate/brew.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_home.h"

namespace tavix::selfupdate {
namespace {

namespace fs = std::filesystem;

TEST(BrewTest, KnownPrefixesOnlyMatchBelowTheirCellar) {
  struct Case {
    const char* path;
    const char* prefix;
  } cases[] = {
      {"/usr/local/Cellar/tavix/0.4.5/bin/tavix", "/usr/local"},
      {"/opt/homebrew/Cellar/tavix/1.0.0/bin/tavix", "/opt/homebrew"},
      {"/home/linuxbrew/.linuxbrew/Cellar/tavix/1/bin/tavix", "/home/linuxbrew/.linuxbrew"},
      {"/usr/local/bin/tavix", ""},
      {"/usr/localx/Cellar/tavix/bin/tavix", ""},
      {"/usr/local/Cellarx/tavix", ""},
      {"/home/u/usr/local/Cellar/tavix", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchKnownBrewPrefix(c.path), c.prefix) << c.path;
}

// A brew that answers --prefix with `prefix` (or fails when empty) and records the
// upgrade.
struct FakeBrew {
  std::string prefix;
  BrewOutput upgrade{"==> Upgrading tavix\n", ExitStatus{0, 0, false}};
  std::vector<std::vector<std::string>> calls;

  BrewRunner Runner() {
    return [this](const Context&, const std::vector<std::string>& args, bool combine) -> Result<BrewOutput> {
      calls.push_back(args);
      if (args == std::vector<std::string>{"--prefix"}) {
        EXPECT_FALSE(combine);
        if (prefix.empty()) return Fail(NewError("exec: \"brew\": executable file not found in $PATH"));
        return BrewOutput{prefix + "\n", ExitStatus{0, 0, false}};
      }
      EXPECT_TRUE(combine);
      return upgrade;
    };
  }
};

TEST(BrewTest, InstallIsRecognisedBelowTheCellarOfBrewsPrefixOrAKnownOne) {
  struct Case {
    const char* exe;
    const char* brewPrefix;
    bool brew;
  } cases[] = {
      {"/srv/brew/Cellar/tavix/0.4.5/bin/tavix", "/srv/brew", true},
      {"/srv/brew/Cellar/tavix/0.4.5/bin/tavix", "/srv/brew/", true},
      // A bare text prefix is not enough: neither a sibling directory nor the prefix's
      // own bin directory (which holds links into the Cellar, resolved before the test).
      {"/srv/brewery/Cellar/tavix/bin/tavix", "/srv/brew", false},
      {"/srv/brew/bin/tavix", "/srv/brew", false},
      {"/usr/local/Cellar/tavix/0.4.5/bin/tavix", "", true},
      {"/home/u/.tavix/bin/tavix", "", false},
  };
  for (const Case& c : cases) {
    FakeBrew brew;
    brew.prefix = c.brewPrefix;
    UpdateDeps deps;
    deps.runBrew = brew.Runner();
    deps.runningExecutable = [&] { return Result<std::string>(c.exe); };
    EXPECT_EQ(IsBrewInstall(deps), c.brew) << c.exe << " with prefix " << c.brewPrefix;
  }
}

TEST(BrewTest, LinksAreResolvedBeforeTheTest) {
  testsupport::TempHome home;
  std::string cellar = home.Join("brew/Cellar/tavix/1.0.0/bin");
  ASSERT_FALSE(MkdirAll(cellar, 0755));
  std::ofstream(cellar + "/tavix") << "x";
  ASSERT_FALSE(MkdirAll(home.Join("brew/bin"), 0755));
  fs::create_symlink(cellar + "/tavix", home.Join("brew/bin/tavix"));
  FakeBrew brew;
  brew.prefix = home.Join("brew");
  UpdateDeps deps;
  deps.runBrew = brew.Runner();
  deps.runningExecutable = [&] { return Result<std::string>(home.Join("brew/bin/tavix")); };
  EXPECT_TRUE(IsBrewInstall(deps));
}

TEST(BrewTest, UpgradeKeepsTheOutputAndWrapsTheFailure) {
  FakeBrew brew;
  UpdateDeps deps;
  deps.runBrew = brew.Runner();
  UpdateOutput ok = UpdateViaBrew(deps);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "==> Upgrading tavix\n");
  ASSERT_EQ(brew.calls.size(), 1u);
  EXPECT_EQ(brew.calls[0], (std::vector<std::string>{"upgrade", "tavix-agent/tap/tavix"}));

  brew.upgrade = {"Error: No available formula\n", ExitStatus{1, 0, false}};
  UpdateOutput failed = UpdateViaBrew(deps);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Message(), "brew upgrade failed: exit status 1");
  EXPECT_EQ(failed.output, "Error: No available formula\n");
}

TEST(BrewTest, SystemRunnerFindsBrewOnThePathAndInterleavesItsStreams) {
  testsupport::TempHome home;
  std::string script = home.Join("bin/brew");
  ASSERT_FALSE(MkdirAll(home.Join("bin"), 0755));
  std::ofstream(script) << "#!/bin/sh\n"
                           "if [ \"$1\" = --prefix ]; then echo '  /srv/brew  '; echo noise >&2; exit 0; fi\n"
                           "echo \"one $*\"; echo two >&2; echo three; exit 3\n";
  ::chmod(script.c_str(), 0755);
  UpdateDeps deps;
  deps.runBrew = SystemBrewRunner(home.Join("bin") + ":/usr/bin:/bin");
  EXPECT_EQ(GetBrewPrefix(deps), "/srv/brew");
  UpdateOutput up = UpdateViaBrew(deps);
  EXPECT_EQ(up.output, "one upgrade tavix-agent/tap/tavix\ntwo\nthree\n");
  ASSERT_TRUE(up.err);
  EXPECT_EQ(up.err.Message(), "brew upgrade failed: exit status 3");

  deps.runBrew = SystemBrewRunner("/nonexistent");
  EXPECT_EQ(GetBrewPrefix(deps), "");
  EXPECT_EQ(UpdateViaBrew(deps).err.Message(),
            "brew upgrade failed: exec: \"brew\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tavix::selfupdate
