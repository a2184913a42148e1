// Installing a vendor program from a loopback release: the digest decides before
// anything is unpacked, only a safely named regular file of a sane size is taken, and
// the program appears under its name only through a link that replaces nothing.
#include "daemon/connectors/install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/sha256.h"
#include "connectors_fixture.h"
#include "support/fake_server.h"
#include "support/tar_fixture.h"
#include "support/temp_home.h"

namespace tavix::daemon::connectors {
namespace {

using testsupport::Gzip;
using testsupport::Reply;
using testsupport::TarEntry;
using testsupport::TarOf;

// The tests pack this text into archives and compare the installed file with it byte for byte.
const std::string kProgram = "#!/bin/sh\necho installed\n";

// Installs into a temporary home from a loopback server. A test scripts the server's answer for an
// archive path, builds a pin whose digest fits that archive, and calls install(); it then checks
// the error text and what is left in binDir(). Because the pin matches by default, a refusal comes
// from the one thing the test has changed.
class ConnectorInstall : public ::testing::Test {
 protected:
  // Starts from the built-in dws pin so that the archive name keeps its real pattern, then
  // replaces the sources and the digest table. "test-os" is its one row, which keeps the tests
  // independent of the machine they run on.
  releasePin pin(const std::string& archive, std::vector<std::string> sources = {}) {
    releasePin p = builtinReleaseTable().dws;
    p.sources = sources.empty() ? std::vector<std::string>{server.URL() + "/rel"} : std::move(sources);
    p.checksums = {{"test-os", Sha256Hex(archive)}};
    return p;
  }
  Result<std::string> install(const vendorSpec& v, const releasePin& p) {
    return installConnectorBinary(Context::Background(), v, p, home.Path(), "test-os");
  }
  std::string binDir() const { return home.Join(".local/bin"); }

  testsupport::TempHome home;
  testsupport::FakeServer server;
};

TEST_F(ConnectorInstall, APinnedArchiveInstallsItsProgram) {
  // Both dws entries match by their last path component, so the order in the archive decides. The
  // wanted one is stored with mode 0600 to show that the installed mode does not come from the
  // archive.
  const std::string archive =
      Gzip(TarOf({{"dws-test/", '5'}, {"dws-test/README", '0', "x"}, {"dws-test/dws", '0', kProgram, 0600},
                  {"other/dws", '0', "second match"}}));
  server.On("GET", "/rel/dws-test-os.tar.gz", Reply::Status(200, archive));
  Result<std::string> got = install(dwsSpec(), pin(archive));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, home.Join(".local/bin/dws"));
  EXPECT_EQ(ReadFile(*got).value_or(""), kProgram) << "the first matching entry";
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode has to be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // dirEntries also lists names starting with a dot, so a hidden temporary file would be seen.
  EXPECT_EQ(testing::dirEntries(binDir()), std::vector<std::string>{"dws"}) << "no temporary file left";

  // An existing program is never replaced.
  Result<std::string> again = install(dwsSpec(), pin(archive));
  // The digest still fits, so this install gets as far as publishing and fails there because the
  // name is taken. The message is matched by its start alone, and the failed attempt must clean up
  // after itself.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind("publish binary: link ", 0), 0u) << again.error().Message();
  EXPECT_EQ(testing::dirEntries(binDir()), std::vector<std::string>{"dws"});
}

TEST_F(ConnectorInstall, HostileOrBrokenArchivesInstallNothing) {
  // The size is set by hand to 128 * 1048576 + 1 = 134217729 bytes, so the entry is refused for
  // its stated size.
  TarEntry huge("dws", '0');
  huge.rawSize = true;
  huge.size = (std::int64_t{128} << 20) + 1;
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error;
  };
  // The errors fall into two groups. An entry with an unsafe name, another spelling or a type
  // other than regular file ('1' hard link, '2' symbolic link, '5' directory) is passed over, so
  // the program counts as missing. A regular file with the right name but a bad size stops the
  // install with a size error.
  const std::vector<Case> cases = {
      {"traversal", {{"../dws", '0', kProgram}}, "binary missing from archive"},
      {"absolute", {{"/usr/bin/dws", '0', kProgram}}, "binary missing from archive"},
      {"backslash", {{"a\\dws", '0', kProgram}}, "binary missing from archive"},
      {"symbolic link", {{"dws", '2', "", 0777, "/bin/sh"}}, "binary missing from archive"},
      {"hard link", {{"x", '0', kProgram}, {"dws", '1', "", 0755, "x"}}, "binary missing from archive"},
      {"directory", {{"dws/", '5'}}, "binary missing from archive"},
      {"other case", {{"DWS", '0', kProgram}}, "binary missing from archive"},
      {"empty", {{"dws", '0', ""}}, "invalid binary size"},
      {"oversize", {huge}, "invalid binary size"},
  };
  for (const Case& c : cases) {
    const std::string archive = Gzip(TarOf(c.entries));
    server.On("GET", "/rel/dws-test-os.tar.gz", Reply::Status(200, archive));
    // The digest is computed from each bad archive itself, so the checksum passes and the refusal
    // must come from the contents.
    Result<std::string> got = install(dwsSpec(), pin(archive));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    // dirEntries returns nothing for a directory it cannot read, so this holds whether or not the
    // install had already created it.
    EXPECT_TRUE(testing::dirEntries(binDir()).empty()) << c.name;
  }
}

TEST_F(ConnectorInstall, TheDigestAndTheAnswerDecideBeforeUnpacking) {
  const std::string archive = Gzip(TarOf({{"dws", '0', kProgram}}));
  server.On("GET", "/rel/dws-test-os.tar.gz", Reply::Status(200, archive));
  // The served archive is sound and would install; the digest alone is wrong.
  releasePin wrong = pin(archive);
  wrong.checksums["test-os"] = Sha256Hex("another archive");
  EXPECT_EQ(install(dwsSpec(), wrong).error().Message(), "checksum mismatch");

  server.On("GET", "/rel/dws-test-os.tar.gz", Reply::Status(404, "gone"));
  EXPECT_EQ(install(dwsSpec(), pin(archive)).error().Message(), "download HTTP 404");

  // The body is 64 * 1048576 + 1 = 67108865 bytes. It would not match the pinned digest either, so
  // getting the size error shows that the size is judged first.
  server.On("GET", "/rel/dws-test-os.tar.gz", Reply::Status(200, std::string((std::size_t{64} << 20) + 1, 'z')));
  EXPECT_EQ(install(dwsSpec(), pin(archive)).error().Message(), "invalid download size");
  EXPECT_TRUE(testing::dirEntries(binDir()).empty());

  // A row with an empty digest differs from no row at all: the platform is known but nothing
  // vouches for its archive, so the install stops with its own message.
  releasePin unpinned = pin(archive);
  unpinned.checksums["test-os"] = "";
  EXPECT_EQ(install(dwsSpec(), unpinned).error().Message(), "no pinned checksum for test-os");
  // A platform without a row stops before anything is created.
  testsupport::TempHome bare;
  EXPECT_EQ(installConnectorBinary(Context::Background(), dwsSpec(), pin(archive), bare.Path(), "plan9-mips")
                .error()
                .Message(),
            "unsupported platform");
  EXPECT_FALSE(PathExists(bare.Join(".local")));
}

TEST_F(ConnectorInstall, FeishuTriesItsSecondSourceWhenTheFirstFails) {
  const std::string archive = Gzip(TarOf({{"lark-cli", '0', kProgram}}));
  releasePin p = builtinReleaseTable().lark;
  p.sources = {server.URL() + "/mirror", server.URL() + "/vendor"};
  p.checksums = {{"test-os", Sha256Hex(archive)}};
  // The two sources fail in different ways, one with a wrong body under status 200 and one with a
  // 404. The caller gets one message covering both, where dws names the exact cause.
  server.On("GET", "/mirror/lark-cli-1.0.90-test-os.tar.gz", Reply::Status(200, "tampered"));
  server.On("GET", "/vendor/lark-cli-1.0.90-test-os.tar.gz", Reply::Status(404));
  EXPECT_EQ(install(larkSpec(), p).error().Message(), "download or checksum verification failed");
  EXPECT_TRUE(testing::dirEntries(binDir()).empty());

  // The first source keeps serving the tampered body, so success now proves that a checksum
  // mismatch moves on to the next source.
  server.On("GET", "/vendor/lark-cli-1.0.90-test-os.tar.gz", Reply::Status(200, archive));
  Result<std::string> got = install(larkSpec(), p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ReadFile(home.Join(".local/bin/lark-cli")).value_or(""), kProgram);
}

TEST_F(ConnectorInstall, APackagerReplacesDigestsAndTheDownloadLocation) {
  testsupport::TempHome files;
  const std::string digest(64, 'a');
  // The digest is 64 hex digits, the length of a SHA-256; "NOT HEX" sits beside it to show that
  // one bad entry does not discard the rest of the file.
  ASSERT_FALSE(WriteFileAtomic(files.Join("sums.json"),
                               R"({"dws":{"linux-amd64":")" + digest + R"(","darwin-arm64":"NOT HEX"},"lark-cli":{"x-y":")" +
                                   digest + R"("}})",
                               0644));
  Env env;
  env.Set("TAVIX_CONNECTOR_CHECKSUMS_FILE", files.Join("sums.json"));
  env.Set("TAVIX_CONNECTOR_RELEASE_BASE_URL", "http://127.0.0.1:9/mirror/");
  releaseTable t = loadReleaseTable(env, {});
  EXPECT_EQ(t.dws.checksums["linux-amd64"], digest);
  // operator[] yields an empty string for a missing row as well, so this check accepts either
  // form.
  EXPECT_EQ(t.dws.checksums["darwin-arm64"], "") << "an invalid digest is left out";
  EXPECT_EQ(t.lark.checksums["x-y"], digest);
  // The trailing slash of the configured address is dropped, and that address becomes the sole
  // source for both programs.
  EXPECT_EQ(t.dws.sources, std::vector<std::string>{"http://127.0.0.1:9/mirror"});
  EXPECT_EQ(t.lark.sources, std::vector<std::string>{"http://127.0.0.1:9/mirror"});
  EXPECT_EQ(t.lark.archiveName("darwin-arm64"), "lark-cli-1.0.90-darwin-arm64.tar.gz");
  // A platform without a row is refused as unsupported, so dropping one of these from either table
  // would end installs there.
  for (const char* p : {"linux-amd64", "linux-arm64", "windows-amd64", "windows-arm64", "darwin-amd64", "darwin-arm64"}) {
    EXPECT_EQ(builtinReleaseTable().dws.checksums.count(p), 1u) << p;
    EXPECT_EQ(builtinReleaseTable().lark.checksums.count(p), 1u) << p;
  }
}

}  // namespace
}  // namespace tavix::daemon::connectors
