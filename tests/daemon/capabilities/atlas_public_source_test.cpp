// A public source's snapshot against a real git host: git's smart HTTP over TLS,
// inside a network namespace of the test's own. The clone leaves blobs behind (it is
// blobless), so the checkout of the revision and any later look at history fetch from
// the host again: each such fetch must go to the address the check pinned, and
// neither a second resolution of the name nor a redirect may lead it to loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/capabilities/atlas_snapshot.h"
#include "daemon/repocache/git_fixture.h"
#include "support/npm_interop.h"
#include "support/private_net.h"
#include "support/tls_server.h"
#include "test_paths.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInside = "TAVIX_ATLAS_PUBLIC_SOURCE_NETNS_TEST";
// A documentation range: public to the address check, and held by the namespace.
constexpr const char* kPublicAddress = "203.0.113.7";

// One stand-in host; its log names every connection and request it saw.
class GitHost {
 public:
  GitHost(const repocache::testing::GitWorld& world, const std::string& name, const std::string& bind, int port,
          const std::vector<std::string>& extra = {})
      : log_(world.Path(name + ".log")) {
    SubprocessSpec spec;
    spec.program = "python3";
    spec.args = {TAVIX_GIT_HTTPS_STAND_IN, "--bind",  bind,
                 "--port",                 std::to_string(port),
                 "--root",                 world.Path("served"),
                 "--log",                  log_,
                 "--cert",                 world.Path("cert.pem"),
                 "--key",                  world.Path("key.pem")};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.env = world.Env();
    spec.stderrMode = Stdio::Inherit();
    Result<Subprocess> started = Subprocess::Start(spec);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return;
    }
    proc_.emplace(std::move(*started));
    // It prints its port once it listens.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    std::string line;
    char buf[64];
    while (!Contains(line, "\n")) {
      Result<size_t> n = proc_->ReadStdout(ctx, buf, sizeof buf);
      if (!n || *n == 0) break;
      line.append(buf, *n);
    }
    cancel();
    port_ = std::atoi(TrimSpace(line).c_str());
    EXPECT_GT(port_, 0) << name << " did not start";
  }

  int Port() const { return port_; }
  std::string Log() const { return ReadFile(log_).value_or(""); }
  void ClearLog() const { EXPECT_FALSE(WriteFileAtomic(log_, "", 0644)); }

 private:
  std::string log_;
  std::optional<Subprocess> proc_;  // ended, with its group, by its destructor
  int port_ = 0;
};

Task publicTask(const std::string& url, const std::string& revision) {
  Task t;
  t.ID = "t1";
  t.Context = R"({"prompt":"map","capability":{"key":"code-atlas","run_id":"run-1","phase":"discovery",)"
              R"("source":{"kind":"public_git","repository_url":")" +
              url + R"(","revision":")" + revision + R"("}}})";
  return t;
}

void PublicSourceInside() {
  ASSERT_FALSE(testsupport::AddDummyInterface({std::string(kPublicAddress) + "/24"}));
  repocache::testing::GitWorld world;
  // Three versions of one file: the clone fetches the tip's blob, the checkout of the
  // middle one its own, and a later look at the first one the last.
  const std::string src = world.NewRemote("src");
  const std::string first = world.Commit(src, "flow.txt", "first\n", "first");
  const std::string middle = world.Commit(src, "flow.txt", "middle\n", "middle");
  world.Commit(src, "flow.txt", "tip\n", "tip");
  const std::string bare = world.Path("served/app.git");
  world.MustGit({"clone", "-q", "--bare", src, bare});
  world.MustGit({"-C", bare, "config", "uploadpack.allowFilter", "true"});
  world.MustGit({"-C", bare, "config", "uploadpack.allowAnySHA1InWant", "true"});
  const testsupport::TestCertificate cert = testsupport::MakeTestCertificate();
  ASSERT_FALSE(WriteFileAtomic(world.Path("cert.pem"), cert.certPem, 0644));
  ASSERT_FALSE(WriteFileAtomic(world.Path("key.pem"), cert.keyPem, 0600));

  // git as the snapshot runs it, trusting the stand-ins' certificate; when asked, the
  // host starts redirecting as soon as a checkout begins.
  Result<std::string> realGit = LookPath("git");
  ASSERT_TRUE(realGit);
  const std::string mark = world.Path("redirect-now");
  const std::string wrapper = world.Path("bin/git");
  ASSERT_FALSE(MkdirAll(PathDir(wrapper), 0755));
  ASSERT_FALSE(WriteFileAtomic(wrapper,
                               "#!/bin/sh\n"
                               "case \" $* \" in *\" checkout \"*) [ -n \"$ATLAS_REDIRECT_MARK\" ] && : > \"$ATLAS_REDIRECT_MARK\";; esac\n"
                               "exec " + *realGit + " -c http.sslCAInfo=" + world.Path("cert.pem") + " \"$@\"\n",
                               0755));

  // The host at the checked address, and two on loopback: one where the name itself
  // leads (the source names 127.0.0.1, which the check saw as the public address), and
  // the one the host's redirect points at.
  GitHost internal(world, "internal", "127.0.0.1", 0);
  GitHost redirected(world, "redirected", "127.0.0.1", 0);
  ASSERT_GT(internal.Port(), 0);
  ASSERT_GT(redirected.Port(), 0);
  GitHost pinned(world, "pinned", kPublicAddress, internal.Port(),
                 {"--redirect-when", mark, "--redirect-to", "https://127.0.0.1:" + std::to_string(redirected.Port())});
  ASSERT_EQ(pinned.Port(), internal.Port());
  const std::string url = "https://127.0.0.1:" + std::to_string(pinned.Port()) + "/app.git";

  auto snapshots = [&](bool redirect) {
    atlasSnapshotDeps d;
    d.gitProgram = wrapper;
    d.tempBase = world.Path("");
    d.resolve = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{kPublicAddress};
    };
    d.env = {"PATH=/usr/bin:/bin", "HOME=" + world.Path("")};
    if (redirect) d.env.push_back("ATLAS_REDIRECT_MARK=" + mark);
    return AtlasSnapshots(std::move(d));
  };

  {
    SCOPED_TRACE("a second resolution");
    Result<atlasSnapshot> snap = snapshots(false).prepareCodeAtlasSnapshot(Context::Background(),
                                                                           publicTask(url, middle));
    ASSERT_TRUE(snap) << snap.error().Message() << "\ninternal host saw:\n" << internal.Log();
    EXPECT_EQ(ReadFile(JoinPath(snap->dir, "flow.txt")).value_or(""), "middle\n");
    // The agent's own git in the snapshot, after the daemon's work is done.
    ProcessSpec show{.program = wrapper, .args = {"-C", snap->dir, "show", first + ":flow.txt"}, .env = world.Env(),
                     .timeout = 120s};
    Result<ProcessResult> shown = RunProcess(Context::Background(), show);
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(shown->out, "first\n") << shown->err;
    snap->cleanup();
    EXPECT_NE(pinned.Log(), "");
    EXPECT_EQ(internal.Log(), "") << "a fetch resolved the name again";
  }
  pinned.ClearLog();
  {
    SCOPED_TRACE("a redirect");
    Result<atlasSnapshot> snap = snapshots(true).prepareCodeAtlasSnapshot(Context::Background(),
                                                                          publicTask(url, middle));
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().Message(), "repository_revision_unavailable");
    EXPECT_TRUE(Contains(pinned.Log(), "GET /app.git/info/refs")) << pinned.Log();
    EXPECT_EQ(redirected.Log(), "") << "a fetch followed the redirect";
    EXPECT_EQ(internal.Log(), "") << "a fetch resolved the name again";
  }
  for (const auto& entry : std::filesystem::directory_iterator(world.Path(""))) {
    EXPECT_FALSE(HasPrefix(entry.path().filename().string(), "tavix-code-atlas-")) << "a snapshot was left behind";
  }
}

TEST(AtlasPublicSourceTest, EveryFetchGoesToThePinnedHostAndNoRedirectIsFollowed) {
  if (testsupport::InsidePrivateNetwork(kInside)) {
    PublicSourceInside();
    return;
  }
  for (const char* tool : {"python3", "git"}) {
    if (!LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::string why = testsupport::DummyInterfaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  testsupport::RunInsidePrivateNetwork("AtlasPublicSourceTest.EveryFetchGoesToThePinnedHostAndNoRedirectIsFollowed",
                                       {std::string(kInside) + "=1"}, 300s);
}

}  // namespace
}  // namespace tavix::daemon
