#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "net/proxy.h"
#include "net/websocket.h"
#include "support/connect_proxy.h"
#include "support/ports.h"
#include "support/tls_ws_server.h"

namespace tavix::net {
namespace {

using namespace std::chrono_literals;

EnvLookup LookupIn(const Env& env) {
  return [&env](std::string_view name) { return env.Lookup(name); };
}

TEST(ProxySelectionTest, EnvironmentChoosesTheProxyPerTarget) {
  struct Case {
    std::string name;
    bool tls;
    std::string host;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"https_proxy for tls", true, "api.example.com", {"https_proxy=http://p1:3128", "HTTPS_PROXY=http://p2:3128"}, "http://p1:3128"},
      {"HTTPS_PROXY for tls", true, "api.example.com", {"HTTPS_PROXY=http://p2:3128"}, "http://p2:3128"},
      {"http_proxy for plain", false, "api.example.com", {"http_proxy=p3:8080"}, "p3:8080"},
      {"HTTP_PROXY is not read", false, "api.example.com", {"HTTP_PROXY=p3:8080"}, ""},
      {"http_proxy is not for tls", true, "api.example.com", {"http_proxy=p3:8080"}, ""},
      {"https_proxy is not for plain", false, "api.example.com", {"https_proxy=p1:3128"}, ""},
      {"all_proxy fallback", true, "api.example.com", {"all_proxy=http://a:1", "ALL_PROXY=http://b:1"}, "http://a:1"},
      {"ALL_PROXY fallback", false, "api.example.com", {"ALL_PROXY=http://b:1"}, "http://b:1"},
      {"scheme variable wins over all_proxy", true, "h.example", {"all_proxy=http://a:1", "HTTPS_PROXY=http://p:1"}, "http://p:1"},
      {"empty value counts as unset", true, "h.example", {"https_proxy=", "HTTPS_PROXY=http://p:1"}, "http://p:1"},
      {"nothing set", true, "api.example.com", {}, ""},
      {"loopback ipv4", true, "127.0.0.1", {"HTTPS_PROXY=http://p:1"}, ""},
      {"loopback 127/8", false, "127.10.0.3", {"http_proxy=http://p:1"}, ""},
      {"localhost", true, "LocalHost", {"HTTPS_PROXY=http://p:1"}, ""},
      {"loopback ipv6", true, "::1", {"HTTPS_PROXY=http://p:1"}, ""},
      {"a name starting with 127. is no loopback", true, "127.example.com", {"HTTPS_PROXY=http://p:1"}, "http://p:1"},
      {"no_proxy exact", true, "api.example.com", {"HTTPS_PROXY=http://p:1", "no_proxy=other.org, api.example.com"}, ""},
      {"NO_PROXY domain suffix", true, "api.example.com", {"HTTPS_PROXY=http://p:1", "NO_PROXY=example.com"}, ""},
      {"no_proxy leading dot", true, "api.example.com", {"HTTPS_PROXY=http://p:1", "no_proxy=.example.com"}, ""},
      {"no_proxy leading dot names the domain itself", true, "example.com", {"HTTPS_PROXY=http://p:1", "no_proxy=.example.com"}, ""},
      {"no_proxy case", true, "API.Example.COM", {"HTTPS_PROXY=http://p:1", "no_proxy=example.com"}, ""},
      {"no_proxy star", true, "api.example.com", {"HTTPS_PROXY=http://p:1", "no_proxy=*"}, ""},
      {"no_proxy suffix needs a dot boundary", true, "badexample.com", {"HTTPS_PROXY=http://p:1", "no_proxy=example.com"}, "http://p:1"},
      {"no_proxy other host", true, "api.example.com", {"HTTPS_PROXY=http://p:1", "no_proxy=example.org,,"}, "http://p:1"},
      {"no_proxy before NO_PROXY", true, "api.example.com", {"HTTPS_PROXY=http://p:1", "no_proxy=x.org", "NO_PROXY=example.com"}, "http://p:1"},
  };
  for (const Case& c : cases) {
    Env env = Env::FromList(c.env);
    EXPECT_EQ(ProxyURLFromEnv(c.tls, c.host, LookupIn(env)), c.want) << c.name;
  }
}

TEST(ProxySelectionTest, ProxyURLForms) {
  struct Case {
    std::string raw;
    std::string host, port;
    bool hasUser;
    std::string user, password;
  } cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", "3128", false, "", ""},
      {"http://proxy.corp", "proxy.corp", "1080", false, "", ""},
      {"proxy.corp:8080", "proxy.corp", "8080", false, "", ""},
      {"HTTP://proxy.corp:1/", "proxy.corp", "1", false, "", ""},
      {"http://[fd00::1]:3128", "fd00::1", "3128", false, "", ""},
      {"http://al%40ice:p%3Aw%25d@proxy.corp:3128", "proxy.corp", "3128", true, "al@ice", "p:w%d"},
      {"http://bob@proxy.corp:3128", "proxy.corp", "3128", true, "bob", ""},
  };
  for (const Case& c : cases) {
    auto p = ParseProxyURL(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().Message();
    EXPECT_EQ(p->host, c.host) << c.raw;
    EXPECT_EQ(p->port, c.port) << c.raw;
    EXPECT_EQ(p->has_user, c.hasUser) << c.raw;
    EXPECT_EQ(p->user, c.user) << c.raw;
    EXPECT_EQ(p->password, c.password) << c.raw;
    EXPECT_EQ(p->shown.find("p%3Aw"), std::string::npos) << p->shown;
  }
  struct Bad {
    std::string raw;
    std::string want;
  } bad[] = {
      {"https://u:s3cret@proxy.corp:443", "proxy scheme \"https\" is not supported"},
      {"socks5://u:s3cret@proxy.corp:1080", "proxy scheme \"socks5\" is not supported"},
      {"socks5h://proxy.corp", "proxy scheme \"socks5h\" is not supported"},
      {"http://u:s3cret@", "missing host"},
      {"http://u:s3cret@proxy.corp:x", "not a valid proxy URL"},
  };
  for (const Bad& b : bad) {
    auto p = ParseProxyURL(b.raw);
    ASSERT_FALSE(p) << b.raw;
    EXPECT_NE(p.error().Message().find(b.want), std::string::npos) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("s3cret"), std::string::npos) << p.error().Message();
  }
}

// An echo route that keeps the upgrade request it saw.
struct EchoServer {
  EchoServer() {
    server.HandleWebSocket("/ws", [this](const ServerRequest& req, WebSocket& ws) {
      {
        std::lock_guard lock(mu);
        head = req;
      }
      ContextRegistration stop = req.ctx.OnDone([&ws] { ws.Close(); });
      while (auto msg = ws.Read()) {
        if (ws.WriteText("echo:" + *msg, 5s)) break;
      }
    });
    EXPECT_TRUE(server.Start().has_value());
  }
  ~EchoServer() { server.Stop(); }

  HttpServer server;
  std::mutex mu;
  ServerRequest head;
};

void ExpectEcho(WebSocket& ws, const std::string& prefix) {
  ASSERT_FALSE(ws.WriteText("hello", 5s));
  auto msg = ws.Read();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, prefix + "hello");
}

TEST(WebSocketProxyTest, PlainDialTunnelsThroughHttpProxyFromTheEnvironment) {
  EchoServer echo;
  testsupport::ConnectProxy proxy;
  const std::string authority = "echo.invalid:" + std::to_string(echo.server.Port());
  WebSocketDialOptions opts;
  // The user and password are percent-decoded before they are encoded for the proxy.
  opts.env = Env::FromList({"http_proxy=" + proxy.URL("al%40ice:p%3Ass"), "no_proxy=other.invalid"});
  // The proxy relays to loopback whatever host is named, so this name never needs resolving.
  auto ws = DialWebSocket(Context::Background(), "ws://" + authority + "/ws?runtime_ids=r1", opts);
  ASSERT_TRUE(ws) << ws.error().Message();
  ExpectEcho(**ws, "echo:");

  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(reqs[0].headers.Get("Host"), authority);
  // base64("al@ice:p:ss")
  EXPECT_EQ(reqs[0].headers.Get("Proxy-Authorization"), "Basic YWxAaWNlOnA6c3M=");
  std::lock_guard lock(echo.mu);
  EXPECT_EQ(echo.head.headers.Get("Host"), authority);
  EXPECT_EQ(echo.head.Query("runtime_ids"), "r1");
  (*ws)->Close();
}

TEST(WebSocketProxyTest, LoopbackDialsDirectDespiteTheEnvironment) {
  EchoServer echo;
  testsupport::ConnectProxy proxy;
  const std::string port = std::to_string(echo.server.Port());
  WebSocketDialOptions opts;
  opts.env = Env::FromList({"http_proxy=" + proxy.URL(), "ALL_PROXY=" + proxy.URL()});
  auto loop = DialWebSocket(Context::Background(), "ws://127.0.0.1:" + port + "/ws", opts);
  ASSERT_TRUE(loop) << loop.error().Message();
  ExpectEcho(**loop, "echo:");
  EXPECT_TRUE(proxy.Requests().empty());

  (*loop)->Close();
}

TEST(WebSocketProxyTest, SecureDialVerifiesTheTargetThroughTheTunnel) {
  TLSIdentity id = testsupport::MakeTestTLSIdentity();
  testsupport::TLSWebSocketServer server(id, [](const ServerRequest& req, WebSocket& ws) {
    ContextRegistration stop = req.ctx.OnDone([&ws] { ws.Close(); });
    while (auto msg = ws.Read()) {
      if (ws.WriteText("secure:" + *msg, 5s)) break;
    }
  });
  testsupport::ConnectProxy proxy;
  WebSocketDialOptions opts;
  opts.extra_ca_pem = id.cert_pem;
  opts.proxy_url = proxy.URL();
  // HTTPS_PROXY in the environment is what the daemon would use for a remote host.
  opts.env = Env::FromList({"HTTPS_PROXY=http://127.0.0.1:1"});
  auto ws = DialWebSocket(Context::Background(), server.URL("/api/daemon/ws"), opts);
  ASSERT_TRUE(ws) << ws.error().Message();
  ExpectEcho(**ws, "secure:");
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string authority = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(reqs[0].line, "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(reqs[0].headers.Get("Host"), authority);
  EXPECT_FALSE(reqs[0].headers.Has("Proxy-Authorization"));

  // The tunnel changes nothing about trust: without the test authority the dial fails in TLS.
  WebSocketDialOptions untrusted;
  untrusted.proxy_url = proxy.URL();
  auto refused = DialWebSocket(Context::Background(), server.URL("/api/daemon/ws"), untrusted);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("tls"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(proxy.Requests().size(), 2u);

  // Through the environment a loopback target skips the proxy (the variable points at nothing).
  WebSocketDialOptions direct;
  direct.extra_ca_pem = id.cert_pem;
  direct.env = Env::FromList({"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort())});
  auto ws2 = DialWebSocket(Context::Background(), server.URL("/api/daemon/ws"), direct);
  ASSERT_TRUE(ws2) << ws2.error().Message();
  (*ws)->Close();
  (*ws2)->Close();
}

TEST(WebSocketProxyTest, ProxyRefusalsFailTheDialWithoutTheCredentials) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r\n",
       "proxyconnect: HTTP/1.1 407 Proxy Authentication Required"},
      {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", "proxyconnect: HTTP/1.0 403 Forbidden"},
      {"not http", "SSH-2.0-server\r\n\r\n", "proxyconnect: SSH-2.0-server"},
      {"status code not three digits", "HTTP/1.1 2000 OK\r\n\r\n", "proxyconnect: HTTP/1.1 2000 OK"},
      {"head too long", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'x') + "\r\n\r\n",
       "answer head is too long"},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\n\r\nearly", "sent data after its answer"},
  };
  for (const Case& c : cases) {
    testsupport::ConnectProxy proxy(c.answer);
    WebSocketDialOptions opts;
    opts.proxy_url = proxy.URL("user:hunter2");
    auto ws = DialWebSocket(Context::Background(), "ws://127.0.0.1:9/ws", opts);
    ASSERT_FALSE(ws) << c.name;
    const std::string msg = ws.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << c.name << ": " << msg;
    ASSERT_EQ(proxy.Requests().size(), 1u) << c.name;
  }
}

TEST(WebSocketProxyTest, ProxyFailuresNameTheProxyNotItsPassword) {
  const std::string deadPort = std::to_string(testsupport::UnusedPort());
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> env;
    std::string proxyURL;
    std::string want;
  } cases[] = {
      {"https proxy scheme", "wss://api.example.com/ws", {"HTTPS_PROXY=https://u:hunter2@proxy.corp:443"}, "",
       "proxy scheme \"https\" is not supported"},
      {"socks proxy scheme", "ws://api.example.com/ws", {"all_proxy=socks5://u:hunter2@proxy.corp"}, "",
       "proxy scheme \"socks5\" is not supported"},
      {"explicit socks proxy", "ws://127.0.0.1:9/ws", {}, "socks4://proxy.corp:1080",
       "proxy scheme \"socks4\" is not supported"},
      {"proxy refuses connections", "ws://127.0.0.1:9/ws", {}, "http://u:hunter2@127.0.0.1:" + deadPort,
       "proxyconnect 127.0.0.1:" + deadPort + ": Connection refused"},
  };
  for (const Case& c : cases) {
    WebSocketDialOptions opts;
    opts.env = Env::FromList(c.env);
    opts.proxy_url = c.proxyURL;
    auto ws = DialWebSocket(Context::Background(), c.url, opts);
    ASSERT_FALSE(ws) << c.name;
    const std::string msg = ws.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(WebSocketProxyTest, SilentProxyIsBoundedByTheHandshakeTimeout) {
  // A listener that never accepts: the connect completes from the backlog and then
  // nothing is ever answered.
  int port = 0;
  int fd = testsupport::ListenLoopback(port, 4);
  ASSERT_GE(fd, 0);
  WebSocketDialOptions opts;
  opts.handshake_timeout = 200ms;
  opts.proxy_url = "127.0.0.1:" + std::to_string(port);
  auto ws = DialWebSocket(Context::Background(), "ws://127.0.0.1:9/ws", opts);
  ::close(fd);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("proxyconnect 127.0.0.1:"), std::string::npos) << ws.error().Message();
  EXPECT_NE(ws.error().Message().find("i/o timeout"), std::string::npos) << ws.error().Message();
}

}  // namespace
}  // namespace tavix::net
