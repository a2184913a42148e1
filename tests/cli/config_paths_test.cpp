/*
 * Checks how a profile name and an optional explicit path become a config file path and a state
 * directory, and which error comes back when HOME is missing. One table feeds the same inputs to
 * CLIConfigPathForInstance and StateDirForInstance, so the two answers are checked as a pair. The
 * environment is passed in as an Env value, but relative paths still depend on the process's
 * working directory.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/config_file.h"
#include "support/temp_home.h"

namespace tavix::cli {
namespace {

std::string cwd() {
  char buf[4096];
  EXPECT_NE(::getcwd(buf, sizeof buf), nullptr);
  return buf;
}

TEST(CLIConfigPathsTest, InstancesNameTheirFileAndStateDirectory) {
  testsupport::TempHome home;
  home.env.Set("CFG_DIR", home.Join("cfgs"));
  const std::string h = home.Path();
  struct Case {
    std::string profile, configPath, file, stateDir;
  };
  // An explicit path beats the profile and its parent becomes the state directory. "
  // ~/cfg/../my.json " is trimmed, ~ becomes h, and cfg/.. cancels out, leaving h/my.json and h. A
  // path of blanks counts as none, while a profile name keeps its blanks. An unset variable
  // expands to nothing, giving /z.json; ~other and a lone $ stay literal and are joined to the
  // working directory.
  const Case cases[] = {
      {"", "", h + "/.tavix/config.json", h + "/.tavix"},
      {"work", "", h + "/.tavix/profiles/work/config.json", h + "/.tavix/profiles/work"},
      {" work ", "", h + "/.tavix/profiles/ work /config.json", h + "/.tavix/profiles/ work "},
      {"work", " \t", h + "/.tavix/profiles/work/config.json", h + "/.tavix/profiles/work"},
      {"work", h + "/etc//a/./b.json", h + "/etc/a/b.json", h + "/etc/a"},
      {"", " ~/cfg/../my.json ", h + "/my.json", h},
      {"", "~/", h, PathDir(h)},
      {"", "~", h, PathDir(h)},
      {"", "$HOME/x.json", h + "/x.json", h},
      {"", "${CFG_DIR}/y.json", h + "/cfgs/y.json", h + "/cfgs"},
      {"", "$NOT_SET_ANYWHERE/z.json", "/z.json", "/"},
      {"", "$/a.json", JoinPath(cwd(), "$/a.json"), JoinPath(cwd(), "$")},
      {"", "rel.json", JoinPath(cwd(), "rel.json"), cwd()},
      {"", "~other/x.json", JoinPath(cwd(), "~other/x.json"), JoinPath(cwd(), "~other")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("profile=\"" + c.profile + "\" config=\"" + c.configPath + "\"");
    auto file = CLIConfigPathForInstance(home.env, c.profile, c.configPath);
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(*file, c.file);
    auto dir = StateDirForInstance(home.env, c.profile, c.configPath);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, c.stateDir);
  }
  auto profileDir = ProfileDir(home.env, "p");
  ASSERT_TRUE(profileDir);
  EXPECT_EQ(*profileDir, h + "/.tavix/profiles/p");
  EXPECT_FALSE(PathExists(h + "/.tavix")) << "resolving paths creates nothing";
}

TEST(CLIConfigPathsTest, WithoutAHomeDirectoryEachOperationSaysWhatItWasDoing) {
  // The prefix of each message tells which step needed HOME; StateDirForInstance reports the
  // profile directory because it was given no explicit path.
  const Env noHome = Env::FromList({"PATH=/usr/bin"});
  EXPECT_EQ(CLIConfigPathForProfile(noHome, "").error().Message(),
            "resolve CLI config path: $HOME is not defined");
  EXPECT_EQ(ProfileDir(noHome, "p").error().Message(), "resolve profile dir: $HOME is not defined");
  EXPECT_EQ(StateDirForInstance(noHome, "", "").error().Message(),
            "resolve profile dir: $HOME is not defined");
  EXPECT_EQ(CLIConfigPathForInstance(noHome, "", "~/c.json").error().Message(),
            "resolve home directory for config path: $HOME is not defined");
  EXPECT_EQ(LoadCLIConfigForProfile(noHome, "").error().Message(),
            "resolve CLI config path: $HOME is not defined");
  // An absolute explicit path needs no home directory.
  auto abs = CLIConfigPathForInstance(noHome, "", "/etc/x.json");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "/etc/x.json");
}

}  // namespace
}  // namespace tavix::cli
