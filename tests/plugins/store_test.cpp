/*
 * Checks the plugin store on disk: its inventory, its lock, and how plugins are installed,
 * disabled, enabled and removed. The tests put packages, directory installs and configuration
 * entries into a temporary home, by hand or through the manager, call the manager, and then read
 * files and configuration back. The inventory, the packages and the lock file sit under Root(),
 * while directory installs sit under StateDir, so removing a plugin has to clean up both places
 * and the configuration.
 */
#include "plugins/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "cli/config_file.h"
#include "plugin_fixture.h"
#include "support/temp_home.h"

namespace tavix::plugins {
namespace {

using testing::WriteFile;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewManager(home_.env, "", "", "1.0.0");
    ASSERT_TRUE(m) << m.error().Message();
    m_ = *m;
  }

  // Reads the configuration from disk at each call, so the assertions see what the manager saved.
  // If loading fails, the test is marked failed and goes on with an empty configuration.
  cli::CLIConfig config() {
    auto cfg = cli::LoadCLIConfigForInstance(home_.env, "", "");
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : cli::CLIConfig{};
  }

  // A marketplace record for `name` with its package directory on disk.
  Installed record(const std::string& name, const std::string& version) {
    Installed r;
    r.Name = name;
    r.Version = version;
    r.Source = "https://server.test";
    r.ReleaseID = "rel-" + name;
    r.SHA256 = std::string(64, 'a');
    // The directory name is the version and twelve characters that agree with the digest set
    // above: 1.0.0-aaaaaaaaaaaa.
    std::string dir = JoinPath(m_.Root(), "packages", name, version + "-aaaaaaaaaaaa");
    r.ManifestPath = JoinPath(dir, "provider.json");
    r.Environment = {"PATH=" + dir + "/.executables:/usr/bin"};
    // One dependency inside the package, one elsewhere on the machine, and one under packages/foox
    // when the plugin is foo, a path that shares the leading text packages/foo without lying in
    // that directory.
    r.Dependencies = {{"", "inside", "existing", "1.0.0", "", JoinPath(dir, ".dependencies/inside/bin/x"), ""},
                      {"", "machine", "existing", "", "", "/usr/bin/env", ""},
                      {"", "sibling", "existing", "", "", JoinPath(m_.Root(), "packages", name + "x", "bin"), ""}};
    r.SetupInstructions = "log in";
    r.InstalledAt = "2026-01-02T03:04:05.5Z";
    WriteFile(r.ManifestPath, testing::BaseManifest(name, version).dump());
    return r;
  }

  // record() puts just the package on disk; this call is what makes the manager list it. The file
  // is replaced as a whole, so pass all wanted records at once.
  void writeInventory(const std::vector<Installed>& records) {
    OrderedJson j = OrderedJson::object();
    for (const Installed& r : records) j[r.Name] = ToJSON(r);
    ASSERT_FALSE(WriteJSON(JoinPath(m_.Root(), "installed.json"), j));
  }

  testsupport::TempHome home_;
  Manager m_;
};

TEST_F(StoreTest, EmptyStateDirectoryHasAnEmptyInventory) {
  auto inv = m_.Installed();
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_TRUE(inv->empty());
  auto pub = m_.PublicInventory();
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(pub->empty());
  EXPECT_FALSE(m_.ManifestPath("foo"));
  // A file holding null counts as an empty inventory, but broken JSON is an error, not an empty
  // one.
  WriteFile(JoinPath(m_.Root(), "installed.json"), "null");
  EXPECT_TRUE(m_.Installed()->empty());
  WriteFile(JoinPath(m_.Root(), "installed.json"), "{");
  EXPECT_FALSE(m_.Installed());
  EXPECT_FALSE(m_.PublicInventory().has_value());
}

TEST_F(StoreTest, WriteJSONIsAtomicIndentedAndPrivate) {
  std::string path = JoinPath(m_.Root(), "sub", "x.json");
  ASSERT_FALSE(WriteJSON(path, OrderedJson{{"b", 1}, {"a", "<"}}));
  EXPECT_EQ(*ReadFile(path), "{\n  \"b\": 1,\n  \"a\": \"\\u003c\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(PathDir(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the target may remain, so a temporary file used for the write has to be gone.
  EXPECT_EQ(testing::TreeOf(PathDir(path)), (std::set<std::string>{"x.json"}));
}

TEST_F(StoreTest, LockHeldElsewhereFailsAtOnce) {
  // Within this process: a second lock while the first is held.
  int inner = 0;
  // The lock does not nest: the inner call fails even in the thread that holds it, and its
  // callback does not run. Code that runs under the lock must not take it again.
  Error outer = m_.WithLock([&]() -> Error {
    Error err = m_.WithLock([&]() -> Error {
      ++inner;
      return {};
    });
    EXPECT_EQ(err.Message(), "another plugin operation is running");
    return {};
  });
  EXPECT_FALSE(outer);
  EXPECT_EQ(inner, 0);

  // Held by another process: fails at once, and succeeds after that process lets go.
  SubprocessSpec spec;
  spec.program = "flock";
  // The flock tool takes the lock and then starts the shell, so reading its output proves that the
  // lock is held. The cat keeps it until its input closes. The lock's directory exists by now
  // because the first half of the test created it.
  spec.args = {JoinPath(m_.Root(), "install.lock"), "sh", "-c", "echo held; exec cat"};
  spec.stdinMode = Stdio::Pipe();
  auto holder = Subprocess::Start(spec);
  ASSERT_TRUE(holder) << holder.error().Message();
  char buf[16];
  auto n = holder->ReadStdout(Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  Error err = m_.WithLock([] { return Error(); });
  EXPECT_EQ(err ? err.Message() : "", "another plugin operation is running");

  // Preparation and removal take the same lock.
  InstallOutcome removed = m_.Uninstall("foo", "", "");
  EXPECT_EQ(removed.Err ? removed.Err.Message() : "", "another plugin operation is running");

  // Closing the input ends cat; waiting for the exit matters, because the lock stays taken until
  // the process is gone.
  holder->CloseStdin();
  ASSERT_TRUE(holder->Wait(Context::Background()));
  EXPECT_FALSE(m_.WithLock([] { return Error(); }));
}

TEST_F(StoreTest, PublicInventoryHidesLocalPathsAndKeepsScopes) {
  writeInventory({record("zeta", "1.0.0"), record("alpha", "2.0.0")});
  auto pub = m_.PublicInventory();
  ASSERT_TRUE(pub.has_value());
  ASSERT_EQ(pub->size(), 2u);
  EXPECT_EQ((*pub)[0].Name, "alpha");
  EXPECT_EQ((*pub)[1].Name, "zeta");
  for (const Installed& r : *pub) {
    EXPECT_TRUE(r.ManifestPath.empty());
    EXPECT_TRUE(r.Environment.empty());
    ASSERT_EQ(r.Dependencies.size(), 3u);
    EXPECT_EQ(r.Dependencies[0].Scope, "plugin");
    EXPECT_EQ(r.Dependencies[1].Scope, "global");
    // A directory whose name merely starts with the plugin's is not inside it.
    EXPECT_EQ(r.Dependencies[2].Scope, "global");
    for (const DependencyResult& d : r.Dependencies) EXPECT_TRUE(d.Path.empty());
  }
  // Searches the whole JSON text too, which would catch a local path in a field not checked above.
  std::string text = MarshalGo(ToJSON((*pub)[0]));
  EXPECT_EQ(text.find(home_.Path()), std::string::npos) << text;
}

TEST_F(StoreTest, UninstallRemovesEverySourceOfThePlugin) {
  writeInventory({record("foo", "1.0.0"), record("bar", "1.0.0")});
  WriteFile(JoinPath(m_.StateDir, "localrun-providers/foo/provider.json"), "{}");
  ASSERT_TRUE(cli::UpdateCLIConfigForInstance(home_.env, "", "", [](cli::CLIConfig& c) -> Error {
    // The entry is disabled and points elsewhere; it is removed all the same, since it goes by
    // name.
    c.LocalRunProviders["foo"] = {"/x/provider.json", false};
    c.LocalRunProviders["bar"] = {"/y/provider.json", true};
    return {};
  }));
  InstallOutcome out = m_.Uninstall("foo", "", "");
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Record.Name, "foo");
  EXPECT_EQ(out.Record.Version, "1.0.0");
  EXPECT_TRUE(out.Record.ManifestPath.empty());
  EXPECT_TRUE(out.Record.Dependencies.empty());
  EXPECT_FALSE(PathExists(JoinPath(m_.Root(), "packages/foo")));
  EXPECT_FALSE(PathExists(JoinPath(m_.StateDir, "localrun-providers/foo")));
  EXPECT_TRUE(PathExists(JoinPath(m_.Root(), "packages/bar")));
  auto inv = m_.Installed();
  EXPECT_EQ(inv->count("foo"), 0u);
  EXPECT_EQ(inv->count("bar"), 1u);
  EXPECT_EQ(config().LocalRunProviders.count("foo"), 0u);
  EXPECT_EQ(config().LocalRunProviders.count("bar"), 1u);
}

TEST_F(StoreTest, UninstallRefusals) {
  EXPECT_EQ(m_.Uninstall("codex", "", "").Err.Message(), "invalid or built-in plugin name");
  EXPECT_EQ(m_.Uninstall("../x", "", "").Err.Message(), "invalid or built-in plugin name");
  // Nothing was created for a refused name, not even the store root.
  EXPECT_FALSE(PathExists(m_.Root()));

  // Never installed: success, and the inventory is written all the same.
  InstallOutcome none = m_.Uninstall("ghost", "", "");
  ASSERT_FALSE(none.Err) << none.Err.Message();
  EXPECT_EQ(none.Record.Source, "local");
  EXPECT_EQ(*ReadFile(JoinPath(m_.Root(), "installed.json")), "{}");

  // A directory-install root that is a link: refused, and nothing behind it goes.
  testsupport::TempHome elsewhere;
  WriteFile(elsewhere.Join("foo/provider.json"), testing::BaseManifest("foo").dump());
  // symlink fails if the name exists, so this depends on the uninstall above having left no
  // localrun-providers directory.
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), JoinPath(m_.StateDir, "localrun-providers").c_str()), 0);
  EXPECT_EQ(m_.Uninstall("foo", "", "").Err.Message(), "plugin storage root is not an owned directory");
  EXPECT_TRUE(PathExists(elsewhere.Join("foo/provider.json")));
}

TEST_F(StoreTest, UninstallWithExpectedTargetComparesWhatIsInstalled) {
  Installed r = record("foo", "1.0.0");
  writeInventory({r});
  Target t{"foo", "1.0.0", "rel-foo", std::string(64, 'b'), "https://server.test"};
  EXPECT_EQ(m_.Uninstall("foo", "", "", t).Err.Message(),
            "plugin installation changed; refresh the device and retry uninstall");
  EXPECT_TRUE(m_.Installed()->count("foo"));
  // With the digest cleared, the version alone makes the difference: 0.9.0 against the installed
  // 1.0.0.
  t.Version = "0.9.0";
  t.SHA256.clear();
  EXPECT_EQ(m_.Uninstall("foo", "", "", t).Err.Message(),
            "plugin installation changed; refresh the device and retry uninstall");
  // Without a digest only source and version count.
  t.Version = "1.0.0";
  EXPECT_FALSE(m_.Uninstall("foo", "", "", t).Err);
  EXPECT_FALSE(m_.Installed()->count("foo"));
}

TEST_F(StoreTest, DirectoryInstallChecksTheNormalisedName) {
  std::string src = home_.Join("src");
  testing::WritePluginDir(src, testing::BaseManifest("foo"));
  // The mode differs from the usual 0755, so the check on the copy shows that modes are carried
  // over and not reset to a default.
  WriteFile(JoinPath(src, "bin/helper"), "#!/bin/sh\n", 0750);
  // The message quotes the name after trimming and lower-casing: " ../X " is reported as "../x".
  struct Case {
    std::string name;
    std::string message;
  } refused[] = {
      {"../x", "invalid localrun provider name \"../x\""},
      {" ../X ", "invalid localrun provider name \"../x\""},
      {"a/b", "invalid localrun provider name \"a/b\""},
      {"", "invalid localrun provider name \"\""},
      {" Claude", "localrun provider \"claude\" conflicts with a built-in provider"},
      {"kiro-cli", "localrun provider \"kiro-cli\" conflicts with a built-in provider"},
  };
  for (const Case& c : refused) {
    auto got = m_.InstallDirectory(src, c.name, "", "");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  EXPECT_FALSE(PathExists(JoinPath(m_.StateDir, "localrun-providers")));
  EXPECT_TRUE(config().LocalRunProviders.empty());

  auto dest = m_.InstallDirectory(src, " Foo ", "", "");
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_EQ(*dest, JoinPath(m_.StateDir, "localrun-providers/foo"));
  struct stat st {};
  ASSERT_EQ(::stat(JoinPath(*dest, "bin/helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(config().LocalRunProviders.at("foo"), (cli::LocalRunProviderConfig{JoinPath(*dest, "provider.json"), true}));
  // A second install is refused even from the same source; the manager does not overwrite an
  // existing directory.
  auto again = m_.InstallDirectory(src, "foo", "", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "localrun provider \"foo\" is already installed at " + *dest);
}

TEST_F(StoreTest, DisableAndEnableWorkForEverySource) {
  std::string src = home_.Join("src");
  testing::WritePluginDir(src, testing::BaseManifest("dirplug"));
  ASSERT_TRUE(m_.InstallDirectory(src, "dirplug", "", ""));
  writeInventory({record("market", "1.0.0")});
  // A directory install nobody registered in the configuration.
  WriteFile(JoinPath(m_.StateDir, "localrun-providers/bare/provider.json"), "{}");

  // market and bare have no configuration entry at the start, so the first Disable has to create
  // one with the manifest path it found; the checks after the loop compare that path. The manifest
  // of bare is just {}, and both calls accept it.
  for (const std::string name : {"dirplug", "market", "bare"}) {
    ASSERT_FALSE(m_.Disable(name, "", "")) << name;
    EXPECT_FALSE(config().LocalRunProviders.at(name).Enabled) << name;
    Error again = m_.Disable(name, "", "");
    EXPECT_EQ(again ? again.Message() : "", "localrun provider \"" + name + "\" is already disabled");
    ASSERT_FALSE(m_.Enable(name, "", "")) << name;
    EXPECT_TRUE(config().LocalRunProviders.at(name).Enabled) << name;
  }
  EXPECT_EQ(config().LocalRunProviders.at("market").ManifestPath, *m_.ManifestPath("market"));
  EXPECT_EQ(config().LocalRunProviders.at("bare").ManifestPath,
            JoinPath(m_.StateDir, "localrun-providers/bare/provider.json"));

  EXPECT_EQ(m_.Enable("ghost", "", "").Message(), "localrun provider \"ghost\" is not installed");
  EXPECT_EQ(m_.Disable("ghost", "", "").Message(), "localrun provider \"ghost\" is not installed");
  EXPECT_EQ(m_.Disable("codex", "", "").Message(), "built-in localrun provider \"codex\" cannot be disabled");
  EXPECT_EQ(m_.Enable("../x", "", "").Message(), "invalid localrun provider name \"../x\"");
  // A refused Enable or Disable must not leave an entry behind.
  EXPECT_EQ(config().LocalRunProviders.count("ghost"), 0u);
}

TEST_F(StoreTest, RunEnvironmentPutsTheRecordedPathFirst) {
  std::string dir = home_.Join("pkg");
  std::vector<std::string> base = {"PATH=/usr/bin", "HOME=/h"};
  // No install record lies beside the manifest yet, so the base comes back unchanged.
  EXPECT_EQ(RunEnvironment(JoinPath(dir, "provider.json"), base), base);
  Installed r;
  r.Environment = {"PATH=/x/bin", "OTHER=1"};
  ASSERT_FALSE(WriteJSON(JoinPath(dir, ".tavix-install.json"), ToJSON(r)));
  // The recorded PATH goes in front of the inherited one: /x/bin, then /usr/bin. The joined entry
  // moves to the end, and OTHER is not passed on.
  EXPECT_EQ(RunEnvironment(JoinPath(dir, "provider.json"), base),
            (std::vector<std::string>{"HOME=/h", "PATH=/x/bin:/usr/bin"}));
}

}  // namespace
}  // namespace tavix::plugins
