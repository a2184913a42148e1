// `tavix local-run provider ...` and `tavix run ... -- <plugin>` through the built
// executable against the fake server: packing, directory and marketplace installs,
// listing, enabling and disabling, removal, a dependency run through exec, the check
// for newer releases, and a run of a v1 plugin whose events become the run's messages
// and usage.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "built_binary.h"
#include "plugins/archive.h"
#include "support/fake_server.h"
#include "support/plugin_fixture.h"
#include "support/temp_home.h"

namespace tavix {
namespace {

using testsupport::Reply;

// The run test types the identifier PEL-12, but the route that creates a run is registered under
// this id. The command therefore has to look the issue up and use the id from the reply.
constexpr const char* kIssueID = "0190a4d2-1111-7222-8333-944455556666";
const std::string kMarket = "/api/capabilities/plugin-marketplace";

// Three newline-separated JSON events in three shapes: one keyed by "type", one keyed by "event",
// and one that carries only "usage". The run test expects the first two as messages and the third
// in the usage request.
constexpr const char* kEvents =
    R"({"type":"text","content":"hello from acme","session_id":"s-1"})" "\n"
    R"({"event":"plan","content":"1. do it"})" "\n"
    R"({"usage":{"provider":"acme","model":"acme-1","input_tokens":11,"output_tokens":4}})";

// gtest builds a new fixture for each test, so installs, routes and recorded requests do not carry
// over from one test to the next.
class LocalRunProviderTest : public ::testing::Test {
 protected:
  // The working directory has to exist before tavix() starts a process in it. The plugin is
  // written beside it under src, and its one declared dependency, acme-login, is bundled in the
  // package as bin/acme-login.
  void SetUp() override {
    work = home.Join("work");
    ASSERT_FALSE(MkdirAll(work, 0700));
    src = home.Join("src/acme");
    testsupport::writeFixturePlugin(src, "acme", "1.0.0", kEvents,
                                    R"([{"name":"acme-login","command":"acme-login","bundled":"bin/acme-login"}])");
  }

  // Runs the built executable inside work, so relative arguments and files written without a
  // directory resolve there. For example, "../src/acme" reaches the fixture plugin.
  cmd::testing::RunResult tavix(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.args = std::move(args);
    spec.dir = work;
    // HOME places installs under the temporary home, and the server URL sends requests to the fake
    // server. PATH names just the system directories, so a plugin's own programs have to be
    // reached through what the command adds.
    spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TAVIX_SERVER_URL=" + server.URL(),
                                        "TAVIX_TOKEN=tavix_pat_test", "TAVIX_WORKSPACE_ID=ws-1", "LANG=C",
                                        "TMPDIR=" + home.Path()};
    spec.timeout = std::chrono::seconds(90);
    return cmd::testing::runBuiltTavix(std::move(spec));
  }

  // A non-zero exit is recorded as a failure without ending the test. Output that does not parse
  // gives a null Json, over which plugins() loops zero times.
  Json listJSON() {
    auto r = tavix({"local-run", "provider", "list", "--output", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = ParseJSON(r.out);
    return j ? *j : Json();
  }
  // The plugin items of the listing as "name:enabled:version".
  std::vector<std::string> plugins() {
    std::vector<std::string> out;
    for (const auto& item : listJSON()) {
      if (item.value("kind", "") != "plugin") continue;
      // Any error text is joined straight onto the version, so a plugin listed with an error no
      // longer equals a plain "acme:on:1.0.0" and the comparison shows the reason.
      out.push_back(item.value("name", "") + ":" + (item.value("enabled", false) ? "on" : "off") + ":" +
                    item.value("version", "") + item.value("error", ""));
    }
    return out;
  }

  // The marketplace offers the fixture as release rel-1 with artifact art-1.
  void publishFixture() {
    // The package is made by the pack command itself, so the marketplace tests also cover that its
    // output can be installed.
    auto pkg = tavix({"local-run", "provider", "pack", src, "-o", home.Join("acme.tgz")});
    ASSERT_EQ(pkg.code, 0) << pkg.err;
    auto bytes = ReadFile(home.Join("acme.tgz"));
    ASSERT_TRUE(bytes);
    auto manifest = ParseJSON(*ReadFile(JoinPath(src, "provider.json")));
    // The digest is taken over the same bytes that the download route serves, and the manifest
    // comes from the source directory that was packed. The release therefore describes exactly
    // what the installer receives.
    Json release = {{"id", "rel-1"}, {"name", "acme"}, {"version", "1.0.0"}, {"status", "published"},
                    {"artifacts", Json::array({{{"id", "art-1"}, {"sha256", plugins::Digest(*bytes)},
                                                 {"package", {{"manifest", *manifest},
                                                              {"files", {"provider.json"}}}}}})}};
    server.On("GET", kMarket + "/plugins/acme", Reply::JSON(200, Json::array({release})));
    server.On("GET", kMarket + "/artifacts/art-1/download", Reply::Status(200, *bytes));
  }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  std::string work, src;
};

// With no -o, pack writes into the working directory and prints just the file name, built from the
// manifest's name and version: acme and 1.0.0 give acme-1.0.0.tar.gz.
TEST_F(LocalRunProviderTest, PackWritesAPackageThatTarLists) {
  auto r = tavix({"local-run", "provider", "pack", src});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "acme-1.0.0.tar.gz\n");
  std::string path = JoinPath(work, "acme-1.0.0.tar.gz");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The system's tar reads the archive, so the check does not depend on the project's own archive
  // code.
  auto tar = RunProcess(Context::Background(), ProcessSpec{.program = "tar", .args = {"-tzf", path}});
  ASSERT_TRUE(tar);
  ASSERT_EQ(tar->exitCode, 0) << tar->err;
  // Each name must match a whole line of the listing, with or without a leading "./". Order and
  // additional entries do not matter.
  for (const char* want : {"provider.json", "README.md", "bin/adapter", "bin/acme-login"}) {
    bool found = false;
    for (const std::string& line : Split(tar->out, "\n")) found = found || TrimSpace(line) == want ||
                                                                 TrimSpace(line) == std::string("./") + want;
    EXPECT_TRUE(found) << want << " not in\n" << tar->out;
  }
}

TEST_F(LocalRunProviderTest, PublishUploadsEachPackageAndSubmitsEachReleaseOnce) {
  // A second version of the same plugin in its own directory, so the two packs produce different
  // file names in work.
  testsupport::writeFixturePlugin(home.Join("src/acme2"), "acme", "1.1.0", "");
  ASSERT_EQ(tavix({"local-run", "provider", "pack", src}).code, 0);
  ASSERT_EQ(tavix({"local-run", "provider", "pack", home.Join("src/acme2")}).code, 0);
  // Both uploads get the same release id, as for two packages of one release. This is what lets
  // the test tell one submit per release from one submit per package.
  server.On("POST", kMarket + "/packages", Reply::JSON(201, {{"release_id", "rel-9"}}));
  server.On("POST", kMarket + "/releases/rel-9/submit", Reply::JSON(200, Json::object()));
  // With --draft both packages are uploaded, but the release is reported once and not submitted.
  auto r = tavix({"local-run", "provider", "publish", "acme-1.0.0.tar.gz", "acme-1.1.0.tar.gz", "--draft"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rel-9: draft\n");
  EXPECT_EQ(server.RequestsTo("POST", kMarket + "/packages").size(), 2u);
  EXPECT_TRUE(server.RequestsTo("POST", kMarket + "/releases/rel-9/submit").empty());
  r = tavix({"local-run", "provider", "publish", "acme-1.0.0.tar.gz", "acme-1.1.0.tar.gz"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rel-9: pending review\n");
  // Request counts run over the whole test. The draft publish added no submit, so the single one
  // here belongs to the second publish, although that uploaded two packages.
  EXPECT_EQ(server.RequestsTo("POST", kMarket + "/releases/rel-9/submit").size(), 1u);
  // Something that is no package is refused before it is uploaded.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(work, "junk.tar.gz"), "not a package", 0644));
  r = tavix({"local-run", "provider", "publish", "junk.tar.gz"});
  EXPECT_NE(r.code, 0);
  // Two uploads from the draft and two from the second publish make four; the junk file must add
  // none.
  EXPECT_EQ(server.RequestsTo("POST", kMarket + "/packages").size(), 4u);
}

TEST_F(LocalRunProviderTest, DirectoryInstallListDisableEnableRemove) {
  auto r = tavix({"local-run", "provider", "install", "../src/acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string dest = home.Join(".tavix/localrun-providers/acme");
  EXPECT_EQ(r.err, "Installed localrun provider acme at " + dest + "\n");
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:on:1.0.0"});
  // The same plugin is given by absolute path this time. The refusal goes by the installed name
  // and tells the user where the existing copy is.
  r = tavix({"local-run", "provider", "install", src});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("localrun provider \"acme\" is already installed at " + dest), std::string::npos) << r.err;

  auto table = tavix({"local-run", "provider", "list"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("NAME"), std::string::npos);
  EXPECT_NE(table.out.find("enabled"), std::string::npos);
  auto yaml = tavix({"local-run", "provider", "list", "--output", "yaml"});
  EXPECT_NE(yaml.code, 0);
  EXPECT_NE(yaml.err.find("unsupported output format \"yaml\" (expected table or json)"), std::string::npos);

  // The name matches without regard to case, and the message uses the plugin's own spelling.
  r = tavix({"local-run", "provider", "disable", "ACME"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Disabled localrun provider acme\n");
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:off:1.0.0"});
  // Disabling twice is an error, not a silent success, and the plugin stays listed while it is
  // off.
  r = tavix({"local-run", "provider", "disable", "acme"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("already disabled"), std::string::npos) << r.err;
  r = tavix({"local-run", "provider", "enable", "acme"});  // a directory install too
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:on:1.0.0"});

  for (const char* builtIn : {"claude"}) {
    r = tavix({"local-run", "provider", "remove", builtIn});
    EXPECT_NE(r.err.find("built-in localrun provider \"claude\" cannot be removed"), std::string::npos) << r.err;
    r = tavix({"local-run", "provider", "disable", builtIn});
    EXPECT_NE(r.err.find("built-in localrun provider \"claude\" cannot be disabled"), std::string::npos) << r.err;
  }
  // Here the plugin goes by "uninstall", while the marketplace test uses "remove". The listing
  // must lose the plugin and its directory must be gone from disk.
  r = tavix({"local-run", "provider", "uninstall", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Removed localrun provider acme\n");
  EXPECT_TRUE(plugins().empty());
  EXPECT_FALSE(PathExists(dest));
}

// Follows one marketplace install through its life. The order matters: exec and check need the
// installed package, and the final upgrade needs it removed.
TEST_F(LocalRunProviderTest, MarketplaceInstallExecCheckAndRemove) {
  publishFixture();
  auto r = tavix({"local-run", "provider", "install", "--marketplace", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed acme 1.0.0\n");
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:on:1.0.0"});

  // Everything after "--" is the tool and its arguments. acme-login is accepted because the
  // manifest declares it as a dependency.
  r = tavix({"local-run", "provider", "exec", "acme", "--", "acme-login", "--device"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("login: --device\n"), std::string::npos) << r.out;
  // The package's own programs come first on PATH.
  EXPECT_NE(r.out.find("path: " + home.Join(".tavix/localrun-marketplace/packages/acme/")), std::string::npos)
      << r.out;
  // sh is refused for not being declared, even though /bin is on the PATH given to the command.
  r = tavix({"local-run", "provider", "exec", "acme", "--", "sh", "-c", "true"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("tool must be a declared plugin dependency"), std::string::npos) << r.err;

  r = tavix({"local-run", "provider", "check"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = Split(TrimSpace(r.out), "\n");
  // One header and one row, since a single plugin is installed.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].rfind("NAME", 0), 0u);
  EXPECT_NE(lines[0].find("LATEST COMPATIBLE"), std::string::npos);
  // The marketplace offers 1.0.0 alone, so the installed version and the latest compatible one are
  // equal. Fields() ignores the column padding.
  EXPECT_EQ(Fields(lines[1]), (std::vector<std::string>{"acme", "1.0.0", "1.0.0"}));

  // The marketplace install disables and enables through the configuration.
  ASSERT_EQ(tavix({"local-run", "provider", "disable", "acme"}).code, 0);
  // While disabled, the plugin appears as two items in the listing, and plugins() does not merge
  // them. Enabled, it appeared once.
  EXPECT_EQ(plugins(), (std::vector<std::string>{"acme:off:1.0.0", "acme:off:1.0.0"}));
  ASSERT_EQ(tavix({"local-run", "provider", "enable", "acme"}).code, 0);

  r = tavix({"local-run", "provider", "remove", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(plugins().empty());
  // After the removal no marketplace install of acme is left, so upgrade has nothing to manage and
  // must fail.
  r = tavix({"local-run", "provider", "upgrade", "acme"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("plugin is not managed by a marketplace"), std::string::npos) << r.err;
}

TEST_F(LocalRunProviderTest, RunOfAV1PluginPostsItsMessagesAndUsage) {
  // The replies form a chain: the identifier gives the issue id, creating the run under that id
  // gives run-1, and the remaining routes are addressed by run-1.
  server.On("GET", "/api/issues/PEL-12", Reply::JSON(200, {{"id", kIssueID}, {"identifier", "PEL-12"}}));
  server.On("POST", std::string("/api/issues/") + kIssueID + "/local-runs", Reply::JSON(201, {{"id", "run-1"}}));
  server.On("PATCH", "/api/local-runs/run-1", Reply::JSON(200, Json::object()));
  server.On("POST", "/api/local-runs/run-1/messages", Reply::JSON(201, {{"id", "m"}}));
  server.On("PUT", "/api/local-runs/run-1/usage", Reply::JSON(200, Json::object()));
  ASSERT_EQ(tavix({"local-run", "provider", "install", src}).code, 0);

  auto r = tavix({"run", "PEL-12", "--", "Acme", "--fast"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> messages;
  for (const auto& req : server.RequestsTo("POST", "/api/local-runs/run-1/messages")) {
    Json m = req.JSONBody();
    // The kind is read only when the message has an input; otherwise the entry ends in a bare
    // colon, as in "text:hello from acme:".
    messages.push_back(m.value("type", "") + ":" + m.value("content", "") + ":" +
                       (m.contains("input") ? m["input"].value("kind", "") : ""));
  }
  // The plan event is posted as an ordinary text message, and just its input kind marks it as a
  // plan. The vector comparison also fixes the order and the number of messages.
  EXPECT_EQ(messages, (std::vector<std::string>{"text:hello from acme:", "text:1. do it:localrun_proposed_plan"}));
  auto usage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage");
  ASSERT_FALSE(usage.empty());
  // The last usage request is the one checked, since more than one may be sent. The search text
  // has no space after the colon, so it relies on compact JSON.
  EXPECT_NE(usage.back().body.find("\"input_tokens\":11"), std::string::npos) << usage.back().body;
  EXPECT_NE(usage.back().body.find("\"provider\":\"acme\""), std::string::npos) << usage.back().body;
  auto created = server.RequestsTo("POST", std::string("/api/issues/") + kIssueID + "/local-runs");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].JSONBody()["cli_name"], "Acme");  // the word as typed, resolved case-blind
}

}  // namespace
}  // namespace tavix
