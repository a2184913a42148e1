/*
 * Runs Manager::Prepare against real files, shell scripts and a loopback https server, then calls
 * the helpers runStep, cleanEnv, setEnv, envPath and probe directly. The fixture packs a plugin
 * directory into a PackageFile, takes the Target's digest from it, and hands both to Prepare;
 * tests then check the returned outcome together with the tree under Root(). SetUp has to write
 * the CA file and publish the helper archive before a manager or a helper manifest is made,
 * because both read that state. Version, digest and source must agree between package and target,
 * and most refusal cases break just one of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/sysinfo.h"
#include "plugin_fixture.h"
#include "plugins/archive.h"
#include "plugins/deps.h"
#include "plugins/store.h"
#include "support/temp_home.h"
#include "support/tls_server.h"
#include "tar_fixture.h"

namespace tavix::plugins {
namespace {

using testing::BaseManifest;
using testing::TreeOf;
using testing::WriteFile;

// The source that target() puts in a Target. The upgrade test swaps it for another one to provoke
// the refusal for a plugin managed elsewhere.
constexpr const char* kSource = "https://server.test";

// One dependency, "helper", that nothing on the machine provides: its recipe downloads
// an archive from a loopback https server and runs the package's install script,
// which copies the program into place and records the environment it was given.
class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() : cert_(testsupport::MakeTestCertificate()), server_(cert_) {}

  // The order matters: manager() copies caFile_ into the Manager, and manifestWithHelper() later
  // hashes helperArchive_, so the bytes served and the bytes hashed are the same string.
  void SetUp() override {
    caFile_ = home_.Join("ca.pem");
    WriteFile(caFile_, cert_.certPem);
    // A single regular file with mode 0755. Its output puts the version between other words and a
    // build number, so the version probe has to pick 1.2.3 out of the line.
    helperArchive_ = testing::Gzip(
        testing::TarOf({{"helper-tool", '0', "#!/bin/sh\necho \"helper version 1.2.3 (build 7)\"\n", 0755}}));
    server_.Route("/helper.tar.gz", 200, helperArchive_);
    m_ = manager(home_, "1.0.0");
  }

  // Takes the home as a parameter so that a test can have a manager with an empty root of its own.
  // The check is EXPECT_TRUE because the ASSERT macros only work in functions returning void.
  Manager manager(testsupport::TempHome& home, const std::string& version) {
    auto m = NewManager(home.env, "", "", version);
    EXPECT_TRUE(m) << m.error().Message();
    m->ExtraCAFile = caFile_;
    Env env = home.env;
    // Three credentials with distinct values, which the install test later searches for in the
    // installer's environment dump. KEEP_ME is the control: it shows that the environment was
    // filtered and not simply emptied.
    env.Set("TAVIX_TOKEN", "tavix-secret");
    env.Set("GITHUB_TOKEN", "gh-secret");
    env.Set("MY_API_KEY", "key-secret");
    env.Set("KEEP_ME", "visible");
    m->Environment = env;
    return *m;
  }

  // The two steps depend on their order: the first unpacks the archive into dl, and the second
  // runs install.sh from the package, which copies dl/helper-tool to bin/helper-tool. The
  // executable named by the recipe exists only after both. The recipe uses the running system's
  // name, so it matches wherever the test runs.
  Json helperDependency(const std::string& url, const std::string& digest) {
    return Json{{"name", "helper"},
                {"command", "helper-tool"},
                {"min_version", "1.0.0"},
                {"install",
                 Json::array({{{"os", platform::OSName()},
                               {"arch", "any"},
                               {"executable", "bin/helper-tool"},
                               {"steps", Json::array({{{"url", url}, {"sha256", digest}, {"target", "dl"}, {"extract", true}},
                                                      {{"command", Json::array({"{package}/install.sh"})}}})}}})}};
  }

  // The package of a plugin directory built from the manifest.
  PackageFile package(const Json& manifest, const std::string& installScript = kInstallScript) {
    // Each call gets a new directory (src-1, src-2 and so on), so no file of an earlier package
    // can end up in a later one.
    std::string dir = home_.Join("src-" + std::to_string(++packages_));
    testing::WritePluginDir(dir, manifest);
    // Written before PackDir, so the script is part of the archive and of its digest. Two packages
    // that differ only in their script therefore have different digests.
    WriteFile(JoinPath(dir, "install.sh"), installScript, 0755);
    return testing::PackDir(dir);
  }

  // Callable only after SetUp, since the recipe's URL comes from the server and its digest from
  // helperArchive_. Tests that need a bad recipe edit the returned JSON.
  Json manifestWithHelper(const std::string& version = "1.0.0") {
    Json m = BaseManifest("my-tool", version);
    m["distribution"]["dependencies"] =
        Json::array({helperDependency(server_.URL("/helper.tar.gz"), Digest(helperArchive_))});
    m["distribution"]["setup_instructions"] = "Run helper login";
    return m;
  }

  // The version is not read from the package. A caller with a 2.0.0 package must pass "2.0.0" too,
  // or Prepare refuses it with an identity mismatch.
  Target target(const PackageFile& pkg, const std::string& version = "1.0.0") {
    return Target{"my-tool", version, "rel-" + version, pkg.Digest(), kSource};
  }

  static constexpr const char* kInstallScript =
      "#!/bin/sh\nset -e\nmkdir -p \"$TAVIX_PLUGIN_PREFIX/bin\"\n"
      "cp \"$TAVIX_PLUGIN_PREFIX/dl/helper-tool\" \"$TAVIX_PLUGIN_PREFIX/bin/helper-tool\"\n"
      "env > \"$TAVIX_PLUGIN_PREFIX/env.txt\"\n";

  testsupport::TempHome home_;
  // Must stay above server_: members are built in declaration order, and the server is constructed
  // from this certificate.
  testsupport::TestCertificate cert_;
  testsupport::TlsServer server_;
  std::string caFile_;
  std::string helperArchive_;
  // Default-constructed at first and replaced in SetUp, once the CA file it refers to has been
  // written.
  Manager m_;
  int packages_ = 0;
};

// Follows one full installation from the reported phases through the record, the files on disk and
// the installer's environment, then repeats the same request.
TEST_F(PrepareTest, InstallsWithADownloadAndAnInstallStep) {
  PackageFile pkg = package(manifestWithHelper());
  std::vector<std::string> phases;
  InstallOutcome out = m_.Prepare(Context::Background(), pkg, target(pkg), false,
                                  [&](const std::string& p) { phases.push_back(p); });
  ASSERT_FALSE(out.Err) << out.Err.Message();
  // The whole sequence is compared, so a phase that is added, dropped or moved fails here. The
  // dependency phase carries the dependency's name after the colon.
  EXPECT_EQ(phases, (std::vector<std::string>{"verifying", "checking_dependencies", "installing_dependency:helper",
                                              "activating"}));
  // The directory is named by the version and the first 12 characters of the digest, so packages
  // with the same version but different contents normally don't share one.
  std::string dir = JoinPath(m_.Root(), "packages/my-tool/1.0.0-" + pkg.Digest().substr(0, 12));
  EXPECT_EQ(out.Record.ManifestPath, JoinPath(dir, "provider.json"));
  EXPECT_EQ(out.Record.SetupInstructions, "Run helper login");
  ASSERT_EQ(out.Record.Dependencies.size(), 1u);
  const DependencyResult& dep = out.Record.Dependencies[0];
  EXPECT_EQ(dep.Status, "installed");
  EXPECT_EQ(dep.Version, "1.2.3");
  EXPECT_EQ(dep.Scope, "plugin");
  EXPECT_EQ(dep.Path, JoinPath(dir, ".dependencies/helper/bin/helper-tool"));
  // The link bears the command's name and points at the absolute path inside the plugin's own
  // dependency directory. One PATH entry for .executables is then enough to reach the program.
  EXPECT_EQ(std::filesystem::read_symlink(JoinPath(dir, ".executables/helper-tool")).string(), dep.Path);
  ASSERT_EQ(out.Record.Environment.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The colon at the
  // end of the prefix shows that .executables comes first and is followed by further entries.
  EXPECT_EQ(out.Record.Environment[0].rfind("PATH=" + dir + "/.executables:", 0), 0u) << out.Record.Environment[0];
  EXPECT_FALSE(out.Record.InstalledAt.empty());

  // Recorded in the inventory and next to the package; nothing left in staging.
  auto inv = m_.Installed();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->at("my-tool").SHA256, pkg.Digest());
  for (const std::string& n : TreeOf(m_.Root())) {
    EXPECT_EQ(n.find(".stage-"), std::string::npos) << n;
    EXPECT_EQ(n.find(".pending-"), std::string::npos) << n;
  }
  // Only the manifest path and a base environment go in, so the PATH entry has to be worked out
  // again from what the installation left on disk. It is expected as the last element, which is
  // also where setEnv puts a variable.
  auto env = RunEnvironment(out.Record.ManifestPath, {"PATH=/usr/bin"});
  EXPECT_EQ(env.back().rfind("PATH=" + dir + "/.executables:", 0), 0u);

  // The installer saw a clean environment.
  std::string installerEnv = *ReadFile(JoinPath(dir, ".dependencies/helper/env.txt"));
  EXPECT_NE(installerEnv.find("KEEP_ME=visible"), std::string::npos);
  EXPECT_NE(installerEnv.find("TAVIX_PLUGIN_PREFIX=" + JoinPath(dir, ".dependencies/helper")), std::string::npos);
  // Searches for the values and not the variable names, so a secret passed on under another name
  // would be found as well.
  for (const char* secret : {"tavix-secret", "gh-secret", "key-secret"}) {
    EXPECT_EQ(installerEnv.find(secret), std::string::npos) << secret;
  }

  // The same target again: the recorded installation, nothing redone.
  phases.clear();
  InstallOutcome again = m_.Prepare(Context::Background(), pkg, target(pkg), false,
                                    [&](const std::string& p) { phases.push_back(p); });
  ASSERT_FALSE(again.Err) << again.Err.Message();
  // No phase is reported when the target is already installed, and the timestamp below is still
  // that of the first run.
  EXPECT_TRUE(phases.empty());
  EXPECT_EQ(again.Record.InstalledAt, out.Record.InstalledAt);
}

// The fourth argument of Prepare asks for a report only. The dependency is resolved as far as
// knowing that its recipe applies, hence "will_install", but no step is run.
TEST_F(PrepareTest, CheckOnlyReportsWhatItWouldInstallAndChangesNothing) {
  PackageFile pkg = package(manifestWithHelper());
  InstallOutcome out = m_.Prepare(Context::Background(), pkg, target(pkg), true);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  ASSERT_EQ(out.Record.Dependencies.size(), 1u);
  EXPECT_EQ(out.Record.Dependencies[0].Status, "will_install");
  EXPECT_EQ(out.Record.Dependencies[0].Scope, "plugin");
  // Empty because no package directory was made that a path could point to.
  EXPECT_TRUE(out.Record.ManifestPath.empty());
  EXPECT_EQ(server_.Requests().size(), 0u);
  // The lock file is the one thing left behind, so a check also creates it. The comparison covers
  // the whole tree, so an inventory or staging directory would fail it.
  EXPECT_EQ(TreeOf(m_.Root()), (std::set<std::string>{"install.lock"}));
}

// The first four cases are refused because the target is malformed or its digest differs. The last
// two have a well-formed target with the right digest and fail only when compared with the
// manifest, which says my-tool 1.0.0.
TEST_F(PrepareTest, RefusalsBeforeAnythingIsInstalled) {
  PackageFile pkg = package(manifestWithHelper());
  struct Case {
    const char* what;
    Target target;
    std::string message;
  } cases[] = {
      {"digest mismatch", {"my-tool", "1.0.0", "r", std::string(64, '0'), kSource},
       "invalid target or package checksum mismatch"},
      {"upper-case digest", {"my-tool", "1.0.0", "r", tavix::ToUpper(pkg.Digest()), kSource},
       "invalid target or package checksum mismatch"},
      {"invalid name", {"../x", "1.0.0", "r", pkg.Digest(), kSource}, "invalid target or package checksum mismatch"},
      {"invalid version", {"my-tool", "v1.0.0", "r", pkg.Digest(), kSource},
       "invalid target or package checksum mismatch"},
      {"other name", {"other-tool", "1.0.0", "r", pkg.Digest(), kSource}, "package identity or platform mismatch"},
      {"other version", {"my-tool", "1.0.1", "r", pkg.Digest(), kSource}, "package identity or platform mismatch"},
  };
  for (const Case& c : cases) {
    InstallOutcome out = m_.Prepare(Context::Background(), pkg, c.target, false);
    EXPECT_EQ(out.Err ? out.Err.Message() : "", c.message) << c.what;
    // The record carries the requested name even when Prepare fails, including a name that was
    // itself refused.
    EXPECT_EQ(out.Record.Name, c.target.Name) << c.what;
    // Looked at after each case because all cases share one root: a directory or inventory written
    // by one would otherwise be blamed on a later one.
    EXPECT_FALSE(PathExists(JoinPath(m_.Root(), "packages"))) << c.what;
    EXPECT_FALSE(PathExists(JoinPath(m_.Root(), "installed.json"))) << c.what;
  }
}

// In semantic versioning "1.2.0-5-gabc" is a prerelease of 1.2.0 and sorts below it, so that build
// is refused while v1.2.0 passes. A version that can't be parsed is refused too, except "dev",
// which meets the minimum.
TEST_F(PrepareTest, MinimumCommandLineVersion) {
  Json manifest = BaseManifest();
  manifest["distribution"]["min_cli_version"] = "1.2.0";
  PackageFile pkg = package(manifest);
  struct Case {
    std::string cli;
    std::string message;
  } cases[] = {
      {"1.1.9", "upgrade Tavix CLI to 1.2.0 or later"},
      {"v1.2.0-5-gabc", "upgrade Tavix CLI to 1.2.0 or later"},
      {"not-a-version", "upgrade Tavix CLI to 1.2.0 or later"},
      {"v1.2.0", ""},
      {"dev", ""},
  };
  for (const Case& c : cases) {
    // A new home for each case, so the count below reflects this run alone. With a shared root the
    // install for v1.2.0 would still be there when "dev" is tried.
    testsupport::TempHome home;
    Manager m = manager(home, c.cli);
    InstallOutcome out = m.Prepare(Context::Background(), pkg, target(pkg), false);
    EXPECT_EQ(out.Err ? out.Err.Message() : "", c.message) << c.cli;
    EXPECT_EQ(m.Installed()->count("my-tool"), c.message.empty() ? 1u : 0u) << c.cli;
  }
}

TEST_F(PrepareTest, UpgradesKeepTheOldVersionAndRefuseDowngradesAndOtherSources) {
  PackageFile v1 = package(BaseManifest("my-tool", "1.0.0"));
  ASSERT_FALSE(m_.Prepare(Context::Background(), v1, target(v1), false).Err);
  PackageFile v2 = package(BaseManifest("my-tool", "2.0.0"));
  InstallOutcome up = m_.Prepare(Context::Background(), v2, target(v2, "2.0.0"), false);
  ASSERT_FALSE(up.Err) << up.Err.Message();
  EXPECT_EQ(m_.Installed()->at("my-tool").Version, "2.0.0");
  // An upgrade adds a directory beside the old one and moves the inventory entry; the files of
  // 1.0.0 stay.
  EXPECT_TRUE(PathExists(JoinPath(m_.Root(), "packages/my-tool/1.0.0-" + v1.Digest().substr(0, 12))));

  // Refused although the 1.0.0 directory is still on disk: the comparison is with the recorded
  // version, now 2.0.0.
  EXPECT_EQ(m_.Prepare(Context::Background(), v1, target(v1), false).Err.Message(), "downgrades are not supported");
  // Same package, version and digest as the current installation, so the source is the only
  // difference. It must be checked before the request can count as already installed.
  Target other = target(v2, "2.0.0");
  other.Source = "https://elsewhere.test";
  EXPECT_EQ(m_.Prepare(Context::Background(), v2, other, false).Err.Message(),
            "plugin is managed by a different marketplace");
  EXPECT_EQ(m_.Installed()->at("my-tool").Version, "2.0.0");
}

// Each case tries to go from 1.0.0 to 1.1.0, a valid upgrade, so the dependency is the only reason
// to fail. The recorded digest and the missing 1.1.0 directory then show that nothing was
// activated.
TEST_F(PrepareTest, FailedDependencyLeavesThePreviousInstallationAlone) {
  PackageFile v1 = package(BaseManifest("my-tool", "1.0.0"));
  ASSERT_FALSE(m_.Prepare(Context::Background(), v1, target(v1), false).Err);
  Installed before = m_.Installed()->at("my-tool");

  struct Case {
    const char* what;
    Json manifest;
    std::string script;
    std::string message;
  };
  Json badDigest = manifestWithHelper("1.1.0");
  // Sixty-four hex digits have the form of a SHA-256 digest, so the recipe is well-formed and the
  // mismatch appears only once the archive has been downloaded.
  badDigest["distribution"]["dependencies"][0]["install"][0]["steps"][0]["sha256"] = std::string(64, 'f');
  Json notFound = manifestWithHelper("1.1.0");
  notFound["distribution"]["dependencies"][0]["install"][0]["steps"][0]["url"] = server_.URL("/missing.tar.gz");
  Json blocked = BaseManifest("my-tool", "1.1.0");
  // The manifest gains windows/amd64, the one platform its recipe covers. The host finds neither
  // an installed program, a bundled copy nor a matching recipe, which makes the dependency
  // "blocked".
  blocked["distribution"]["platforms"].push_back({{"os", "windows"}, {"arch", "amd64"}});
  blocked["distribution"]["dependencies"] = Json::array({{{"name", "helper"},
                                                          {"command", "helper-tool"},
                                                          {"install", Json::array({{{"os", "windows"},
                                                                                    {"arch", "amd64"},
                                                                                    {"executable", "x.exe"},
                                                                                    {"steps", Json::array({{{"command", Json::array({"x"})}}})}}})}}});
  std::vector<Case> cases = {
      {"digest mismatch", badDigest, kInstallScript, "dependency helper: dependency checksum or size check failed"},
      {"not found", notFound, kInstallScript, "dependency helper: dependency download returned 404"},
      {"installer fails and prints a key",
       manifestWithHelper("1.1.0"), "#!/bin/sh\necho 'API_KEY=sk-live-abcdef123456' >&2\nexit 3\n",
       "dependency helper: installer install.sh failed: exit status 3: "},
      {"installer does not install", manifestWithHelper("1.1.0"), "#!/bin/sh\nexit 0\n",
       "dependency helper failed post-install check"},
      {"blocked", blocked, kInstallScript, "dependency helper needs a compatible installation recipe"},
  };
  for (const Case& c : cases) {
    PackageFile pkg = package(c.manifest, c.script);
    InstallOutcome out = m_.Prepare(Context::Background(), pkg, target(pkg, "1.1.0"), false);
    ASSERT_TRUE(out.Err) << c.what;
    // Only the start is compared, since text may follow the expected message, as after "exit
    // status 3: ".
    EXPECT_EQ(out.Err.Message().substr(0, c.message.size()), c.message) << c.what << ": " << out.Err.Message();
    // The failing script prints a key to stderr. The error may quote the installer's output, but
    // the key's value must not be in it.
    EXPECT_EQ(out.Err.Message().find("sk-live-abcdef123456"), std::string::npos) << out.Err.Message();
    EXPECT_FALSE(PathExists(JoinPath(m_.Root(), "packages/my-tool/1.1.0-" + pkg.Digest().substr(0, 12)))) << c.what;
    EXPECT_EQ(m_.Installed()->at("my-tool").SHA256, before.SHA256) << c.what;
    // A blocked dependency is also described in the record, so the caller gets its status and
    // reason and not just the error.
    if (std::string(c.what) == "blocked") {
      ASSERT_EQ(out.Record.Dependencies.size(), 1u);
      EXPECT_EQ(out.Record.Dependencies[0].Status, "blocked");
      EXPECT_EQ(out.Record.Dependencies[0].Message, "No compatible local, bundled or installable dependency");
    }
  }
}

TEST_F(PrepareTest, CancellingEndsARunningInstaller) {
  // exec puts sleep in the shell's place, so the installer is a single process and no child
  // outlives a stopped shell.
  PackageFile pkg = package(manifestWithHelper(), "#!/bin/sh\nexec sleep 120\n");
  // Long enough for the steps before the installer on a loaded machine (the package's
  // expansion must not be what the deadline ends), far shorter than the installer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  auto start = std::chrono::steady_clock::now();
  InstallOutcome out = m_.Prepare(ctx, pkg, target(pkg), false);
  // Prepare has already returned here; it was the three-second deadline that ended the installer,
  // as the message below confirms.
  cancel();
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Message(), "dependency helper: context deadline exceeded");
  // The limit lies well above the 3 second deadline and well below the 120 second sleep, so a slow
  // machine passes but waiting for the installer to finish does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(m_.Installed()->count("my-tool"));
}

TEST_F(PrepareTest, ExistingAndBundledProgramsAreUsedWithoutARecipe) {
  std::string bin = home_.Join("bin");
  WriteFile(JoinPath(bin, "sys-tool"), "#!/bin/sh\necho sys-tool 2.0.0\n", 0755);
  Env env = m_.Environment;
  // Put in front so that this sys-tool is found first; the rest of PATH stays for the programs
  // that scripts need.
  env.Set("PATH", bin + ":" + env.Get("PATH"));
  m_.Environment = env;
  Json manifest = BaseManifest();
  // The installed sys-tool reports 2.0.0. That lies within 1.0.0 to 3.0.0 for "sys", but the upper
  // bound is exclusive, so it fails the maximum of 2.0.0 for "pinned". The bundled copy reports
  // 1.5.0 and passes.
  manifest["distribution"]["dependencies"] = Json::array(
      {{{"name", "sys"}, {"command", "sys-tool"}, {"min_version", "1.0.0"}, {"max_version", "3.0.0"}},
       // On the machine but too new: the bundled copy is used instead.
       {{"name", "pinned"}, {"command", "sys-tool"}, {"max_version", "2.0.0"}, {"bundled", "vendor/sys-tool"}}});
  // Built by hand and not with package(), because the vendored program must be in the directory
  // before it is packed.
  std::string dir = home_.Join("src-bundled");
  testing::WritePluginDir(dir, manifest);
  WriteFile(JoinPath(dir, "vendor/sys-tool"), "#!/bin/sh\necho sys-tool 1.5.0\n", 0755);
  PackageFile pkg = testing::PackDir(dir);
  InstallOutcome out = m_.Prepare(Context::Background(), pkg, target(pkg), false);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  ASSERT_EQ(out.Record.Dependencies.size(), 2u);
  EXPECT_EQ(out.Record.Dependencies[0].Status, "existing");
  EXPECT_EQ(out.Record.Dependencies[0].Version, "2.0.0");
  // A program found on the machine has scope "global", while one that comes with the package has
  // scope "plugin".
  EXPECT_EQ(out.Record.Dependencies[0].Scope, "global");
  EXPECT_EQ(out.Record.Dependencies[1].Status, "bundled");
  EXPECT_EQ(out.Record.Dependencies[1].Version, "1.5.0");
  EXPECT_EQ(out.Record.Dependencies[1].Scope, "plugin");
}

TEST_F(PrepareTest, LeftoversOfAnInterruptedPreparationAreSweptUnderTheLock) {
  PackageFile v1 = package(BaseManifest("my-tool", "1.0.0"));
  ASSERT_FALSE(m_.Prepare(Context::Background(), v1, target(v1), false).Err);
  PackageFile v2 = package(BaseManifest("my-tool", "2.0.0"));
  ASSERT_FALSE(m_.Prepare(Context::Background(), v2, target(v2, "2.0.0"), false).Err);
  std::string old = "packages/my-tool/1.0.0-" + v1.Digest().substr(0, 12);
  std::string current = "packages/my-tool/2.0.0-" + v2.Digest().substr(0, 12);

  // What a killed preparation leaves: staging, temporary files, and package
  // directories that never became the record (one without an install record, one
  // whose record was written after the current one but never reached the inventory).
  WriteFile(JoinPath(m_.Root(), ".stage-dead/provider.json"), "{}");
  WriteFile(JoinPath(m_.Root(), ".pending-123"), "{}");
  // This one lies inside the current package's directory: the file must go while the directory
  // around it stays.
  WriteFile(JoinPath(m_.Root(), current, ".pending-9"), "{}");
  WriteFile(JoinPath(m_.Root(), "packages/my-tool/3.0.0-bbbbbbbbbbbb/provider.json"), "{}");
  Installed late;
  // Far later than any real run, so this directory looks newer than the recorded installation.
  // Being the newest must not save it.
  late.InstalledAt = "2999-01-01T00:00:00Z";
  // Has the current version 2.0.0 but another digest suffix, so the sweep can't go by the version
  // alone.
  ASSERT_FALSE(WriteJSON(JoinPath(m_.Root(), "packages/my-tool/2.0.0-cccccccccccc/.tavix-install.json"), ToJSON(late)));
  // This plugin has no inventory entry at all, so a sweep that walked only the recorded plugins
  // would miss it.
  WriteFile(JoinPath(m_.Root(), "packages/never-recorded/1.0.0-dddddddddddd/provider.json"), "{}");

  // The next preparation, whatever its outcome, sweeps them.
  PackageFile other = package(BaseManifest("other-tool", "1.0.0"));
  Target t = target(other);
  // target() fills in my-tool, which would not match this manifest. Using another plugin shows
  // that the sweep is not limited to the one being prepared.
  t.Name = "other-tool";
  ASSERT_FALSE(m_.Prepare(Context::Background(), other, t, false).Err);
  auto tree = TreeOf(m_.Root());
  for (const std::string& gone : {std::string(".stage-dead"), std::string(".pending-123"), current + "/.pending-9",
                                  std::string("packages/my-tool/3.0.0-bbbbbbbbbbbb"),
                                  std::string("packages/my-tool/2.0.0-cccccccccccc"),
                                  std::string("packages/never-recorded/1.0.0-dddddddddddd")}) {
    EXPECT_EQ(tree.count(gone), 0u) << gone;
  }
  // Kept although it is no longer current: unlike the swept directories, it was once the recorded
  // installation.
  EXPECT_EQ(tree.count(old + "/provider.json"), 1u);
  EXPECT_EQ(tree.count(current + "/provider.json"), 1u);
}

// /moved leads to /tool on the same https server and is followed; /plain leads to http and is
// refused although its digest is right. The last case fetches the right file but expects the
// digest of other bytes.
TEST(DependencyDownload, RedirectsStayOnHttpsAndDigestsAreChecked) {
  testsupport::TempHome home;
  auto cert = testsupport::MakeTestCertificate();
  testsupport::TlsServer server(cert);
  std::string ca = home.Join("ca.pem");
  WriteFile(ca, cert.certPem);
  std::string body = "#!/bin/sh\necho tool 1.0.0\n";
  server.Route("/tool", 200, body);
  server.Route("/moved", 302, "", {{"Location", "/tool"}});
  server.Route("/plain", 302, "", {{"Location", "http://127.0.0.1:1/tool"}});
  struct Case {
    std::string path;
    std::string digest;
    std::string message;
  } cases[] = {
      {"/moved", Digest(body), ""},
      {"/plain", Digest(body), "dependency download failed"},
      {"/tool", Digest("other"), "dependency checksum or size check failed"},
  };
  for (const Case& c : cases) {
    // The path becomes part of the prefix, for example prefix/moved, so a file from one case can't
    // satisfy the check of another.
    std::string prefix = home.Join("prefix" + c.path);
    Step step;
    step.URL = server.URL(c.path);
    step.SHA256 = c.digest;
    step.Target = "bin/tool";
    Error err = runStep(Context::Background(), prefix, home.Path(), {}, step, DownloadSettings{ca});
    EXPECT_EQ(err ? err.Message() : "", c.message) << c.path;
    // The target exists only after success; a file that fails its digest must not be left where it
    // could be run.
    EXPECT_EQ(PathExists(JoinPath(prefix, "bin/tool")), c.message.empty()) << c.path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.Join("prefix/moved/bin/tool").c_str(), &st), 0);
  // The mask drops the file type bits. A download that isn't extracted becomes executable, and
  // only its owner has access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// TAVIX_SERVER_URL holds no credential word and so goes by its prefix, MY_SECRET_X has the word in
// the middle, and pellumo_token is in lower case. What remains keeps its order.
TEST(DependencyEnvironment, CleanEnvDropsCredentialsAndProductVariables) {
  std::vector<std::string> env = {"PATH=/bin",          "TAVIX_SERVER_URL=x", "pellumo_token=y", "GH_TOKEN=z",
                                  "DB_PASSWORD=p",      "OPENAI_API_KEY=k",   "MY_SECRET_X=s",  "AWS_CREDENTIALS=c",
                                  "HOME=/h",            "LANG=C"};
  EXPECT_EQ(cleanEnv(env), (std::vector<std::string>{"PATH=/bin", "HOME=/h", "LANG=C"}));
  // Both PATH entries are removed and one is added at the end, so no older duplicate can win.
  // envPath, below, reads the first of several.
  EXPECT_EQ(setEnv({"A=1", "PATH=/a", "B=2", "PATH=/b"}, "PATH=/c"), (std::vector<std::string>{"A=1", "B=2", "PATH=/c"}));
  EXPECT_EQ(envPath({"A=1", "PATH=/a", "PATH=/b"}), "/a");
}

TEST(DependencyProbe, VersionBoundsAreInclusiveBelowAndExclusiveAbove) {
  testsupport::TempHome home;
  std::string tool = home.Join("tool");
  // Two versions in one line: the first one counts, without its leading v, and not the later
  // 1.2.3.
  WriteFile(tool, "#!/bin/sh\necho \"tool v2.0.0-rc.1 built 1.2.3\"\n", 0755);
  Dependency dep;
  dep.Name = "tool";
  dep.Command = "tool";
  // The tool reports 2.0.0-rc.1. As a minimum that same version passes, as a maximum it fails. A
  // prerelease sorts before its release, so the tool is under a maximum of 2.0.0 but does not
  // reach a minimum of 2.0.0.
  struct Case {
    std::string min, max;
    bool ok;
  } cases[] = {
      {"2.0.0-rc.1", "", true}, {"", "2.0.0-rc.1", false}, {"", "2.0.0", true}, {"2.0.0", "", false},
  };
  for (const Case& c : cases) {
    dep.MinVersion = c.min;
    dep.MaxVersion = c.max;
    ProbeResult p = probe(Context::Background(), tool, {}, dep);
    EXPECT_EQ(p.Satisfied, c.ok) << c.min << ".." << c.max;
    // The version is reported even when the bounds reject it.
    EXPECT_EQ(p.Version, "2.0.0-rc.1");
  }
  // Not executable: not satisfied, nothing run; without bounds nothing is run either.
  WriteFile(home.Join("plain"), "x", 0644);
  EXPECT_FALSE(probe(Context::Background(), home.Join("plain"), {}, Dependency{}).Satisfied);
  EXPECT_TRUE(probe(Context::Background(), home.Join("tool"), {}, Dependency{}).Satisfied);
}

}  // namespace
}  // namespace tavix::plugins
