#include "selfupdate/manifest.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "support/tls_server.h"

namespace tavix::selfupdate {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

class ManifestTest : public ::testing::Test {
 protected:
  UpdateDeps deps() {
    UpdateDeps d;
    d.env = home.env;
    d.officialManifestURL = "https://official.invalid/cli/manifest.json";
    return d;
  }
  void writeFile(const std::string& rel, const std::string& text) {
    ASSERT_FALSE(MkdirAll(PathDir(home.Join(rel)), 0700));
    std::ofstream(home.Join(rel)) << text;
  }

  testsupport::TempHome home;
};

TEST_F(ManifestTest, UrlComesFromEnvironmentThenConfigurationThenMarkerThenTheOfficialOne) {
  UpdateDeps d = deps();
  EXPECT_EQ(resolveUpdateManifestURLForInstance(d, "", ""), "https://official.invalid/cli/manifest.json");
  writeFile(".tavix/bin/.install-source.json",
            R"({"install_channel":"managed-manifest","manifest_url":" https://marker.invalid/m.json "})");
  EXPECT_EQ(resolveUpdateManifestURLForInstance(d, "", ""), "https://marker.invalid/m.json");
  // A configuration that does not load is passed over.
  writeFile(".tavix/config.json", "{not json");
  EXPECT_EQ(resolveUpdateManifestURLForInstance(d, "", ""), "https://marker.invalid/m.json");
  writeFile(".tavix/config.json", R"({"update_manifest_url":" https://config.invalid/m.json "})");
  EXPECT_EQ(resolveUpdateManifestURLForInstance(d, "", ""), "https://config.invalid/m.json");
  // Another profile has a configuration of its own.
  writeFile(".tavix/profiles/dev/config.json", R"({"update_manifest_url":"https://dev.invalid/m.json"})");
  EXPECT_EQ(resolveUpdateManifestURLForInstance(d, "dev", ""), "https://dev.invalid/m.json");
  d.env.Set("TAVIX_UPDATE_MANIFEST_URL", " \t ");
  EXPECT_EQ(resolveUpdateManifestURLForInstance(d, "", ""), "https://config.invalid/m.json");
  d.env.Set("TAVIX_UPDATE_MANIFEST_URL", " https://env.invalid/m.json ");
  EXPECT_EQ(resolveUpdateManifestURLForInstance(d, "", ""), "https://env.invalid/m.json");
}

TEST_F(ManifestTest, OnlyHttpsOrLoopbackIsFetched) {
  for (const char* ok : {"https://releases.example.com/cli/manifest.json", "http://127.0.0.1:8080/m.json",
                         "http://localhost/m.json", "http://[::1]:9/m.json", "HTTPS://Releases.Example.com/x"}) {
    EXPECT_FALSE(requireSecureURL(ok, "update manifest URL")) << ok;
  }
  for (const char* bad : {"http://releases.example.com/m.json", "http://127.0.0.1.example.com/m.json",
                          "ftp://releases.example.com/m.json", "file:///etc/passwd", "releases.example.com/m.json",
                          "https:///nohost", ""}) {
    Error err = requireSecureURL(bad, "update manifest URL");
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), std::string("update manifest URL \"") + bad + "\" must use https");
  }
  // The password of a URL stays out of the message.
  EXPECT_EQ(requireSecureURL("http://u:secret@example.com/m", "download URL").Message(),
            "download URL \"http://u:xxxxx@example.com/m\" must use https");
}

TEST_F(ManifestTest, FetchChecksStatusBodyAndVersion) {
  FakeServer server;
  server.On("GET", "/ok", Reply::Text(200, R"({"version":"0.5.0","release_notes":"n","assets":[
      {"os":"darwin","arch":"amd64","download_url":"https://x/a.tar.gz","checksum":"ab"},
      {"os":"linux","arch":"amd64","download_url":"https://x/b.tar.gz","checksum":"cd","archive_name":"b"}]} trailing)"));
  server.On("GET", "/missing", Reply::Status(404, "gone"));
  server.On("GET", "/blank", Reply::JSON(200, {{"version", "  "}}));
  server.On("GET", "/bad", Reply::Text(200, "{"));
  server.On("GET", "/assets", Reply::Text(200, R"({"version":"1.0.0","assets":{"os":"linux"}})"));
  UpdateDeps d = deps();

  auto m = FetchUpdateManifestFromURL(" " + server.URL() + "/ok ", d);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "0.5.0");
  ASSERT_EQ(m->Assets.size(), 2u);
  EXPECT_EQ(m->Assets[1].ArchiveName, "b");
  EXPECT_EQ(server.RequestsTo("GET", "/ok").at(0).Header("Accept"), "application/json");

  auto asset = FindManifestAsset(*m, "linux", "amd64");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->URL, "https://x/b.tar.gz");
  EXPECT_EQ(FindManifestAsset(*m, "darwin", "arm64").error().Message(), "no manifest asset for darwin/arm64");
  EXPECT_EQ(FindManifestAsset(*m, "Darwin", "amd64").error().Message(), "no manifest asset for Darwin/amd64");

  EXPECT_EQ(FetchUpdateManifestFromURL(server.URL() + "/missing", d).error().Message(), "update manifest returned 404");
  EXPECT_EQ(FetchUpdateManifestFromURL(server.URL() + "/blank", d).error().Message(), "update manifest missing version");
  // What is wrong with a manifest is said in plain words, not in the parser's.
  EXPECT_EQ(FetchUpdateManifestFromURL(server.URL() + "/bad", d).error().Message(),
            "the update manifest is not valid JSON (it goes wrong at line 1, column 2)");
  EXPECT_EQ(FetchUpdateManifestFromURL(server.URL() + "/assets", d).error().Message(),
            "the update manifest's \"assets\" is an object, not a list of assets");
  struct Case {
    std::string body, message;
  };
  const Case cases[] = {
      {"[1]", "the update manifest is a list, not an object with a version and its assets"},
      {R"({"version": 2})", "the update manifest's \"version\" is a number, not text"},
      {R"({"version": "1", "assets": [7]})", "an asset of the update manifest is a number, not an object"},
      {R"({"version": "1", "assets": [{"os": {}}]})",
       "the update manifest is not usable: an asset's \"os\" is an object, not text"},
  };
  for (const Case& c : cases) {
    auto m = DecodeUpdateManifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().Message(), c.message);
  }
  // Refused before any request is made.
  EXPECT_EQ(FetchUpdateManifestFromURL("http://releases.example.com/m.json", d).error().Message(),
            "update manifest URL \"http://releases.example.com/m.json\" must use https");
}

// A redirect to a plain address is refused before it is followed: nothing goes out in
// clear. Redirects that stay on allowed addresses are followed, and the final answer
// alone reaches the caller.
TEST_F(ManifestTest, ARedirectToAPlainAddressIsRefusedBeforeItIsFollowed) {
  FakeServer server;
  server.On("GET", "/away", Reply::Status(302, "moved").WithHeader("Location", "http://downloads.invalid/m.json"));
  server.On("GET", "/hop", Reply::Status(301, "moved").WithHeader("Location", "/m.json"));
  server.On("GET", "/m.json", Reply::JSON(200, {{"version", "3.0.0"}}));
  UpdateDeps d = deps();
  EXPECT_EQ(FetchUpdateManifestFromURL(server.URL() + "/away", d).error().Message(),
            "redirect target \"http://downloads.invalid/m.json\" must use https");
  EXPECT_EQ(server.Requests().size(), 1u);
  auto m = FetchUpdateManifestFromURL(server.URL() + "/hop", d);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "3.0.0");
  server.On("GET", "/loop", Reply::Status(302).WithHeader("Location", "/loop"));
  EXPECT_EQ(FetchUpdateManifestFromURL(server.URL() + "/loop", d).error().Message(),
            "update manifest URL \"" + server.URL() + "/loop\": stopped after 10 redirects");
}

TEST_F(ManifestTest, HttpsIsVerifiedAgainstTheSystemAndTheExtraAuthorities) {
  testsupport::TestCertificate cert = testsupport::MakeTestCertificate();
  testsupport::TlsServer server(cert);
  server.Route("/m.json", 200, R"({"version":"2.0.0"})");
  UpdateDeps d = deps();

  // Unknown authority: the handshake fails.
  auto untrusted = FetchUpdateManifestFromURL(server.URL("/m.json"), d);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls"), std::string::npos) << untrusted.error().Message();

  d.env.Set("TAVIX_UPDATE_CA_FILE", home.Join("missing.pem"));
  EXPECT_EQ(FetchUpdateManifestFromURL(server.URL("/m.json"), d).error().Message().rfind("TAVIX_UPDATE_CA_FILE: open ", 0),
            0u);

  std::ofstream(home.Join("ca.pem")) << cert.certPem;
  d.env.Set("TAVIX_UPDATE_CA_FILE", home.Join("ca.pem"));
  auto trusted = FetchUpdateManifestFromURL(server.URL("/m.json"), d);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Version, "2.0.0");
  EXPECT_EQ(server.Requests().size(), 1u);  // the failed handshake sent no request
}

TEST_F(ManifestTest, DownloadsAreWholeAndChecked) {
  FakeServer server;
  server.On("GET", "/a.tar.gz", Reply::Text(200, std::string(100000, 'z')));
  server.On("GET", "/missing", Reply::Status(500));
  UpdateDeps d = deps();
  auto body = fetchURLBytes(server.URL() + "/a.tar.gz", Duration::zero(), d);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->size(), 100000u);
  EXPECT_EQ(fetchURLBytes(server.URL() + "/missing", Duration::zero(), d).error().Message(),
            "HTTP 500 from " + server.URL() + "/missing");
  EXPECT_EQ(fetchURLBytes("http://downloads.example.com/a.tar.gz", Duration::zero(), d).error().Message(),
            "download URL \"http://downloads.example.com/a.tar.gz\" must use https");
}

}  // namespace
}  // namespace tavix::selfupdate
