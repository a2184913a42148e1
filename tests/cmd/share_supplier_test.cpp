// A supplier's daemon through the built executable: the whole of it runs in a network
// namespace of the test's own, where a dummy interface holds a private address for the
// share endpoint and the server, the upstream and the consumer are on its loopback, so
// nothing leaves the machine.
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/state/daemon_state.h"
#include "daemon_instance.h"
#include "net/http_client.h"
#include "support/fake_daemon_api.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"
#include "support/private_net.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testsupport::DaemonCall;
using testsupport::FakeDaemonAPI;
using testsupport::FakeServer;
using testsupport::Reply;

constexpr const char* kInside = "TAVIX_SHARE_SUPPLIER_NETNS_TEST";
constexpr const char* kAddress = "10.77.0.1";
constexpr int kPort = 47850;
constexpr const char* kShareToken = "tvxshare-task-7";
constexpr const char* kRelayedKey = "sk-relayed-to-this-machine";

// The upstream's streamed answer, piece by piece: 20 tokens in, 50 out, 4 read from
// the cache.
const std::vector<std::string> kPieces = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":20,"
    "\"output_tokens\":1,\"cache_read_input_tokens\":4}}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"hi\"}}\n\n",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":50}}\n\n",
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
};

void SupplierDaemonInside() {
  ASSERT_FALSE(testsupport::AddDummyInterface({std::string(kAddress) + "/24"}));

  testsupport::TempHome home;
  FakeDaemonAPI api;
  FakeServer upstream;
  // The one runtime's agent only has to tell its version.
  ASSERT_FALSE(MkdirAll(home.Join("bin"), 0755));
  ASSERT_FALSE(WriteFileAtomic(home.Join("bin/claude"), "#!/bin/sh\necho \"2.1.0 (Claude Code)\"\n", 0755));
  const testsupport::DaemonInstancePath instance = testsupport::ChooseFreeDaemonInstance(home.Path());
  ASSERT_NE(instance.port, 0);
  const std::string dir = PathDir(instance.configPath);
  ASSERT_FALSE(MkdirAll(dir, 0700));
  ASSERT_FALSE(WriteFileAtomic(instance.configPath,
                               Json{{"token", "tavix_pat_test"}, {"server_url", api.URL()}}.dump(), 0600));
  // Sharing was set up for ws-1 on this machine, but the key is still on the server.
  const std::string shareFile = JoinPath(dir, "share-endpoint.json");
  ASSERT_FALSE(WriteFileAtomic(shareFile, R"({"enabled":false,"workspace_id":"ws-1","port":47850})", 0600));

  std::mutex mu;
  bool offered = true;
  auto offering = [&] {
    std::lock_guard lock(mu);
    return Json{{"offering",
                 {{"enabled", offered},
                  {"workspace_id", "ws-1"},
                  {"config_version", 3},
                  {"default_daily_token_limit", 0},
                  {"default_rpm", 0},
                  {"whitelist_mode", "all"},
                  {"whitelist_user_ids", Json::array()},
                  {"reachability", {{"explicit_address", ""}}}}},
                {"offering_models", Json::array({Json{{"model", "claude-x"}, {"enabled", true},
                                                      {"daily_token_limit_override", nullptr},
                                                      {"rpm_override", nullptr}}})},
                {"upstreams", Json::array({Json{{"id", "up-1"}, {"name", "main"}, {"base_url", upstream.URL()},
                                                {"kind", "api_key"}}})}};
  };
  api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"ws-1","name":"One"}])")));
  api.Script("POST /api/daemon/register",
             Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"rt-1","name":"Claude","provider":"claude",
                                             "status":"online"}],"repos":[],"repos_version":"v1"})")));
  api.Respond("GET /api/daemon/share/config", [&](const DaemonCall&) { return Reply::JSON(200, offering()); });
  api.Script("POST /api/daemon/share/offering/secrets/pull",
             Reply::JSON(200, {{"secrets", Json::array({Json{{"upstream_id", "up-1"},
                                                             {"name", "main"},
                                                             {"base_url", upstream.URL()},
                                                             {"kind", "api_key"},
                                                             {"key", kRelayedKey}}})}}));
  api.Script("POST /api/daemon/share/tokens/introspect",
             Reply::JSON(200, {{"active", true},
                               {"workspace_id", "ws-1"},
                               {"consumer_user_id", "u-consumer"},
                               {"task_id", "task-7"},
                               {"expires_at", "2200-01-01T00:00:00Z"}}));
  // Once the offering is withdrawn the server says so on every heartbeat as well.
  api.Respond("POST /api/daemon/heartbeat", [&](const DaemonCall&) {
    std::lock_guard lock(mu);
    return Reply::JSON(200, {{"status", "online"}, {"pending_share_config", !offered}});
  });
  upstream.On("GET", "/v1/models", Reply::JSON(200, {{"data", Json::array({Json{{"id", "claude-x"}}})}}));
  upstream.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) {
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = [&](net::ResponseStream& w) {
      for (const std::string& piece : kPieces) {
        w.Write(piece);
        w.Flush();
      }
    };
    return r;
  });

  SubprocessSpec spec;
  spec.program = TAVIX_BINARY;
  spec.args = {"daemon", "start", "--foreground", "--poll-interval", "200ms", "--heartbeat-interval", "1s",
               "--config", instance.configPath};
  spec.env = {"HOME=" + home.Path(), "PATH=" + home.Join("bin") + ":/usr/bin:/bin", "SHELL=/bin/sh",
              "TMPDIR=" + home.Path(), "TAVIX_LOCAL_NOTIFICATION_ENABLED=false"};
  spec.stdoutMode = Stdio::Null();
  spec.stderrMode = Stdio::Null();
  auto child = Subprocess::Start(spec);
  ASSERT_TRUE(child) << child.error().Message();
  struct Stop {
    Subprocess& p;
    ~Stop() {
      (void)p.Signal(SIGTERM);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      if (!p.Wait(ctx)) {
        (void)p.Signal(SIGKILL);
        (void)p.Wait(Context::Background());
      }
      cancel();
    }
  } stop{*child};
  auto daemonLog = [&] { return ReadFile(JoinPath(dir, "daemon.log")).value_or("<no daemon.log>"); };

  // The first refresh pulls the key into the file, starts the endpoint and tells the
  // server where it is.
  ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/share/offering/sync", 1, 60s)) << daemonLog();
  Json sync = api.Calls("POST /api/daemon/share/offering/sync")[0].Body();
  EXPECT_EQ(sync["lan_endpoints"], Json::array({"http://" + std::string(kAddress) + ":" + std::to_string(kPort)})) << sync.dump();
  EXPECT_EQ(sync["key_configured_upstream_ids"], Json::array({"up-1"}));
  auto stored = ReadFile(shareFile);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(Contains(*stored, kRelayedKey));
  struct stat st {};
  ASSERT_EQ(::stat(shareFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A consumer's streamed request comes back byte for byte, and its usage is reported
  // once with what the endpoint counted.
  net::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + std::string(kAddress) + ":" + std::to_string(kPort) + "/v1/messages";
  req.headers.Set("Authorization", std::string("Bearer ") + kShareToken);
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"model":"claude-x","stream":true})";
  auto resp = net::HttpClient(30s).Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  std::string all;
  for (const std::string& p : kPieces) all += p;
  EXPECT_EQ(resp->body, all);
  auto upstreamCall = upstream.WaitForRequest("POST", "/v1/messages");
  ASSERT_TRUE(upstreamCall);
  EXPECT_EQ(upstreamCall->Header("x-api-key"), kRelayedKey);
  ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/share/usage", 1, 30s)) << daemonLog();
  std::this_thread::sleep_for(200ms);  // a second report would follow at once
  auto usage = api.Calls("POST /api/daemon/share/usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Body(), Json::parse(R"({"entries":[{"side":"provide","task_id":"task-7",
      "counterparty_user_id":"u-consumer","model":"claude-x","upstream_name":"main",
      "input_tokens":20,"output_tokens":50,"cache_read_tokens":4}]})"));
  EXPECT_EQ(usage[0].request.Header("X-Workspace-ID"), "ws-1");

  // The server withdraws the offering: at the next refresh the endpoint closes.
  const std::size_t syncs = api.Calls("POST /api/daemon/share/offering/sync").size();
  {
    std::lock_guard lock(mu);
    offered = false;
  }
  // The loop refreshes every 30 s (a refresh under way may still report the endpoint
  // once); the bound is for a hang, not a speed.
  bool closed = false;
  for (std::size_t n = syncs + 1; n <= syncs + 3 && !closed; ++n) {
    ASSERT_TRUE(api.WaitForCalls("POST /api/daemon/share/offering/sync", n, 75s)) << daemonLog();
    closed = api.Calls("POST /api/daemon/share/offering/sync")[n - 1].Body()["lan_endpoints"].is_null();
  }
  ASSERT_TRUE(closed) << daemonLog();
  auto refused = net::HttpClient(5s).Do(Context::Background(), req);
  EXPECT_FALSE(refused) << "the endpoint still answers: " << refused->status;
  const std::string logText = daemonLog();
  EXPECT_TRUE(Contains(logText, "share supplier paused: offering disabled")) << logText;
  EXPECT_TRUE(Contains(logText, "upstream keys relayed by the server are stored and lent")) << logText;
  EXPECT_FALSE(Contains(logText, kRelayedKey));
}

TEST(ShareSupplierBinaryTest, LendsARelayedKeyToAConsumerUntilTheOfferingIsWithdrawn) {
  if (testsupport::InsidePrivateNetwork(kInside)) return SupplierDaemonInside();
  if (std::string why = testsupport::DummyInterfaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  testsupport::RunInsidePrivateNetwork("ShareSupplierBinaryTest.LendsARelayedKeyToAConsumerUntilTheOfferingIsWithdrawn",
                                       {std::string(kInside) + "=1"}, 240s);
}

}  // namespace
}  // namespace tavix
