// `tavix local-run provider ...` and `tavix run ... -- <plugin>` through the built
// executable against the fake server: packing, directory and marketplace installs,
// listing, enabling and disabling, removal, a dependency run through exec, the check
// for newer releases, a run of a v1 plugin whose events become the run's messages
// and usage, installs over https with a download dependency and an install step, the
// refused installs that must leave nothing behind, and the install lock held by
// another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cmd/built_binary.h"
#include "cmd/local_run/provider_fixture.h"
#include "platform/sysinfo.h"
#include "plugins/archive.h"
#include "support/fake_server.h"
#include "support/plugin_fixture.h"
#include "support/temp_home.h"
#include "support/tls_server.h"

namespace tavix {
namespace {

using testsupport::Reply;
using cmd::testing::LocalRunProviderTest;
using cmd::testing::kEvents;
using cmd::testing::kMarket;

// The server answers the lookup of PEL-12 with this id, and the run has to be created under the
// id, not under the identifier the user typed.
constexpr const char* kIssueID = "0190a4d2-1111-7222-8333-944455556666";

// Without -o the package lands in the working directory, named from the manifest's name and
// version, and stdout gives that file name alone.
TEST_F(LocalRunProviderTest, PackWritesAPackageThatTarLists) {
  auto r = tavix({"local-run", "provider", "pack", src});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "acme-1.0.0.tar.gz\n");
  std::string path = JoinPath(work, "acme-1.0.0.tar.gz");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: readable and writable by the owner
  // and closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto tar = RunProcess(Context::Background(), ProcessSpec{.program = "tar", .args = {"-tzf", path}});
  ASSERT_TRUE(tar);
  ASSERT_EQ(tar->exitCode, 0) << tar->err;
  for (const char* want : {"provider.json", "README.md", "bin/adapter", "bin/acme-login"}) {
    // Names are compared line by line, not searched for in the whole output, so bin/adapter cannot
    // be satisfied by a longer path that contains it. An entry may carry a leading "./".
    bool found = false;
    for (const std::string& line : Split(tar->out, "\n")) found = found || TrimSpace(line) == want ||
                                                                 TrimSpace(line) == std::string("./") + want;
    EXPECT_TRUE(found) << want << " not in\n" << tar->out;
  }
}

// The server answers both uploads with the same release id, so two packages of one release must
// give one output line and one submission.
TEST_F(LocalRunProviderTest, PublishUploadsEachPackageAndSubmitsEachReleaseOnce) {
  // The other version gives the second package its own file name, acme-1.1.0.tar.gz, so both can
  // lie in the work directory.
  testsupport::writeFixturePlugin(home.Join("src/acme2"), "acme", "1.1.0", "");
  ASSERT_EQ(tavix({"local-run", "provider", "pack", src}).code, 0);
  ASSERT_EQ(tavix({"local-run", "provider", "pack", home.Join("src/acme2")}).code, 0);
  server.On("POST", kMarket + "/packages", Reply::JSON(201, {{"release_id", "rel-9"}}));
  server.On("POST", kMarket + "/releases/rel-9/submit", Reply::JSON(200, Json::object()));
  auto r = tavix({"local-run", "provider", "publish", "acme-1.0.0.tar.gz", "acme-1.1.0.tar.gz", "--draft"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rel-9: draft\n");
  // The request counts run on through the whole test: 2 uploads after the draft, 4 after the
  // second publish, and still 4 after the junk file.
  EXPECT_EQ(server.RequestsTo("POST", kMarket + "/packages").size(), 2u);
  EXPECT_TRUE(server.RequestsTo("POST", kMarket + "/releases/rel-9/submit").empty());
  r = tavix({"local-run", "provider", "publish", "acme-1.0.0.tar.gz", "acme-1.1.0.tar.gz"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rel-9: pending review\n");
  EXPECT_EQ(server.RequestsTo("POST", kMarket + "/releases/rel-9/submit").size(), 1u);
  // Something that is no package is refused before it is uploaded.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(work, "junk.tar.gz"), "not a package", 0644));
  r = tavix({"local-run", "provider", "publish", "junk.tar.gz"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(server.RequestsTo("POST", kMarket + "/packages").size(), 4u);
}

// The steps form one chain on a single store, each relying on the state the step before left:
// installed, disabled, enabled, removed.
TEST_F(LocalRunProviderTest, DirectoryInstallListDisableEnableRemove) {
  // The relative path is resolved from the command's working directory, home/work, and so names
  // the same folder as `src`.
  auto r = tavix({"local-run", "provider", "install", "../src/acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string dest = home.Join(".tavix/localrun-providers/acme");
  EXPECT_EQ(r.err, "Installed localrun provider acme at " + dest + "\n");
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:on:1.0.0"});
  // The same source by its absolute path is refused too; the message names the installed plugin
  // and its place.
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

  // The name is matched without regard to case, and the message gives it as installed: ACME
  // disables acme.
  r = tavix({"local-run", "provider", "disable", "ACME"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Disabled localrun provider acme\n");
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:off:1.0.0"});
  r = tavix({"local-run", "provider", "disable", "acme"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("already disabled"), std::string::npos) << r.err;
  // A program that is a disabled plugin is called that, not an unknown program.
  r = tavix({"run", "PEL-12", "--", "acme"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("localrun provider \"acme\" is disabled"), std::string::npos) << r.err;
  r = tavix({"local-run", "provider", "enable", "acme"});  // a directory install too
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Enabled localrun provider acme\n");
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:on:1.0.0"});

  for (const char* builtIn : {"claude"}) {
    r = tavix({"local-run", "provider", "remove", builtIn});
    EXPECT_NE(r.err.find("built-in localrun provider \"claude\" cannot be removed"), std::string::npos) << r.err;
    r = tavix({"local-run", "provider", "disable", builtIn});
    EXPECT_NE(r.err.find("built-in localrun provider \"claude\" cannot be disabled"), std::string::npos) << r.err;
  }
  // "uninstall" does the same as "remove", which the next command uses to show that a second
  // removal fails.
  r = tavix({"local-run", "provider", "uninstall", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Removed localrun provider acme\n");
  EXPECT_TRUE(plugins().empty());
  EXPECT_FALSE(PathExists(dest));
  r = tavix({"local-run", "provider", "remove", "acme"});  // nothing is left to remove
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("localrun provider \"acme\" is not installed"), std::string::npos) << r.err;
  // The failed removal must not also report success.
  EXPECT_EQ(r.err.find("Removed"), std::string::npos) << r.err;
}

TEST_F(LocalRunProviderTest, MarketplaceInstallExecCheckAndRemove) {
  publishFixture();
  // A name the marketplace does not know is said so, without the generic hint at a
  // list command.
  auto none = tavix({"local-run", "provider", "install", "--marketplace", "nosuch"});
  EXPECT_EQ(none.code, 4) << none.err;
  // The exact comparison is what rules out an added hint; a search for the message would let one
  // pass.
  EXPECT_EQ(none.err, "no marketplace plugin named \"nosuch\"\n");

  auto r = tavix({"local-run", "provider", "install", "--marketplace", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed acme 1.0.0\n");
  EXPECT_EQ(plugins(), std::vector<std::string>{"acme:on:1.0.0"});

  // The fixture declares acme-login as a dependency bundled in the package. What follows the
  // tool's name, here --device, has to reach the program as its argument.
  r = tavix({"local-run", "provider", "exec", "acme", "--", "acme-login", "--device"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("login: --device\n"), std::string::npos) << r.out;
  // The package's own programs come first on PATH.
  EXPECT_NE(r.out.find("path: " + home.Join(".tavix/localrun-marketplace/packages/acme/")), std::string::npos)
      << r.out;
  // sh is on the PATH the command gets, yet it is refused: exec runs what the plugin declares, not
  // whatever can be found.
  r = tavix({"local-run", "provider", "exec", "acme", "--", "sh", "-c", "true"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("tool must be a declared plugin dependency"), std::string::npos) << r.err;

  r = tavix({"local-run", "provider", "check"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The trim removes the final newline, which would otherwise split off an empty third line; what
  // remains is the header and acme's row.
  auto lines = Split(TrimSpace(r.out), "\n");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].rfind("NAME", 0), 0u);
  EXPECT_NE(lines[0].find("LATEST COMPATIBLE"), std::string::npos);
  // The columns are split on whitespace, so their widths do not matter. Both versions are 1.0.0
  // because that is the one release offered.
  EXPECT_EQ(Fields(lines[1]), (std::vector<std::string>{"acme", "1.0.0", "1.0.0"}));

  // The marketplace install disables and enables through the configuration, and is
  // listed once.
  ASSERT_EQ(tavix({"local-run", "provider", "disable", "acme"}).code, 0);
  EXPECT_EQ(plugins(), (std::vector<std::string>{"acme:off:1.0.0"}));
  ASSERT_EQ(tavix({"local-run", "provider", "enable", "acme"}).code, 0);

  r = tavix({"local-run", "provider", "remove", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(plugins().empty());
  // After the removal no marketplace record of acme is left, so there is nothing to upgrade from.
  r = tavix({"local-run", "provider", "upgrade", "acme"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("plugin is not managed by a marketplace"), std::string::npos) << r.err;
}

// The adapter's three events in kEvents come out as two message posts, for the text and the plan,
// and as usage sent by PUT.
TEST_F(LocalRunProviderTest, RunOfAV1PluginPostsItsMessagesAndUsage) {
  // The routes cover a run from start to end: find the issue, create the run under its id, update
  // it, take its messages and take its usage.
  server.On("GET", "/api/issues/PEL-12", Reply::JSON(200, {{"id", kIssueID}, {"identifier", "PEL-12"}}));
  server.On("POST", std::string("/api/issues/") + kIssueID + "/local-runs", Reply::JSON(201, {{"id", "run-1"}}));
  server.On("PATCH", "/api/local-runs/run-1", Reply::JSON(200, Json::object()));
  server.On("POST", "/api/local-runs/run-1/messages", Reply::JSON(201, {{"id", "m"}}));
  server.On("PUT", "/api/local-runs/run-1/usage", Reply::JSON(200, Json::object()));
  ASSERT_EQ(tavix({"local-run", "provider", "install", src}).code, 0);

  auto r = tavix({"run", "PEL-12", "--", "Acme", "--fast"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each request is reduced to "type:content:kind". The plan event is posted as type text and is
  // told apart by its input kind alone, so an ordinary message ends in an empty third part.
  std::vector<std::string> messages;
  for (const auto& req : server.RequestsTo("POST", "/api/local-runs/run-1/messages")) {
    Json m = req.JSONBody();
    messages.push_back(m.value("type", "") + ":" + m.value("content", "") + ":" +
                       (m.contains("input") ? m["input"].value("kind", "") : ""));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"text:hello from acme:", "text:1. do it:localrun_proposed_plan"}));
  auto usage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage");
  // Usage may be sent more than once, so the checks look at the last request, which holds the
  // final figures.
  ASSERT_FALSE(usage.empty());
  EXPECT_NE(usage.back().body.find("\"input_tokens\":11"), std::string::npos) << usage.back().body;
  EXPECT_NE(usage.back().body.find("\"provider\":\"acme\""), std::string::npos) << usage.back().body;
  auto created = server.RequestsTo("POST", std::string("/api/issues/") + kIssueID + "/local-runs");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].JSONBody()["cli_name"], "Acme");  // the word as typed, resolved case-blind
}


// Holds the install lock from another process (flock) until destroyed.
class LockHolder {
 public:
  // The constructor returns once the lock is really held: flock starts the shell after taking the
  // lock, so the first output proves it. Without that read the command under test could get to the
  // lock first.
  explicit LockHolder(const std::string& lockFile) {
    SubprocessSpec spec;
    spec.program = "flock";
    // After "held" the shell turns into cat, which blocks on its input and so keeps the lock until
    // the pipe is closed.
    spec.args = {lockFile, "sh", "-c", "echo held; exec cat"};
    spec.stdinMode = Stdio::Pipe();
    auto started = Subprocess::Start(spec);
    // The ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // start is recorded here and leaves holder_ empty.
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    holder_.emplace(std::move(*started));
    char buf[16];
    auto n = holder_->ReadStdout(Context::Background(), buf, sizeof buf);
    EXPECT_TRUE(n && *n > 0) << "flock did not take the lock";
  }
  // Closing the pipe gives cat its end of input, cat and flock exit, and the lock is released.
  // Waiting for that exit keeps the next command from still finding the lock taken.
  ~LockHolder() {
    if (!holder_) return;
    holder_->CloseStdin();
    EXPECT_TRUE(holder_->Wait(Context::Background()));
  }

 private:
  std::optional<Subprocess> holder_;
};

TEST_F(LocalRunProviderTest, InstallLockHeldByAnotherProcessFailsInstallAndRemoveAtOnce) {
  publishFixture();
  std::string root = home.Join(".tavix/localrun-marketplace");
  // flock creates a missing lock file but not its directory, and no install has made the store
  // yet.
  ASSERT_FALSE(MkdirAll(root, 0700));
  std::string lock = JoinPath(root, "install.lock");
  {
    // The holder keeps the lock until the install has returned: one that waited for
    // it would never return and fail on the run's time-out instead.
    LockHolder holder(lock);
    auto r = tavix({"local-run", "provider", "install", "--marketplace", "acme"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("another plugin operation is running"), std::string::npos) << r.err;
    // Listing succeeds while the lock is held, since listJSON expects exit status 0; it just finds
    // no plugin.
    EXPECT_TRUE(plugins().empty());
    EXPECT_EQ(storeLeftovers(), std::vector<std::string>{});
  }
  // The same command works once the holder is gone, so the earlier refusal was due to the lock and
  // not to the offer.
  auto r = tavix({"local-run", "provider", "install", "--marketplace", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  {
    LockHolder holder(lock);
    r = tavix({"local-run", "provider", "remove", "acme"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("another plugin operation is running"), std::string::npos) << r.err;
    // A refused removal leaves the plugin installed and enabled.
    EXPECT_EQ(plugins(), std::vector<std::string>{"acme:on:1.0.0"});
  }
  EXPECT_EQ(tavix({"local-run", "provider", "remove", "acme"}).code, 0);
}

// The marketplace and the dependency download are both on a loopback https server
// with an authority made for the test; the executable trusts it through OpenSSL's
// SSL_CERT_FILE, in place of the system's authorities.
class LocalRunProviderHttpsTest : public LocalRunProviderTest {
 protected:
  static constexpr const char* kToolPath = "/files/acme-cli";
  // The downloaded program: the version its probe wants, else its arguments.
  static constexpr const char* kTool =
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'acme-cli 2.1.0'; exit 0; fi\necho \"acme-cli ran: $*\"\n";
  // The install step, a script of the package: it runs after the download and
  // records the prefix it was given both ways.
  static constexpr const char* kSetup =
      "#!/bin/sh\nset -e\ntest -x \"$TAVIX_PLUGIN_PREFIX/bin/acme-cli\"\n"
      "echo \"$1\" > \"$TAVIX_PLUGIN_PREFIX/setup-ran\"\n";

  // The server is built from the certificate, so `cert` has to stay declared before `market`.
  LocalRunProviderHttpsTest() : cert(testsupport::MakeTestCertificate()), market(cert) {}

  // The base set-up runs first. A serverURL that is not empty then makes tavix() point the
  // executable at the https server instead of the fake one, and extraEnv adds the trusted
  // authority to its environment.
  void SetUp() override {
    LocalRunProviderTest::SetUp();
    std::string ca = home.Join("ca.pem");
    ASSERT_FALSE(WriteFileAtomic(ca, cert.certPem, 0600));
    extraEnv = {"SSL_CERT_FILE=" + ca};
    serverURL = market.URL();
    market.Route(kToolPath, 200, kTool);
  }

  // The fixture plugin at `dir` with one dependency, acme-cli, installed by a download
  // from `url` checked against `sha256` and then the package's setup script.
  void writePlugin(const std::string& dir, const std::string& url, const std::string& sha256) {
    // The steps run in order: the download puts the program at bin/acme-cli, then the setup
    // script, which tests for that file, gets the prefix as its argument. The minimum of 2.0.0 is
    // met by the 2.1.0 that the program reports.
    Json dependency = {
        {"name", "acme-cli"},
        {"command", "acme-cli"},
        {"min_version", "2.0.0"},
        {"install", Json::array({{{"os", platform::OSName()},
                                  {"arch", "any"},
                                  {"executable", "bin/acme-cli"},
                                  {"steps", Json::array({{{"url", url}, {"sha256", sha256}, {"target", "bin/acme-cli"}},
                                                         {{"command", {"{package}/bin/setup", "{prefix}"}}}})}}})}};
    testsupport::writeFixturePlugin(dir, "acme", "1.0.0", kEvents, Json::array({dependency}).dump());
    std::string setup = JoinPath(dir, "bin/setup");
    // Mode 0755 makes the script executable, which it must be to run as a command. It is written
    // before packing so that the package contains it.
    ASSERT_FALSE(WriteFileAtomic(setup, kSetup, 0755));
  }

  // The marketplace lists `manifest` for release rel-1, artifact art-1 with `sha256`,
  // and serves `package` as its download.
  void offer(const Json& manifest, const std::string& sha256, const std::string& package) {
    // The manifest, the digest and the bytes are separate arguments so that a case can make the
    // listing disagree with the package that is served.
    Json release = {{"id", "rel-1"}, {"name", "acme"}, {"version", "1.0.0"}, {"status", "published"},
                    {"artifacts", Json::array({{{"id", "art-1"}, {"sha256", sha256},
                                                 {"package", {{"manifest", manifest}, {"files", {"provider.json"}}}}}})}};
    market.Route(kMarket + "/plugins/acme", 200, Json::array({release}).dump(),
                 {{"Content-Type", "application/json"}});
    market.Route(kMarket + "/artifacts/art-1/download", 200, package);
  }

  Json manifestOf(const std::string& dir) {
    auto m = ParseJSON(*ReadFile(JoinPath(dir, "provider.json")));
    return m ? *m : Json();
  }

  // Entries are compared as whole paths, so a request for a longer path under the same prefix is
  // not counted.
  std::size_t requestsTo(const std::string& path) {
    auto all = market.Requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), path));
  }

  testsupport::TestCertificate cert;
  testsupport::TlsServer market;
};

TEST_F(LocalRunProviderHttpsTest, InstallRunsItsDownloadAndInstallStep) {
  std::string dir = home.Join("src/acme-cli");
  writePlugin(dir, market.URL(kToolPath), plugins::Digest(kTool));
  std::string package = testsupport::packFixturePlugin(dir);
  ASSERT_FALSE(package.empty());
  offer(manifestOf(dir), plugins::Digest(package), package);

  auto r = tavix({"local-run", "provider", "install", "--marketplace", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed acme 1.0.0\n");
  // Progress goes to stderr, and the comparison fixes both its wording and its order; stdout
  // carries the result line alone.
  EXPECT_EQ(Split(TrimSpace(r.err), "\n"),
            (std::vector<std::string>{"Verifying the package…", "Checking dependencies…",
                                      "Installing dependency acme-cli…", "Activating the plugin…"}));
  // One request in all: neither checking the dependency nor activating the plugin may fetch the
  // program again.
  EXPECT_EQ(requestsTo(kToolPath), 1u);

  auto inventory = ParseJSON(*ReadFile(home.Join(".tavix/localrun-marketplace/installed.json")));
  ASSERT_TRUE(inventory);
  const Json& dep = (*inventory)["acme"]["dependencies"][0];
  EXPECT_EQ(dep.value("status", ""), "installed");
  // This is the version the program printed for --version, not the manifest's minimum of 2.0.0.
  EXPECT_EQ(dep.value("version", ""), "2.1.0");
  std::string program = dep.value("path", "");
  // The path ends in bin/acme-cli, so the first PathDir takes off the program's name and the
  // second takes off bin, leaving the dependency's prefix.
  std::string prefix = PathDir(PathDir(program));
  EXPECT_EQ(PathBase(prefix), "acme-cli");
  EXPECT_EQ(ReadFile(program).value_or(""), kTool);
  // The step ran with the prefix substituted and in its environment, after the download.
  EXPECT_EQ(ReadFile(JoinPath(prefix, "setup-ran")).value_or(""), prefix + "\n");

  // The downloaded program is what exec runs for the dependency's command.
  r = tavix({"local-run", "provider", "exec", "acme", "--", "acme-cli", "hello"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "acme-cli ran: hello\n");
}

TEST_F(LocalRunProviderHttpsTest, RefusedInstallsSayWhyAndLeaveNothingInstalled) {
  auto version = ParseJSON(tavix({"version", "--output", "json"}).out);
  ASSERT_TRUE(version);
  // A dev build ignores min_cli_version, so the two cases that rest on it can be judged only with
  // a numbered version.
  bool devBuild = version->value("version", "") == "dev";

  // Another authority than the one the executable trusts.
  testsupport::TestCertificate otherCert = testsupport::MakeTestCertificate();
  testsupport::TlsServer untrusted(otherCert);
  // The content is the same as on the trusted server and its digest is right, so the certificate's
  // authority is the one thing left to refuse.
  untrusted.Route(kToolPath, 200, kTool);
  // The redirect's target exists, so a client that followed it would get an answer and be counted;
  // the last check of the test expects no request.
  market.Route("/elsewhere", 200, "");

  struct Case {
    std::string name;
    std::string toolURL, toolDigest;
    std::string minCLIVersion;  // put into the package's manifest
    bool listMinCLIVersion;     // and into the manifest the marketplace lists
    bool wrongPackageDigest;
    bool redirectDownload;
    std::string message;
  };
  const std::string toolURL = market.URL(kToolPath);
  const std::string toolDigest = plugins::Digest(kTool);
  // Each case departs from a working install in one respect, and `message` ties the refusal to
  // that cause, so a case cannot pass by failing for another reason.
  const Case cases[] = {
      {"package digest mismatch", toolURL, toolDigest, "", false, true, false,
       "invalid target or package checksum mismatch"},
      {"redirect on the package download", toolURL, toolDigest, "", false, false, true, "marketplace returned 302:"},
      {"min_cli_version above ours, listed", toolURL, toolDigest, "99.0.0", true, false, false,
       "no published version compatible with this platform and CLI"},
      {"min_cli_version above ours, only in the package", toolURL, toolDigest, "99.0.0", false, false, false,
       "upgrade Tavix CLI to 99.0.0 or later"},
      {"dependency digest mismatch", toolURL, plugins::Digest("other"), "", false, false, false,
       "dependency acme-cli: dependency checksum or size check failed"},
      {"dependency served under an untrusted authority", untrusted.URL(kToolPath), toolDigest, "", false, false,
       false, "dependency acme-cli: dependency download failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (devBuild && !c.minCLIVersion.empty()) {
      std::cout << "[ NOTE ] " << c.name << ": a dev build ignores min_cli_version; case not run\n";
      continue;
    }
    std::string dir = home.Join("src/case-" + std::to_string(++n));
    writePlugin(dir, c.toolURL, c.toolDigest);
    Json listed = manifestOf(dir);
    // Listing and package start out equal. With 99.0.0 in both, no listed release fits; with it in
    // the package alone, the listing passes and the refusal has to come from the package's own
    // manifest.
    Json packaged = listed;
    if (!c.minCLIVersion.empty()) packaged["distribution"]["min_cli_version"] = c.minCLIVersion;
    if (c.listMinCLIVersion) listed = packaged;
    // The manifest is rewritten before packing, so the package digest covers the change and the
    // checksum is not what fails.
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "provider.json"), packaged.dump(), 0644));
    std::string package = testsupport::packFixturePlugin(dir);
    ASSERT_FALSE(package.empty());
    offer(listed, c.wrongPackageDigest ? plugins::Digest("other") : plugins::Digest(package), package);
    if (c.redirectDownload) {
      // This has to follow offer(), which routes the same path with status 200; the next case's
      // offer() sets that answer again.
      market.Route(kMarket + "/artifacts/art-1/download", 302, "", {{"Location", market.URL("/elsewhere")}});
    }

    auto r = tavix({"local-run", "provider", "install", "--marketplace", "acme"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(plugins().empty());
    // Checked after each case, so leftovers are reported under the case that made them and the
    // next one starts from a store without them.
    EXPECT_EQ(storeLeftovers(), std::vector<std::string>{});
  }
  EXPECT_EQ(requestsTo("/elsewhere"), 0u);
}

}  // namespace
}  // namespace tavix
