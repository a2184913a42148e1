/*
 * Checks how Remote talks to the marketplace: Resolve picks a release and artifact from a JSON
 * listing, Download turns an artifact id into a local package with its digest, and Publish uploads
 * a file and may submit the release. Tests register replies first, make the call, and then read
 * the server's request log to see what was sent or, just as important, not sent. The final test
 * chains Resolve and Download over https with a test certificate authority.
 */
#include "plugins/remote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "plugin_fixture.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "support/tls_server.h"

namespace tavix::plugins {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

const std::string kBase = std::string(kMarketplacePath);

// The digest is made from the id ("a1" gives "sha-a1"), so a test can tell which artifact a target
// came from. The manifest's version 0.0.0 differs from the versions used for the releases around
// it, and min_cli_version is left out unless given.
Json artifact(const std::string& id, const std::string& os, const std::string& arch,
              const std::string& minCLI = "") {
  Json m = testing::BaseManifest("foo", "0.0.0");
  m["distribution"]["platforms"] = Json::array({{{"os", os}, {"arch", arch}}});
  if (!minCLI.empty()) m["distribution"]["min_cli_version"] = minCLI;
  return Json{{"id", id}, {"sha256", "sha-" + id}, {"package", {{"manifest", m}, {"files", {"adapter"}}}}};
}

Json release(const std::string& id, const std::string& version, const std::string& status, Json artifacts) {
  return Json{{"id", id}, {"name", "foo"}, {"version", version}, {"status", status}, {"artifacts", artifacts}};
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL is given with a trailing slash, yet Resolve is expected to report the source as
    // server_.URL(), without the addition.
    auto client = cli::NewAPIClient(server_.URL() + "/", "", "tok-1");
    // Download sends this in X-Client-Version. Resolve gets the CLI version to check against as an
    // argument.
    client->Version = "1.5.0";
    remote_.Client = client;
  }

  FakeServer server_;
  Remote remote_;
};

TEST_F(RemoteTest, ResolveChoosesTheNewestCompatibleRelease) {
  // Each entry tests one rule: r120b repeats a version, and the first listed wins; r130b is a
  // prerelease, chosen only when asked for; r140 is not published; r150 needs CLI 2.0.0; and rbad
  // would be the newest if its "v9.0.0" were accepted as a version.
  server_.On("GET", kBase + "/plugins/foo",
             Reply::JSON(200, Json::array({
                                  release("r120", "1.2.0", "published", Json::array({artifact("a1", "linux", "amd64")})),
                                  release("r120b", "1.2.0", "published", Json::array({artifact("a1b", "linux", "amd64")})),
                                  release("r130b", "1.3.0-beta.1", "published",
                                          Json::array({artifact("a2", "linux", "amd64")})),
                                  release("r140", "1.4.0", "in_review", Json::array({artifact("a3", "linux", "amd64")})),
                                  release("r110", "1.1.0", "published",
                                          Json::array({artifact("a4", "darwin", "arm64"), artifact("a5", "darwin", "any")})),
                                  release("r150", "1.5.0", "published",
                                          Json::array({artifact("a6", "linux", "amd64", "2.0.0")})),
                                  release("rbad", "v9.0.0", "published", Json::array({artifact("a7", "linux", "amd64")})),
                              })));
  // On linux with CLI 1.5.0, r150 is ruled out by its minimum and the choice falls to r120.
  // "2.0.0-rc.1" sorts before 2.0.0 and gives the same result, while "dev" passes the minimum. On
  // darwin, amd64 matches only the "any" artifact a5, and arm64 gets its own a4.
  struct Case {
    std::string version, os, arch, cli;
    std::string release, artifact;  // empty: no candidate
  } cases[] = {
      {"", "linux", "amd64", "1.5.0", "r120", "a1"},
      {"1.3.0-beta.1", "linux", "amd64", "1.5.0", "r130b", "a2"},
      {"v1.2.0", "linux", "amd64", "1.5.0", "", ""},
      {"1.4.0", "linux", "amd64", "1.5.0", "", ""},
      {"", "darwin", "amd64", "1.5.0", "r110", "a5"},
      {"", "darwin", "arm64", "1.5.0", "r110", "a4"},
      {"", "linux", "amd64", "dev", "r150", "a6"},
      {"", "linux", "amd64", "v2.0.0", "r150", "a6"},
      {"", "linux", "amd64", "2.0.0-rc.1", "r120", "a1"},
      {"", "windows", "amd64", "1.5.0", "", ""},
  };
  for (const Case& c : cases) {
    auto got = remote_.Resolve(Context::Background(), "foo", c.version, c.os, c.arch, c.cli);
    std::string what = c.version + "/" + c.os + "/" + c.arch + "/" + c.cli;
    if (c.release.empty()) {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().Message(), "no published version compatible with this platform and CLI") << what;
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error().Message();
    EXPECT_EQ(got->Target.ReleaseID, c.release) << what;
    EXPECT_EQ(got->Artifact.ID, c.artifact) << what;
    EXPECT_EQ(got->Target.SHA256, "sha-" + c.artifact) << what;
    EXPECT_EQ(got->Target.Name, "foo");
    EXPECT_EQ(got->Target.Source, server_.URL());
  }
  // An unchanged count shows that the name is refused before anything is sent, so "../foo" never
  // becomes part of a request path.
  std::size_t asked = server_.Requests().size();
  auto bad = remote_.Resolve(Context::Background(), "../foo", "", "linux", "amd64", "dev");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid plugin name");
  EXPECT_EQ(server_.Requests().size(), asked);
}

TEST_F(RemoteTest, DownloadStreamsThePackageAndNeverFollowsARedirect) {
  // The route is registered with a plain slash, while the raw target checked below must hold %2F:
  // the id has to travel as one path segment.
  server_.On("GET", kBase + "/artifacts/a/b/download", Reply::Status(200, "package bytes"));
  auto pkg = remote_.Download(Context::Background(), "a/b");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(*ReadFile(pkg->Path()), "package bytes");
  EXPECT_EQ(pkg->Digest(), Digest("package bytes"));
  auto req = server_.RequestsTo("GET", kBase + "/artifacts/a/b/download");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].target, kBase + "/artifacts/a%2Fb/download");
  EXPECT_EQ(req[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req[0].Header("Content-Type"), "application/gzip");
  EXPECT_EQ(req[0].Header("X-Client-Version"), "1.5.0");

  // The redirect points back at this same server, so following it would show up in the request log
  // that is checked at the end.
  server_.On("GET", kBase + "/artifacts/moved/download",
             Reply::Status(302, "").WithHeader("Location", server_.URL() + "/elsewhere"));
  server_.On("GET", kBase + "/artifacts/denied/download", Reply::JSON(403, {{"error", "forbidden"}}));
  server_.On("GET", kBase + "/artifacts/broken/download", Reply::Text(500, "<html>"));
  struct Case {
    // The text of a JSON "error" field is added to the message. The HTML body of the 500 reply is
    // not, so that message ends after the colon and space.
    std::string id, message;
  } cases[] = {
      {"moved", "marketplace returned 302: "},
      {"denied", "marketplace returned 403: forbidden"},
      {"broken", "marketplace returned 500: "},
  };
  for (const Case& c : cases) {
    auto got = remote_.Download(Context::Background(), c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  EXPECT_TRUE(server_.RequestsTo("GET", "/elsewhere").empty());
}

TEST_F(RemoteTest, PublishUploadsTheFileAndSubmitsUnlessDraft) {
  testsupport::TempHome home;
  std::string path = home.Join("foo.tar.gz");
  testing::WriteFile(path, "gzip bytes");
  // The release id contains a space, so Publish must encode it for the submit path; the server is
  // matched here by the decoded form.
  server_.On("POST", kBase + "/packages", Reply::JSON(201, {{"release_id", "rel 1"}}));
  server_.On("POST", kBase + "/releases/rel 1/submit", Reply::JSON(200, Json::object()));

  // The last argument marks a draft: the package is uploaded and gets its release id, but no
  // submit request follows.
  Remote::Published draft = remote_.Publish(Context::Background(), path, true);
  ASSERT_FALSE(draft.Err) << draft.Err.Message();
  EXPECT_EQ(draft.ReleaseID, "rel 1");
  EXPECT_TRUE(server_.RequestsTo("POST", kBase + "/releases/rel 1/submit").empty());
  auto upload = server_.RequestsTo("POST", kBase + "/packages");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].body, "gzip bytes");
  EXPECT_EQ(upload[0].Header("Content-Type"), "application/gzip");

  Remote::Published submitted = remote_.Publish(Context::Background(), path, false);
  ASSERT_FALSE(submitted.Err) << submitted.Err.Message();
  auto submit = server_.RequestsTo("POST", kBase + "/releases/rel 1/submit");
  // The log still holds the requests of the draft run, so a count of one means that only the
  // second call submitted.
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(submit[0].body, "{}");

  // Too large: refused before any request.
  std::string big = home.Join("big.tar.gz");
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extends the empty file to one byte over the limit without writing any data, so the test needs
  // no large buffer.
  ASSERT_EQ(::ftruncate(fd, kMaxPackageBytes + 1), 0);
  ::close(fd);
  std::size_t before = server_.Requests().size();
  EXPECT_EQ(remote_.Publish(Context::Background(), big, true).Err.Message(), "package exceeds upload limit");
  EXPECT_EQ(server_.Requests().size(), before);
}

// Asks for arm64 where the listing offers only an "any" artifact, then downloads by the id that
// Resolve returned.
TEST(RemoteTls, ResolveAndDownloadOverHttpsWithATestAuthority) {
  testsupport::TempHome home;
  auto cert = testsupport::MakeTestCertificate();
  testsupport::TlsServer server(cert);
  std::string ca = home.Join("ca.pem");
  testing::WriteFile(ca, cert.certPem);
  server.Route(kBase + "/plugins/foo",
               200, Json::array({release("r1", "1.0.0", "published", Json::array({artifact("a1", "linux", "any")}))}).dump(),
               {{"Content-Type", "application/json"}});
  server.Route(kBase + "/artifacts/a1/download", 200, "bytes");
  auto client = cli::NewAPIClient(server.URL(), "", "tok");
  // WithExtraCAFile returns the client to use, so its result has to be assigned back. Without the
  // extra authority the server's test certificate would not verify.
  client->HTTPClient = client->HTTPClient.WithExtraCAFile(ca);
  Remote remote{client};
  auto resolved = remote.Resolve(Context::Background(), "foo", "", "linux", "arm64", "dev");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->Target.Source, server.URL());
  auto pkg = remote.Download(Context::Background(), resolved->Artifact.ID);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(pkg->Digest(), Digest("bytes"));
}

}  // namespace
}  // namespace tavix::plugins
