// Runtime sharing's servers through the built executable under hostile peers and a
// changing network: a stranger on the local network against a supplier's share
// endpoint, another local user against a consumer's share router, and a supplier
// whose machine moves to another address. The endpoint's tests run whole in a network
// namespace of their own, on a dummy interface with private addresses, so nothing
// leaves the machine; every flood is bounded in count and time.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "as_nobody.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "share_fixture.h"
#include "support/fake_daemon_api.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"
#include "support/private_net.h"
#include "support/raw_conn.h"

namespace tavix::share_hostile {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::FakeDaemonAPI;
using testsupport::FakeServer;
using testsupport::RawConn;
using testsupport::Reply;

constexpr const char* kShareToken = "tvxshare-task-9";
constexpr const char* kEndpointAddress = "10.77.0.1";
constexpr const char* kStrangerAddress = "10.77.0.2";

std::string endpointOf(const std::string& address) {
  return "http://" + address + ":" + std::to_string(SupplierDaemon::kPort);
}

// The server's routes for a supplier's daemon lending the relayed key of "up-1" for
// ws-1; a heartbeat asks for a share refresh while `refreshes` says so.
struct SupplierServer {
  SupplierServer() {
    api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"ws-1","name":"One"}])")));
    api.Script("POST /api/daemon/register",
               Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"rt-1","name":"Claude","provider":"claude",
                                               "status":"online"}],"repos":[],"repos_version":"v1"})")));
    api.Respond(kShareConfig, [this](const DaemonCall&) { return Reply::JSON(200, supplierOffering(upstream.URL())); });
    api.Script(kShareSecrets, Reply::JSON(200, relayedSecret(upstream.URL(), "sk-relayed")));
    api.Respond(kShareIntrospect, [](const DaemonCall& call) {
      if (call.Body().value("token", "") != kShareToken) return Reply::JSON(200, {{"active", false}});
      return Reply::JSON(200, {{"active", true},
                               {"workspace_id", "ws-1"},
                               {"consumer_user_id", "u-consumer"},
                               {"task_id", "task-9"},
                               {"expires_at", "2200-01-01T00:00:00Z"}});
    });
    api.Respond("POST /api/daemon/heartbeat", [this](const DaemonCall&) {
      std::lock_guard lock(mu);
      return Reply::JSON(200, {{"status", "online"}, {"pending_share_config", refreshes}});
    });
    api.Script(kShareSync, Reply::JSON(200, {{"pending_share_config", false}}));
    upstream.On("GET", "/v1/models", Reply::JSON(200, {{"data", Json::array({Json{{"id", "claude-x"}}})}}));
    upstream.On("POST", "/v1/messages",
                Reply::JSON(200, {{"id", "msg_1"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}}));
  }

  // Waits until a sync advertised exactly `endpoints`.
  bool WaitForAdvertised(const Json& endpoints, Duration bound) {
    for (std::size_t n = 1; n < 200; ++n) {
      if (!api.WaitForCalls(kShareSync, n, bound)) return false;
      if (Advertised().at(n - 1) == endpoints) return true;
    }
    return false;
  }
  // The endpoints of every offering sync, in order.
  std::vector<Json> Advertised() const {
    std::vector<Json> out;
    for (const DaemonCall& call : api.Calls(kShareSync)) out.push_back(call.Body()["lan_endpoints"]);
    return out;
  }

  // A consumer's model request with the good token, to `address`.
  static Result<net::HttpResponse> Consume(const std::string& address) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = endpointOf(address) + "/v1/messages";
    req.headers.Set("Authorization", std::string("Bearer ") + kShareToken);
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"model":"claude-x","max_tokens":8})";
    return net::HttpClient(30s).Do(Context::Background(), req);
  }

  FakeDaemonAPI api;
  FakeServer upstream;
  std::mutex mu;  // guards refreshes
  bool refreshes = false;
};

// --- a stranger on the local network ------------------------------------------------

constexpr const char* kStrangerInside = "TAVIX_SHARE_STRANGER_NETNS_TEST";

void StrangerInside() {
  ASSERT_FALSE(testsupport::AddDummyInterface(
      {std::string(kEndpointAddress) + "/24", std::string(kStrangerAddress) + "/24"}));
  SupplierServer server;
  SupplierDaemon supplier;
  ASSERT_NO_FATAL_FAILURE(supplier.Start(server.api.URL(), "tavix_pat_test"));
  ASSERT_TRUE(server.api.WaitForCalls(kShareSync, 1, 60s)) << supplier.log();

  // A head without a token that announces 20 MiB of body and sends a byte of it: the
  // refusal comes at once, the body never read (waiting for it, the endpoint would
  // say nothing before the connection's own bounds ran out).
  {
    RawConn slow(SupplierDaemon::kPort, kEndpointAddress, kStrangerAddress);
    ASSERT_TRUE(slow.Connected());
    ASSERT_TRUE(slow.Send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 20971520\r\n\r\n{"));
    const std::string got = slow.ReadAll();
    EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 401")) << got;
    EXPECT_TRUE(Contains(got, "missing share token")) << got;
  }

  // The stranger opens 300 connections from one address and asks for health on each:
  // only a few are served, the rest closed at once, and a consumer still gets through
  // while the stranger holds what it got.
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawConn>(SupplierDaemon::kPort, kEndpointAddress, kStrangerAddress));
  int answered = 0;
  for (auto& c : flood) {
    if (!c->Connected() || !c->Send("GET /share/health HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
    if (HasPrefix(c->ReadUntil("}\n"), "HTTP/1.1 200")) ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LE(answered, 32) << "one peer address held " << answered << " of the endpoint's connections";
  auto consumed = SupplierServer::Consume(kEndpointAddress);
  ASSERT_TRUE(consumed) << consumed.error().Message() << supplier.log();
  EXPECT_EQ(consumed->status, 200) << consumed->body;
  EXPECT_TRUE(Contains(consumed->body, "msg_1")) << consumed->body;
  flood.clear();
}

TEST(ShareEndpointHostileBinaryTest, AStrangerWithoutATokenHoldsNoBodyAndFewConnections) {
  if (testsupport::InsidePrivateNetwork(kStrangerInside)) return StrangerInside();
  if (std::string why = testsupport::DummyInterfaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  testsupport::RunInsidePrivateNetwork("ShareEndpointHostileBinaryTest.AStrangerWithoutATokenHoldsNoBodyAndFewConnections",
                                       {std::string(kStrangerInside) + "=1"}, 240s);
}

// --- a machine that moves -----------------------------------------------------------

constexpr const char* kMoveInside = "TAVIX_SHARE_MOVE_NETNS_TEST";
constexpr const char* kMovedAddress = "10.77.0.9";

void MoveInside() {
  ASSERT_FALSE(testsupport::AddDummyInterface({std::string(kEndpointAddress) + "/24"}));
  SupplierServer server;
  SupplierDaemon supplier;
  ASSERT_NO_FATAL_FAILURE(supplier.Start(server.api.URL(), "tavix_pat_test"));
  ASSERT_TRUE(server.WaitForAdvertised(Json::array({endpointOf(kEndpointAddress)}), 60s)) << supplier.log();

  // The lease is renewed with another address; the server asks for a share refresh.
  ASSERT_FALSE(testsupport::MoveDummyAddress(std::string(kEndpointAddress) + "/24", std::string(kMovedAddress) + "/24"));
  {
    std::lock_guard lock(server.mu);
    server.refreshes = true;
  }
  // What is advertised is listened on: the new address serves a consumer.
  ASSERT_TRUE(server.WaitForAdvertised(Json::array({endpointOf(kMovedAddress)}), 60s)) << supplier.log();
  auto consumed = SupplierServer::Consume(kMovedAddress);
  ASSERT_TRUE(consumed) << consumed.error().Message() << supplier.log();
  EXPECT_EQ(consumed->status, 200) << consumed->body;
  EXPECT_TRUE(Contains(supplier.log(), "share supplier addresses changed; rebinding the listener")) << supplier.log();
  for (const Json& e : server.Advertised()) {
    EXPECT_TRUE(e == Json::array({endpointOf(kEndpointAddress)}) || e == Json::array({endpointOf(kMovedAddress)}))
        << "advertised " << e.dump();
  }
}

TEST(ShareSupplierMoveBinaryTest, AfterTheAddressChangesTheEndpointListensWhereItIsAdvertised) {
  if (testsupport::InsidePrivateNetwork(kMoveInside)) return MoveInside();
  if (std::string why = testsupport::DummyInterfaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  testsupport::RunInsidePrivateNetwork("ShareSupplierMoveBinaryTest.AfterTheAddressChangesTheEndpointListensWhereItIsAdvertised",
                                       {std::string(kMoveInside) + "=1"}, 240s);
}

// --- another local user against the router ------------------------------------------

// The router's port, from the daemon's log line that names it; 0 before it is there.
int routerPort(const std::string& log) {
  const std::size_t at = log.find("share router listening");
  if (at == std::string::npos) return 0;
  const std::size_t addr = log.find("127.0.0.1:", at);
  if (addr == std::string::npos) return 0;
  return std::atoi(log.c_str() + addr + 10);
}

// A request without a router credential announcing 20 MiB of body: the router's 401
// when it answered at all (it reads no body first), else what came.
std::string refusalOfABodyWithoutCredential(int port, int readSeconds = 5) {
  RawConn c(port, "127.0.0.1", nullptr, readSeconds);
  if (!c.Connected()) return "<no connection>";
  c.Send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 20971520\r\n\r\n{\"model\":");
  return c.ReadAll();
}

TEST_F(DaemonTaskBinaryTest, AnotherUserHoldingRouterConnectionsLeavesTheDaemonsOwnRequestsAnswered) {
  const std::vector<std::string> nobody = asNobody();
  startForeground();
  int port = 0;
  for (int i = 0; i < 300 && port == 0; ++i) {
    port = routerPort(daemonLog());
    if (port == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(port, 0) << daemonLog();

  // The credential is checked on the head: the refusal does not wait for the body.
  std::string got = refusalOfABodyWithoutCredential(port);
  EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 401")) << got;
  EXPECT_TRUE(Contains(got, "invalid router credential")) << got;

  if (nobody.empty()) GTEST_SKIP() << "needs root and setpriv or runuser to act as another user";
  // Another user opens 300 connections that send nothing; the daemon's own user is
  // still answered while they are held.
  SubprocessSpec spec;
  spec.program = nobody[0];
  spec.args.assign(nobody.begin() + 1, nobody.end());
  spec.args.insert(spec.args.end(), {testsupport::FakeAgentBinary("stream-holder"), std::to_string(port), "300", "-"});
  spec.stdinMode = Stdio::Pipe();
  spec.stdoutMode = Stdio::Pipe();
  spec.stderrMode = Stdio::Null();
  auto holder = Subprocess::Start(spec);
  ASSERT_TRUE(holder) << holder.error().Message();
  std::string said;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    char buf[256];
    while (!Contains(said, "\n")) {
      auto n = holder->ReadStdout(ctx, buf, sizeof buf);
      if (!n || *n == 0) break;
      said.append(buf, *n);
    }
    cancel();
  }
  ASSERT_TRUE(HasPrefix(said, "held ")) << said;
  // The router sorts 300 connections by their users before it comes to this one.
  got = refusalOfABodyWithoutCredential(port, 60);
  EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 401")) << "the daemon's own user got: " << got;
  holder->CloseStdin();
  (void)holder->Wait(Context::Background());
  std::optional<ExitStatus> stopped = stopForeground();
  ASSERT_TRUE(stopped);
}

}  // namespace
}  // namespace tavix::share_hostile
