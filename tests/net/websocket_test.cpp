#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "net/http_server.h"
#include "support/ports.h"
#include "support/tls_ws_server.h"
#include "support/upgrade_probe.h"

namespace tavix::net {
namespace {

using namespace std::chrono_literals;

// An HTTP server whose WebSocket route echoes every message and keeps the upgrade
// request it saw.
struct EchoServer {
  EchoServer() {
    server.HandleWebSocket("/ws", [this](const ServerRequest& req, WebSocket& ws) {
      {
        std::lock_guard lock(mu);
        head = req;
      }
      ws.SetControlHandler([this](WebSocketControl kind, std::string_view payload) {
        if (kind == WebSocketControl::kPong) pongs.set_value(std::string(payload));
      });
      ContextRegistration stop = req.ctx.OnDone([&ws] { ws.Close(); });
      while (auto msg = ws.Read()) {
        if (*msg == "ping me") {
          if (ws.Ping("are you there", 5s)) break;
          continue;
        }
        if (ws.WriteText("echo:" + *msg, 5s)) break;
      }
    });
    auto port = server.Start();
    EXPECT_TRUE(port.has_value());
  }
  // The handlers use the members below; they must be gone first.
  ~EchoServer() { server.Stop(); }
  std::string URL(std::string_view rest) const { return "ws://127.0.0.1:" + std::to_string(server.Port()) + std::string(rest); }

  HttpServer server;
  std::mutex mu;
  ServerRequest head;
  std::promise<std::string> pongs;
};

TEST(WebSocketTest, DialCarriesHeadersAndQueryAndEchoes) {
  EchoServer echo;
  WebSocketDialOptions opts;
  opts.headers.Set("Authorization", "Bearer secret-token");
  opts.headers.Set("X-Client-Platform", "daemon");
  auto ws = DialWebSocket(Context::Background(), echo.URL("/ws?runtime_ids=a%2Cb"), opts);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_FALSE((*ws)->WriteText("hello", 5s));
  auto msg = (*ws)->Read();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, "echo:hello");
  std::lock_guard lock(echo.mu);
  EXPECT_EQ(echo.head.path, "/ws");
  EXPECT_EQ(echo.head.Query("runtime_ids"), "a,b");
  EXPECT_EQ(echo.head.headers.Get("Authorization"), "Bearer secret-token");
  EXPECT_EQ(echo.head.headers.Get("X-Client-Platform"), "daemon");
}

TEST(WebSocketTest, PingsAreSeenAndAnsweredWithTheirData) {
  EchoServer echo;
  auto ws = DialWebSocket(Context::Background(), echo.URL("/ws"), {});
  ASSERT_TRUE(ws) << ws.error().Message();
  std::promise<std::string> pinged;
  (*ws)->SetControlHandler([&](WebSocketControl kind, std::string_view payload) {
    if (kind == WebSocketControl::kPing) pinged.set_value(std::string(payload));
  });
  ASSERT_FALSE((*ws)->WriteText("ping me", 5s));
  std::thread reader([&] { (void)(*ws)->Read(); });
  auto got = pinged.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "are you there");
  auto pong = echo.pongs.get_future();
  ASSERT_EQ(pong.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pong.get(), "are you there");
  (*ws)->Close();
  reader.join();
}

TEST(WebSocketTest, ReadLimitAcceptsExactlyTheLimit) {
  EchoServer echo;
  WebSocketDialOptions opts;
  opts.read_limit = 1024;
  auto ws = DialWebSocket(Context::Background(), echo.URL("/ws"), opts);
  ASSERT_TRUE(ws) << ws.error().Message();
  // The echo adds five bytes.
  ASSERT_FALSE((*ws)->WriteText(std::string(1019, 'x'), 5s));
  auto ok = (*ws)->Read();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1024u);
  ASSERT_FALSE((*ws)->WriteText(std::string(1020, 'x'), 5s));
  auto over = (*ws)->Read();
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrWebSocketReadLimit)) << over.error().Message();
}

TEST(WebSocketTest, CloseFromAnotherThreadEndsARead) {
  EchoServer echo;
  auto ws = DialWebSocket(Context::Background(), echo.URL("/ws"), {});
  ASSERT_TRUE(ws) << ws.error().Message();
  auto read = std::async(std::launch::async, [&] { return (*ws)->Read(); });
  std::this_thread::sleep_for(20ms);  // let the read start; the result is the same either way
  (*ws)->Close();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(read.get());
  EXPECT_TRUE((*ws)->WriteText("late", 1s));
}

TEST(WebSocketTest, DialFailures) {
  EchoServer echo;
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  } cases[] = {
      {"refused", "ws://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/ws", "refused"},
      {"no upgrade route", echo.URL("/other"), "declined"},
      {"bad scheme", "http://127.0.0.1/ws", "unsupported scheme"},
  };
  for (const Case& c : cases) {
    auto ws = DialWebSocket(Context::Background(), c.url, {});
    ASSERT_FALSE(ws) << c.name;
    EXPECT_NE(ws.error().Message().find(c.want), std::string::npos) << c.name << ": " << ws.error().Message();
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(DialWebSocket(ctx, echo.URL("/ws"), {}));
}

TEST(WebSocketTest, DialErrorsDoNotShowTheQuery) {
  auto ws = DialWebSocket(Context::Background(),
                          "ws://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/ws?runtime_ids=r1", {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message().find("runtime_ids"), std::string::npos) << ws.error().Message();
}

TEST(WebSocketTest, SecureConnectionWithTestCertificate) {
  TLSIdentity id = testsupport::MakeTestTLSIdentity();
  std::mutex mu;
  std::string seenPath;
  testsupport::TLSWebSocketServer server(id, [&](const ServerRequest& req, WebSocket& ws) {
    {
      std::lock_guard lock(mu);
      seenPath = req.path;
    }
    ContextRegistration stop = req.ctx.OnDone([&ws] { ws.Close(); });
    while (auto msg = ws.Read()) {
      if (ws.WriteText("secure:" + *msg, 5s)) break;
    }
  });

  WebSocketDialOptions opts;
  opts.extra_ca_pem = id.cert_pem;
  auto ws = DialWebSocket(Context::Background(), server.URL("/api/daemon/ws"), opts);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_FALSE((*ws)->WriteText("hi", 5s));
  auto msg = (*ws)->Read();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, "secure:hi");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seenPath, "/api/daemon/ws");
  }

  // Without the test authority the system store does not know the certificate.
  auto untrusted = DialWebSocket(Context::Background(), server.URL("/api/daemon/ws"), {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls"), std::string::npos) << untrusted.error().Message();
  (*ws)->Close();
}

// A route that admits only some upgrades and names the client's first subprotocol;
// binary messages keep their type both ways, and the close frame a peer sends (its code,
// and its reason cut to what a frame holds) is kept for the other side.
TEST(WebSocketTest, AdmissionSubprotocolBinaryAndCloseStatus) {
  HttpServer server;
  WebSocketRouteOptions route;
  route.accept_offered_subprotocol = true;
  route.admit = [](const ServerRequest& req) -> std::optional<ServerResponse> {
    if (req.headers.Get("X-Let-In").empty()) return ServerResponse::Text(401, "no\n");
    return std::nullopt;
  };
  server.HandleWebSocket(
      "/",
      [](const ServerRequest&, WebSocket& ws) {
        auto msg = ws.ReadMessage();
        if (!msg) return;
        (void)(msg->binary ? ws.WriteBinary(msg->data, 5s) : ws.WriteText(msg->data, 5s));
        (void)ws.CloseWithStatus(4001, std::string(200, 'r'), 2s);
      },
      std::move(route));
  auto port = server.Start();
  ASSERT_TRUE(port);
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  EXPECT_TRUE(testsupport::ProbeUpgrade(*port, host, "").find(" 401 ") != std::string::npos);
  std::string head = testsupport::ProbeUpgradeHead(*port, host, "X-Let-In: 1\r\nSec-WebSocket-Protocol: v2, v1\r\n");
  EXPECT_TRUE(head.find(" 101 ") != std::string::npos) << head;
  EXPECT_TRUE(head.find("Sec-WebSocket-Protocol: v2\r\n") != std::string::npos) << head;

  WebSocketDialOptions opts;
  opts.headers.Set("X-Let-In", "1");
  auto ws = DialWebSocket(Context::Background(), "ws://" + host + "/", opts);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_FALSE((*ws)->PeerCloseStatus());
  ASSERT_FALSE((*ws)->WriteBinary(std::string("\0\x01\xfe", 3), 5s));
  auto back = (*ws)->ReadMessage();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->binary);
  EXPECT_EQ(back->data, std::string("\0\x01\xfe", 3));
  EXPECT_FALSE((*ws)->Read());
  auto status = (*ws)->PeerCloseStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 4001);
  EXPECT_EQ(status->reason, std::string(123, 'r'));
}

}  // namespace
}  // namespace tavix::net
