// `tavix update` run as a user runs it: the real executable, copied into a directory of
// its own, updating itself from a local https manifest server whose certificate only
// this test trusts.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "platform/sysinfo.h"
#include "selfupdate/archive_kit.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tls_server.h"
#include "test_paths.h"

namespace tavix::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::MakeTarGz;
using testing::TarEntry;

// A shell script takes the place of the new binary, so a test can run the replaced file and tell
// from its output which version is installed.
constexpr const char* kNewBuild = "#!/bin/sh\necho replaced by 0.2.0\n";

// The code starts at -1, which none of the expected exit statuses (0, 1, 2) equals, so a process
// that never ran cannot pass for one that did.
struct Ran {
  int code = -1;
  std::string out, err;
};

// A program that exits with an error still counts as run: its status and both output streams come
// back for the caller to check. Only a failure of RunProcess itself fails the test here, and the
// caller then gets a default Ran with code -1.
Ran run(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.timeout = std::chrono::seconds(60);
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return {};
  return {r->exitCode, r->out, r->err};
}

// Taken from the built executable, not from the installed copy, so it stays a valid reference
// after an update has changed the copy. The static makes the file be read and hashed once per test
// process.
const std::string& originalHash() {
  static const std::string hash = Sha256Hex(ReadFile(TAVIX_BINARY).value_or(""));
  return hash;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. After a failed stat the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any child process reads it.
    std::ofstream(caFile) << cert.certPem;
    installAt(home.Join("install"));
    // A checkout tagged v0.1.0 beside the executable makes the unstamped build report
    // that version, as a development build does.
    git("git init -q . && git commit -q --allow-empty -m one && git tag v0.1.0");
  }

  // Moves installDir and exe to the new place, so later calls of git, update and expectUntouched
  // work on the copy made last. The Homebrew test relies on this when it installs a second time.
  void installAt(const std::string& dir) {
    installDir = dir;
    exe = dir + "/tavix";
    ASSERT_FALSE(MkdirAll(dir, 0755));
    fs::copy_file(TAVIX_BINARY, exe, fs::copy_options::overwrite_existing);
    // 0751 is an unusual mode, so a replacement written with a common one such as 0755 or 0644
    // shows up in modeOf.
    ASSERT_EQ(::chmod(exe.c_str(), 0751), 0);
  }

  // Runs in installDir, so installAt must come first. The identity variables let the commit
  // succeed without any user configuration, and the temporary HOME with GIT_CONFIG_NOSYSTEM keeps
  // the machine's own git settings out.
  void git(const std::string& script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.dir = installDir;
    spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                        "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                                        "GIT_COMMITTER_EMAIL=t@t"};
    auto r = RunProcess(Context::Background(), spec);
    ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().Message());
  }

  // The manifest for 0.2.0 with this build's asset; `edit` changes the asset.
  void serve(const std::string& archive, const std::function<void(Json&)>& edit = nullptr) {
    // The checksum is computed from the archive being served, so without an edit the manifest and
    // the download agree.
    Json asset = {{"os", platform::OSName()},
                  {"arch", platform::ArchName()},
                  {"download_url", server.URL("/dl/tavix-0.2.0.tar.gz")},
                  {"checksum", Sha256Hex(archive)}};
    // The edit runs on the finished asset but before it goes into the manifest, so it can change
    // or erase any default field.
    if (edit) edit(asset);
    Json manifest = {{"version", "0.2.0"}, {"assets", {asset}}};
    server.Route("/manifest.json", 200, manifest.dump());
    server.Route("/dl/tavix-0.2.0.tar.gz", 200, archive);
  }

  // The test certificate is trusted only when the CA file variable is passed. PATH comes from the
  // member at call time, so a test that changes it must do so before this call.
  Ran update(const std::string& manifestURL, bool trustTestCA = true) {
    std::vector<std::string> env = {"HOME=" + home.Path(), "PATH=" + path, "TAVIX_UPDATE_MANIFEST_URL=" + manifestURL};
    if (trustTestCA) env.push_back("TAVIX_UPDATE_CA_FILE=" + caFile);
    return run(exe, {"update"}, env);
  }

  // Untouched means the same bytes, the same mode and no entry beginning with tavix-update-
  // directly inside the install directory, so a refusal that leaves a work file behind fails too.
  void expectUntouched() {
    EXPECT_EQ(Sha256Hex(ReadFile(exe).value_or("")), originalHash());
    EXPECT_EQ(modeOf(exe), 0751u);
    for (const auto& e : fs::directory_iterator(installDir)) {
      EXPECT_FALSE(HasPrefix(e.path().filename().string(), "tavix-update-")) << e.path();
    }
  }

  // Members are initialised in the order of declaration: cert must stand before server, which is
  // built from it, and home before caFile, which is a path inside it.
  testsupport::TempHome home;
  testsupport::TestCertificate cert = testsupport::MakeTestCertificate();
  testsupport::TlsServer server{cert};
  std::string caFile = home.Join("test-ca.pem");
  std::string path = "/usr/bin:/bin";
  std::string installDir, exe;
};

// The whole successful path: the binary sits in a versioned folder of the archive next to a
// README, and only the binary may reach the install directory.
TEST_F(UpdateCommandTest, ReplacesTheExecutableAtomicallyKeepingItsMode) {
  serve(MakeTarGz({TarEntry::File("tavix-0.2.0/tavix", kNewBuild), TarEntry::File("tavix-0.2.0/README", "x")}));
  Ran r = update(server.URL("/manifest.json"));
  ASSERT_EQ(r.code, 0) << r.err;
  // The commit hash differs from run to run, so its first seven characters are taken from the
  // output itself. The rest is compared exactly, and a longer hash would fail because ", built"
  // must follow the seventh character.
  EXPECT_EQ(r.err, "Current version: v0.1.0 (commit: " + Split(r.err, "commit: ").at(1).substr(0, 7) +
                       ", built: unknown)\n"
                       "Install path:     " + exe + "\n"
                       "Latest version:  0.2.0\n\n"
                       "Downloading 0.2.0 from configured update manifest...\n"
                       "Downloaded tavix-0.2.0.tar.gz from manifest and replaced " + exe + "\n"
                       "Update complete.\n");
  // The download reads the manifest again and checks that it still names 0.2.0.
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{"/manifest.json", "/manifest.json", "/dl/tavix-0.2.0.tar.gz"}));
  EXPECT_EQ(ReadFile(exe).value_or(""), kNewBuild);
  EXPECT_EQ(modeOf(exe), 0751u);
  // Starting the new file shows that it can really be executed, which equal bytes and mode bits
  // alone do not.
  EXPECT_EQ(run(exe, {}, {"PATH=/usr/bin:/bin"}).out, "replaced by 0.2.0\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(installDir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. The exact list shows that neither the README nor a
  // temporary file was left; .git comes from SetUp.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".git", "tavix"}));
}

// The expected output includes the "Downloading" line, so each case gets past the version check
// and is refused at the download or after it. Such refusals exit with 1, unlike network failures,
// which exit with 2.
TEST_F(UpdateCommandTest, RefusalsSayWhyAndLeaveTheExecutableUntouched) {
  std::string good = MakeTarGz({TarEntry::File("tavix", kNewBuild)});
  // The setups are functions because the cases share one server and the same routes. Run while the
  // table was being built, each would overwrite the routes of the one before.
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // gives the manifest URL
    std::string message;
  } cases[] = {
      {"checksum mismatch",
       [&] {
         // 64 zeros have the length of a SHA-256 digest in hex, so the value fails by not matching
         // rather than by its form.
         serve(good, [](Json& a) { a["checksum"] = std::string(64, '0'); });
         return server.URL("/manifest.json");
       },
       "update failed: verify manifest download: checksum mismatch for \"tavix-0.2.0.tar.gz\": expected " +
           std::string(64, '0') + ", got " + Sha256Hex(good)},
      {"asset without checksum",
       [&] {
         serve(good, [](Json& a) { a.erase("checksum"); });
         return server.URL("/manifest.json");
       },
       std::string("update failed: manifest asset has empty checksum for ") + platform::OSName() + "/" +
           platform::ArchName()},
      {"path-escaping archive",
       [&] {
         // serve hashes this archive too, so its checksum is right and the refusal has to come
         // from the extraction.
         serve(MakeTarGz({TarEntry::File("../../tavix", kNewBuild)}));
         return server.URL("/manifest.json");
       },
       "update failed: extract binary: unsafe archive entry \"../../tavix\": path leaves the archive"},
      {"archive over http",
       [&] {
         serve(good, [](Json& a) { a["download_url"] = "http://downloads.example.com/tavix-0.2.0.tar.gz"; });
         return server.URL("/manifest.json");
       },
       "update failed: download from manifest URL failed: download URL "
       "\"http://downloads.example.com/tavix-0.2.0.tar.gz\" must use https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = update(c.setup());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(HasSuffix(r.err, "Downloading 0.2.0 from configured update manifest...\n" + c.message + "\n")) << r.err;
    expectUntouched();
  }
}

TEST_F(UpdateCommandTest, AManifestThatCannotBeTrustedIsNeverUsed) {
  // The manifest and archive are valid, so only the URL scheme or the certificate can be the
  // reason for the failure.
  serve(MakeTarGz({TarEntry::File("tavix", kNewBuild)}));
  struct Case {
    const char* name;
    std::string url;
    bool trust;
    std::string warning;
    int code;
  } cases[] = {
      {"http manifest", "http://updates.example.com/cli/manifest.json", true,
       "update manifest URL \"http://updates.example.com/cli/manifest.json\" must use https", 1},
      // Trusting the test certificate is this test's choice, not the program's. A
      // certificate that is not trusted is a network failure like any other command's.
      {"unknown certificate authority", server.URL("/manifest.json"), false,
       "Could not establish a secure connection to the Tavix server (TLS/certificate error). Check your system "
       "clock and CA certificates.\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = update(c.url, c.trust);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find("Warning: could not check latest version: " + c.warning), std::string::npos) << r.err;
    EXPECT_TRUE(HasSuffix(r.err, "could not determine latest version from update manifest\n")) << r.err;
    expectUntouched();
  }
  // With the untrusted certificate the client gives up during the TLS handshake, before it sends
  // an HTTP request, so the server has nothing to record.
  EXPECT_TRUE(server.Requests().empty());
}

// A release host that cannot be reached reads as every other command's network
// failure: the plain sentence, and exit status 2.
TEST_F(UpdateCommandTest, NetworkFailuresSayItPlainlyAndExitTwo) {
  // The plain http address is loopback, and the expected error is a failed connection, not the
  // "must use https" refusal that other http hosts get.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  const std::string sentence =
      "Could not connect to the Tavix server. Make sure the server address is correct and reachable.\nServer: " + refused;
  Ran manifest = update(refused + "/manifest.json");
  EXPECT_EQ(manifest.code, 2);
  EXPECT_TRUE(HasSuffix(manifest.err, "Warning: could not check latest version: " + sentence +
                                          "\ncould not determine latest version from update manifest\n"))
      << manifest.err;

  // Here the manifest comes from the live server and only the archive address is dead, so the same
  // sentence now follows "update failed" instead of the version check warning.
  serve(MakeTarGz({TarEntry::File("tavix", kNewBuild)}),
        [&](Json& a) { a["download_url"] = refused + "/dl/tavix-0.2.0.tar.gz"; });
  Ran archive = update(server.URL("/manifest.json"));
  EXPECT_EQ(archive.code, 2);
  EXPECT_TRUE(HasSuffix(archive.err, "Downloading 0.2.0 from configured update manifest...\nupdate failed: " +
                                         sentence + "\n"))
      << archive.err;
  // The low-level wording of a failed connection must not leak into what the user reads.
  for (const Ran& r : {manifest, archive}) EXPECT_EQ(r.err.find("dial tcp"), std::string::npos) << r.err;
  expectUntouched();
}

TEST_F(UpdateCommandTest, TheSameVersionIsAlreadyUpToDate) {
  // The asset list is empty, so the run can succeed only if equal versions end it before an asset
  // is looked for.
  server.Route("/manifest.json", 200, R"({"version":"v0.1.0","assets":[]})");
  Ran r = update(server.URL("/manifest.json"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(HasSuffix(r.err, "\nAlready up to date.\n")) << r.err;
  expectUntouched();
}

TEST_F(UpdateCommandTest, AHomebrewInstallIsUpgradedThroughBrewAndNeverFetchesTheManifest) {
  // The path lies under the prefix that the fake brew reports. This directory holds no tagged
  // checkout, and the comparison below starts at the install path line, after the version.
  installAt(home.Join("brew/Cellar/tavix/0.1.0/bin"));
  std::string fakeBin = home.Join("fakebin");
  ASSERT_FALSE(MkdirAll(fakeBin, 0755));
  // Any command other than --prefix and upgrade exits with 1. The upgrade echoes its argument,
  // which exposes the formula name, and writes to both streams; both lines are expected on the
  // updater's stderr.
  std::ofstream(fakeBin + "/brew") << "#!/bin/sh\n"
                                      "case \"$1\" in\n"
                                      "  --prefix) echo '" + home.Join("brew") + "' ;;\n"
                                      "  upgrade) echo \"==> Upgrading $2\"; echo 'warning: slow mirror' >&2 ;;\n"
                                      "  *) exit 1 ;;\n"
                                      "esac\n";
  ASSERT_EQ(::chmod((fakeBin + "/brew").c_str(), 0755), 0);
  path = fakeBin + ":/usr/bin:/bin";
  // A newer version is on offer, so an empty request list means that the manifest was not
  // consulted, not that there was nothing to find.
  serve(MakeTarGz({TarEntry::File("tavix", kNewBuild)}));

  Ran r = update(server.URL("/manifest.json"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(HasSuffix(r.err, "Install path:     " + exe +
                                   "\nUpdating via Homebrew...\n==> Upgrading tavix-agent/tap/tavix\n"
                                   "warning: slow mirror\n\nUpdate complete.\n"))
      << r.err;
  EXPECT_TRUE(server.Requests().empty());
  expectUntouched();
}

}  // namespace
}  // namespace tavix::selfupdate
