// Runtime sharing's supplier side through the built executable. Each test runs whole
// in a network namespace of its own, where a dummy interface holds a private address
// for the share endpoint (which listens only on the private addresses it advertises)
// and the server, the upstream and the consumers are on its loopback, so nothing
// leaves the machine: a supplier's daemon lending a relayed key to a consumer that the
// test plays, and a supplier's daemon serving a shared-billing task of a consumer's
// daemon.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "share_fixture.h"
#include "support/fake_daemon_api.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"
#include "support/private_net.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::FakeDaemonAPI;
using testsupport::FakeServer;
using testsupport::Reply;

constexpr const char* kInside = "TAVIX_SHARE_SUPPLIER_NETNS_TEST";
constexpr const char* kAddress = "10.77.0.1";
constexpr const char* kShareToken = "tvxshare-task-7";
constexpr const char* kRelayedKey = "sk-relayed-to-this-machine";
// Where the supplier's endpoint listens and what its offering advertises.
const std::string kEndpoint = "http://" + std::string(kAddress) + ":" + std::to_string(SupplierDaemon::kPort);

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

  FakeDaemonAPI api;
  FakeServer upstream;
  std::mutex mu;
  bool offered = true;
  auto offering = [&] {
    std::lock_guard lock(mu);
    return supplierOffering(upstream.URL(), offered);
  };
  api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"ws-1","name":"One"}])")));
  api.Script("POST /api/daemon/register",
             Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"rt-1","name":"Claude","provider":"claude",
                                             "status":"online"}],"repos":[],"repos_version":"v1"})")));
  api.Respond(kShareConfig, [&](const DaemonCall&) { return Reply::JSON(200, offering()); });
  api.Script(kShareSecrets, Reply::JSON(200, relayedSecret(upstream.URL(), kRelayedKey)));
  api.Script(kShareIntrospect,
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

  SupplierDaemon supplier;
  ASSERT_NO_FATAL_FAILURE(supplier.Start(api.URL(), "tavix_pat_test"));
  auto daemonLog = [&] { return supplier.log(); };
  const std::string shareFile = supplier.shareFile();

  // The first refresh pulls the key into the file, starts the endpoint and tells the
  // server where it is.
  ASSERT_TRUE(api.WaitForCalls(kShareSync, 1, 60s)) << daemonLog();
  Json sync = api.Calls(kShareSync)[0].Body();
  EXPECT_EQ(sync["lan_endpoints"], Json::array({kEndpoint})) << sync.dump();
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
  req.url = kEndpoint + "/v1/messages";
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
  ASSERT_TRUE(api.WaitForCalls(kShareUsage, 1, 30s)) << daemonLog();
  auto usage = api.Calls(kShareUsage);
  EXPECT_EQ(usage[0].Body(), Json::parse(R"({"entries":[{"side":"provide","task_id":"task-7",
      "counterparty_user_id":"u-consumer","model":"claude-x","upstream_name":"main",
      "input_tokens":20,"output_tokens":50,"cache_read_tokens":4}]})"));
  EXPECT_EQ(usage[0].request.Header("X-Workspace-ID"), "ws-1");

  // The server withdraws the offering: at the next refresh the endpoint closes.
  const std::size_t syncs = api.Calls(kShareSync).size();
  {
    std::lock_guard lock(mu);
    offered = false;
  }
  // The loop refreshes every 30 s (a refresh under way may still report the endpoint
  // once); the bound is for a hang, not a speed.
  bool closed = false;
  for (std::size_t n = syncs + 1; n <= syncs + 3 && !closed; ++n) {
    ASSERT_TRUE(api.WaitForCalls(kShareSync, n, 75s)) << daemonLog();
    closed = api.Calls(kShareSync)[n - 1].Body()["lan_endpoints"].is_null();
  }
  ASSERT_TRUE(closed) << daemonLog();
  auto refused = net::HttpClient(5s).Do(Context::Background(), req);
  EXPECT_FALSE(refused) << "the endpoint still answers: " << refused->status;
  const std::string logText = daemonLog();
  EXPECT_TRUE(Contains(logText, "share supplier paused: offering disabled")) << logText;
  EXPECT_TRUE(Contains(logText, "upstream keys relayed by the server are stored and lent")) << logText;
  EXPECT_FALSE(Contains(logText, kRelayedKey));
  // One stream, one report: none came later.
  EXPECT_EQ(api.Calls(kShareUsage).size(), 1u);
}

TEST(ShareSupplierBinaryTest, LendsARelayedKeyToAConsumerUntilTheOfferingIsWithdrawn) {
  if (testsupport::InsidePrivateNetwork(kInside)) return SupplierDaemonInside();
  if (std::string why = testsupport::DummyInterfaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  testsupport::RunInsidePrivateNetwork("ShareSupplierBinaryTest.LendsARelayedKeyToAConsumerUntilTheOfferingIsWithdrawn",
                                       {std::string(kInside) + "=1"}, 240s);
}

// --- two daemons ------------------------------------------------------------------

constexpr const char* kTwoInside = "TAVIX_SHARE_TWO_DAEMONS_NETNS_TEST";
constexpr const char* kSupplierToken = "tavix_pat_supplier";

// A consumer's daemon (the fixture's) and a supplier's daemon against one server:
// the consumer's shared-billing task is served by the supplier's endpoint, found
// where the supplier's offering said it listens, with a spare supplier (a stand-in
// endpoint on loopback) next in the task's combo.
class ShareTwoDaemonsTest : public LoopbackFirst, public SharedBillingTaskTest {
 protected:
  ShareTwoDaemonsTest() : LoopbackFirst(kTwoInside) {}

  static bool fromSupplier(const DaemonCall& call) {
    return call.request.Header("Authorization") == std::string("Bearer ") + kSupplierToken;
  }

  // The server's routes for both daemons: each registers a runtime of its own, only
  // the supplier's machine gets the relayed key, and the share configuration carries
  // the supplier's offering and the consumer's directory at once, the supplier's
  // member at the endpoints its last sync reported.
  void serveBothDaemons() {
    const Json consumerRuntimes = {{"runtimes", Json::parse(R"([{"id":"rt-1","name":"Claude","provider":"claude",
                                                            "status":"online"}])")},
                                   {"repos", Json::array({Json{{"url", remote}}})},
                                   {"repos_version", "v1"}};
    api.Respond(kRegister, [consumerRuntimes](const DaemonCall& call) {
      if (!fromSupplier(call)) return Reply::JSON(200, consumerRuntimes);
      return Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"rt-s","name":"Claude","provider":"claude",
                                          "status":"online"}],"repos":[],"repos_version":"v1"})"));
    });
    const std::string repos = remote;
    api.Respond("GET /api/daemon/workspaces/{workspace}/repos", [repos](const DaemonCall& call) {
      Json list = fromSupplier(call) ? Json::array() : Json::array({Json{{"url", repos}}});
      return Reply::JSON(200, {{"workspace_id", "ws-1"}, {"repos", list}, {"repos_version", "v2"}});
    });
    api.Respond(kShareSecrets, [this](const DaemonCall& call) {
      return Reply::JSON(200, fromSupplier(call) ? relayedSecret(upstream.URL(), kRelayedKey) : Json::object());
    });
    api.Respond(kShareSync, [this](const DaemonCall& call) {
      if (fromSupplier(call)) {
        std::lock_guard lock(mu);
        advertised = call.Body()["lan_endpoints"];
      }
      return Reply::JSON(200, {{"pending_share_config", false}});
    });
    api.Respond(kShareConfig, [this](const DaemonCall&) {
      Json answer = supplierOffering(upstream.URL());
      Json endpoints;
      {
        std::lock_guard lock(mu);
        endpoints = advertised;
      }
      answer["config_version"] = 3;
      answer["directory"] = Json::array(
          {Json{{"user_id", "u-sup"},
                {"models", Json::array({"claude-x"})},
                {"reachability", {{"lan", true}, {"explicit_address", ""}}},
                {"lan_endpoints", endpoints}},
           Json{{"user_id", "u-spare"},
                {"models", Json::array({"claude-x"})},
                {"reachability", {{"lan", false}, {"explicit_address", spare.URL()}}},
                {"lan_endpoints", nullptr}}});
      answer["combos"] = Json::array({Json{{"id", "combo-1"},
                                           {"enabled", true},
                                           {"entries", Json::array({comboStep(1, "u-sup", "claude-x"),
                                                                    comboStep(2, "u-spare", "claude-x")})}}});
      return Reply::JSON(200, answer);
    });
    issueShareTokens();
    // The supplier's endpoint asks about the tokens issued for it.
    api.Respond(kShareIntrospect, [](const DaemonCall& call) {
      const std::string token = call.Body().value("token", "");
      const std::string prefix = "tvxshare-u-sup-";
      if (!HasPrefix(token, prefix)) return Reply::JSON(200, {{"active", false}});
      return Reply::JSON(200, {{"active", true},
                               {"workspace_id", "ws-1"},
                               {"consumer_user_id", "u-con"},
                               {"task_id", token.substr(prefix.size())},
                               {"expires_at", "2200-01-01T00:00:00Z"}});
    });
  }

  FakeServer upstream;  // the supplier's API-key upstream
  FakeServer spare;     // the spare supplier's endpoint
  std::mutex mu;        // guards advertised
  Json advertised;      // lan_endpoints of the supplier's last sync
};

// The task's agent streams through its gateway: a whole answer of the supplier's
// upstream, byte for byte, with the model renamed on the way; a stream it leaves
// mid-way; a request that the supplier's upstream fails, which the router retries at
// the spare supplier; and a credential of no session. Both daemons report each stream
// that reached the supplier once, with the same counts.
TEST_F(ShareTwoDaemonsTest, ASharedTaskIsServedByAnotherDaemonsEndpoint) {
  if (!inside) {
    if (std::string why = testsupport::DummyInterfaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
    testsupport::RunInsidePrivateNetwork("ShareTwoDaemonsTest.ASharedTaskIsServedByAnotherDaemonsEndpoint",
                                         {std::string(kTwoInside) + "=1"}, 300s);
    return;
  }
  ASSERT_FALSE(testsupport::AddDummyInterface({std::string(kAddress) + "/24"}));
  serveBothDaemons();

  const std::string whole = messageStream("Hello from the supplier", 21, 42, 4, "claude-x");
  const std::string head = messageHead(30);
  const std::string fromSpare = messageStream("Hello from the spare", 5, 7, 0, "claude-x");
  std::atomic<int> served{0};
  std::mutex endedMu;
  std::condition_variable endedCv;
  bool heldEnded = false;
  upstream.On("GET", "/v1/models", Reply::JSON(200, {{"data", Json::array({Json{{"id", "claude-x"}}})}}));
  upstream.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) {
    const int n = ++served;
    if (n == 1) return streamAnswer(whole);
    if (n == 2) {
      return heldStream(head, [&] {
        std::lock_guard lock(endedMu);
        heldEnded = true;
        endedCv.notify_all();
      });
    }
    return net::ServerResponse::Text(500, "upstream broke");
  });
  spare.On("GET", "/share/health", Reply::JSON(200, {{"ok", true}}));
  spare.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) { return streamAnswer(fromSpare); });

  // The supplier's endpoint is up and advertised before the consumer's task asks for
  // the directory.
  SupplierDaemon supplier;
  ASSERT_NO_FATAL_FAILURE(supplier.Start(api.URL(), kSupplierToken, port));
  ASSERT_TRUE(api.WaitForCalls(kShareSync, 1, 60s)) << supplier.log();
  ASSERT_EQ(api.Calls(kShareSync)[0].Body()["lan_endpoints"], Json::array({kEndpoint})) << supplier.log();

  scriptFourRequests(head.size());
  api.QueueTasks({sharedTask("t-two")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete)) << supplier.log();
  agentPID();
  EXPECT_TRUE(api.Calls(kFail).empty()) << (api.Calls(kFail).empty() ? "" : api.Calls(kFail)[0].Body().dump());

  // The supplier's upstream answer; the stream the agent left after its first events;
  // a request whose upstream failed, which the supplier refused and the router retried
  // at the spare supplier, so the failure never reached the agent; a credential of no
  // session, refused by the router.
  expectFourAnswers(whole, fromSpare, supplier.log());

  // The upstream got the request as the agent sent it, the model renamed, with the
  // relayed key and without the consumer's share token.
  const auto atUpstream = upstream.RequestsTo("POST", "/v1/messages");
  ASSERT_EQ(atUpstream.size(), 3u);
  EXPECT_EQ(atUpstream[0].body,
            R"({"model":"claude-x","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello"}]})");
  EXPECT_EQ(atUpstream[0].Header("x-api-key"), kRelayedKey);
  EXPECT_EQ(atUpstream[0].Header("Authorization"), "");
  EXPECT_TRUE(Contains(supplier.log(), "share endpoint: every upstream failed")) << supplier.log();
  // The supplier checked the consumer's share token with the server.
  const auto introspected = api.Calls(kShareIntrospect);
  ASSERT_FALSE(introspected.empty());
  EXPECT_EQ(introspected[0].Body().value("token", ""), "tvxshare-u-sup-t-two");
  EXPECT_TRUE(fromSupplier(introspected[0]));
  const auto atSpare = spare.RequestsTo("POST", "/v1/messages");
  ASSERT_EQ(atSpare.size(), 1u);
  EXPECT_EQ(atSpare[0].Header("Authorization"), "Bearer tvxshare-u-spare-t-two");
  EXPECT_TRUE(Contains(atSpare[0].body, R"("model":"claude-x")")) << atSpare[0].body;
  {
    std::unique_lock lock(endedMu);
    EXPECT_TRUE(endedCv.wait_for(lock, 60s, [&] { return heldEnded; }))
        << "the upstream's stream outlived the agent that left it";
  }

  // Usage: the consumer's two streams of the supplier and the one of the spare, the
  // supplier's two; then both daemons stop, so that none can follow.
  ASSERT_TRUE(api.WaitForCalls(kShareUsage, 5, 60s)) << daemonLog() << supplier.log();
  std::optional<ExitStatus> consumerStop = stopForeground();
  std::optional<ExitStatus> supplierStop = supplier.Stop();
  ASSERT_TRUE(consumerStop);
  EXPECT_TRUE(consumerStop->Success()) << consumerStop->String();
  ASSERT_TRUE(supplierStop) << supplier.log();
  EXPECT_TRUE(supplierStop->Success()) << supplierStop->String();

  const auto usage = api.Calls(kShareUsage);
  for (const DaemonCall& call : usage) {
    const Json e = call.Body()["entries"].at(0);
    EXPECT_EQ(e["task_id"], "t-two") << e.dump();
    EXPECT_EQ(e["model"], "claude-x") << e.dump();
    EXPECT_EQ(call.request.Header("X-Workspace-ID"), "ws-1");
    EXPECT_EQ(fromSupplier(call), e["side"] == "provide") << e.dump();
    if (e["side"] == "provide") {
      EXPECT_EQ(e["upstream_name"], "main") << e.dump();
    }
  }
  std::vector<std::string> consumed, ofSupplier;
  for (const std::string& t : usageTotals(usage, "consume")) {
    if (HasPrefix(t, "u-sup ")) {
      ofSupplier.push_back(t.substr(6));
    } else {
      consumed.push_back(t);
    }
  }
  std::vector<std::string> provided;
  for (const std::string& t : usageTotals(usage, "provide")) {
    EXPECT_TRUE(HasPrefix(t, "u-con ")) << t;
    provided.push_back(t.substr(t.find(' ') + 1));
  }
  EXPECT_EQ(ofSupplier, (std::vector<std::string>{"21/42/4", "51/43/4"})) << ::testing::PrintToString(usageTotals(usage, "consume"));
  EXPECT_EQ(provided, ofSupplier);
  EXPECT_EQ(consumed, (std::vector<std::string>{"u-spare 5/7/0"}));
  EXPECT_EQ(usage.size(), 5u);
  EXPECT_FALSE(Contains(supplier.log(), kRelayedKey));
}

}  // namespace
}  // namespace tavix
