#include "selfupdate/install.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "platform/sysinfo.h"
#include "selfupdate/archive_kit.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::MakeTarGz;
using testing::TarEntry;
using testsupport::FakeServer;
using testsupport::Reply;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VerifyChecksumTest, CaseIgnoredButNotBlanks) {
  std::string sum = Sha256Hex("data");
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verifyAssetSHA256("data", sum, "a.tar.gz"));
  EXPECT_FALSE(verifyAssetSHA256("data", upper, "a.tar.gz"));
  EXPECT_EQ(verifyAssetSHA256("data", sum + " ", "a.tar.gz").Message(),
            "checksum mismatch for \"a.tar.gz\": expected " + sum + " , got " + sum);
  EXPECT_EQ(verifyAssetSHA256("data", "", "a.tar.gz").Message(), "empty expected checksum for \"a.tar.gz\"");
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MkdirAll(binDir, 0755));
    std::ofstream(exe) << "old build";
    ::chmod(exe.c_str(), 0751);
    deps.env = home.env;
    deps.env.Set("TAVIX_UPDATE_MANIFEST_URL", server.URL() + "/manifest.json");
    deps.runningExecutable = [this] { return Result<std::string>(exe); };
  }

  // A manifest for `version` whose asset for this build points at /a.tar.gz.
  void serve(const std::string& version, const std::string& archive, std::string checksum = "") {
    if (checksum.empty()) checksum = Sha256Hex(archive);
    Json asset = {{"os", platform::OSName()}, {"arch", platform::ArchName()},
                  {"download_url", server.URL() + "/dl/a.tar.gz"}, {"checksum", checksum}};
    server.On("GET", "/manifest.json", Reply::JSON(200, {{"version", version}, {"assets", {asset}}}));
    server.On("GET", "/dl/a.tar.gz", Reply::Text(200, archive));
  }
  Result<std::string> update(const std::string& target) {
    return updateViaManifestDownloadWithTimeoutForInstance("", "", target, Duration::zero(), deps);
  }
  void expectUntouched() {
    EXPECT_EQ(ReadFile(exe).value_or(""), "old build");
    EXPECT_EQ(modeOf(exe), 0751u);
    EXPECT_EQ(namesIn(binDir), std::vector<std::string>{"tavix"});
  }

  testsupport::TempHome home;
  FakeServer server;
  std::string binDir = home.Join("opt/bin");
  std::string exe = binDir + "/tavix";
  UpdateDeps deps;
};

TEST_F(InstallTest, ReplacesTheResolvedExecutableKeepingItsMode) {
  // Started through a link: the file behind it is replaced, the link stays.
  std::string link = home.Join("tavix-link");
  fs::create_symlink(exe, link);
  deps.runningExecutable = [&] { return Result<std::string>(link); };
  serve("v0.5.0", MakeTarGz({TarEntry::File("dist/tavix", "new build")}));

  auto done = update(" 0.5.0 ");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done, "Downloaded a.tar.gz from manifest and replaced " + exe);
  EXPECT_EQ(ReadFile(exe).value_or(""), "new build");
  EXPECT_EQ(modeOf(exe), 0751u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(namesIn(binDir), std::vector<std::string>{"tavix"});
}

TEST_F(InstallTest, RefusalsLeaveTheExecutableUntouched) {
  std::string good = MakeTarGz({TarEntry::File("tavix", "new build")});
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string target;
    std::string message;
    bool downloads;
  } cases[] = {
      {"target mismatch", [&] { serve("0.5.0", good); }, "0.6.0",
       "configured update manifest version \"0.5.0\" does not match requested target \"0.6.0\"", false},
      {"checksum mismatch", [&] { serve("0.5.0", good, std::string(64, 'a')); }, "0.5.0",
       "verify manifest download: checksum mismatch for \"a.tar.gz\": expected " + std::string(64, 'a') + ", got " +
           Sha256Hex(good),
       true},
      {"empty checksum", [&] { serve("0.5.0", good, " "); }, "0.5.0",
       std::string("manifest asset has empty checksum for ") + platform::OSName() + "/" + platform::ArchName(), false},
      {"escaping archive",
       [&] { serve("0.5.0", MakeTarGz({TarEntry::File("tavix", "x"), TarEntry::Symlink("tavix.d", "/usr/bin")})); },
       "0.5.0", "extract binary: unsafe archive entry \"tavix.d\": link to \"/usr/bin\" leaves the archive", true},
      {"no binary", [&] { serve("0.5.0", MakeTarGz({TarEntry::File("README", "x")})); }, "0.5.0",
       "extract binary: binary \"tavix\" not found in archive", true},
      {"download fails",
       [&] {
         serve("0.5.0", good);
         server.On("GET", "/dl/a.tar.gz", Reply::Status(404));
       },
       "0.5.0", "download from manifest URL failed: HTTP 404 from " + server.URL() + "/dl/a.tar.gz", true},
      {"no asset for this build",
       [&] { server.On("GET", "/manifest.json", Reply::JSON(200, {{"version", "0.5.0"}, {"assets", Json::array()}})); },
       "0.5.0", std::string("no manifest asset for ") + platform::OSName() + "/" + platform::ArchName(), false},
      {"manifest unreachable", [&] { server.On("GET", "/manifest.json", Reply::Status(503)); }, "0.5.0",
       "fetch manifest: update manifest returned 503", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::size_t before = server.RequestsTo("GET", "/dl/a.tar.gz").size();
    auto done = update(c.target);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.message);
    EXPECT_EQ(server.RequestsTo("GET", "/dl/a.tar.gz").size() - before, c.downloads ? 1u : 0u);
    expectUntouched();
  }
}

// An executable whose directory cannot be written is found out before the archive is
// downloaded (sysfs refuses new files even to root, as a read-only directory would).
TEST_F(InstallTest, AnExecutableThatCannotBeReplacedIsFoundOutBeforeTheDownload) {
  serve("0.5.0", MakeTarGz({TarEntry::File("tavix", "new build")}));
  deps.runningExecutable = [] { return Result<std::string>("/sys/kernel/uevent_seqnum"); };
  auto done = update("0.5.0");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(),
            "cannot replace /sys/kernel/uevent_seqnum: its directory /sys/kernel cannot be written (permission "
            "denied); run the update as a user who can write there, or reinstall tavix where you can");
  EXPECT_TRUE(server.RequestsTo("GET", "/dl/a.tar.gz").empty());
}

TEST_F(InstallTest, InstalledPathPrefersTheManagedInstall) {
  auto path = ResolveInstalledBinaryPath(deps);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, exe);
  std::string managed = home.Join(".tavix/bin/tavix");
  ASSERT_FALSE(MkdirAll(PathDir(managed), 0755));
  std::ofstream(managed) << "managed";
  EXPECT_EQ(ResolveInstalledBinaryPath(deps).value_or(""), managed);
  deps.env.Unset("HOME");
  EXPECT_EQ(ResolveInstalledBinaryPath(deps).error().Message(), "resolve user home: $HOME is not defined");
}

TEST_F(InstallTest, AFailedRenameLeavesNoTemporaryFile) {
  // The target is a directory: the temporary file is written, the rename fails.
  std::string dirTarget = binDir + "/sub";
  ASSERT_FALSE(MkdirAll(dirTarget + "/inner", 0755));
  Error err = replaceExecutable(dirTarget, "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("replace binary: rename ", 0), 0u) << err.Message();
  EXPECT_EQ(namesIn(binDir), (std::vector<std::string>{"sub", "tavix"}));
  EXPECT_EQ(replaceExecutable(binDir + "/none", "data").Message(),
            "stat original binary: stat " + binDir + "/none: no such file or directory");
}

}  // namespace
}  // namespace tavix::selfupdate
