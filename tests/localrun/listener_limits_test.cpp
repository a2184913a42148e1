// The idle bound of a local run's own listeners (the Claude hook receiver and the
// Codex proxy): a connection that another local user could hold open is kept alive
// between requests, and closed once nothing has come on it for the bound. Both wait
// at once; the wait is bounded well above the bound and asserts no speed.
#include "localrun/listener_limits.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "localrun/providers/claude_hooks.h"
#include "localrun/providers/codex_proxy.h"
#include "localrun/reporter.h"
#include "support/other_user.h"
#include "support/raw_conn.h"

namespace tavix::localrun {
namespace {

// How long the test waits for an idle connection to be closed: a bound in seconds
// (the listeners' own), with room for a busy machine; a bound in hours fails here.
constexpr int kCloseWithinSeconds = 60;

// Sends `request` twice on one connection (each answered with `status`, the
// connection kept alive in between), then says nothing and reports whether the
// listener closed it.
bool idleConnectionIsClosed(int port, const std::string& request, const std::string& status) {
  testsupport::RawConn conn(port, "127.0.0.1", nullptr, kCloseWithinSeconds);
  EXPECT_TRUE(conn.Connected());
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(conn.Send(request));
    std::string answer = conn.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + status + " ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
  }
  return conn.ReadToEnd();
}

// Both listeners of a run: the hook receiver with its secret, the Codex proxy with its
// token and an upstream that is never reached.
struct RunListeners {
  RunListeners() {
    if (hooks) (*hooks)->SetSecret("sekrit");
  }
  static codexRemoteProxyOptions proxyOptions() {
    codexRemoteProxyOptions o;
    o.upstreamURL = "ws://127.0.0.1:1";
    o.clientToken = "run-secret";
    return o;
  }
  decltype(startClaudeSessionHookServer(nullptr, {})) hooks = startClaudeSessionHookServer(nullptr, {});
  decltype(newCodexRemoteProxy(proxyOptions())) proxy = newCodexRemoteProxy(proxyOptions());
};

TEST(LocalRunListeners, AnIdleKeptAliveConnectionIsClosed) {
  RunListeners run;
  ASSERT_TRUE(run.hooks) << run.hooks.error().Message();
  ASSERT_TRUE(run.proxy) << run.proxy.error().Message();
  auto& hooks = run.hooks;
  auto& proxy = run.proxy;

  // Requests the listener answers without ending the connection: the hook receiver's
  // route with the secret but the wrong method, a path the proxy does not serve.
  const int hookPort = (*hooks)->Port(), proxyPort = (*proxy)->Port();
  auto hook = std::async(std::launch::async, [&] {
    return idleConnectionIsClosed(hookPort,
                                  "GET /hook/session-start HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                      std::string(kClaudeHookSecretHeader) + ": sekrit\r\n\r\n",
                                  "405");
  });
  auto codex = std::async(std::launch::async, [&] {
    return idleConnectionIsClosed(
        proxyPort, "GET /other HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxyPort) + "\r\n\r\n", "404");
  });
  EXPECT_TRUE(hook.get()) << "the hook receiver kept an idle connection";
  EXPECT_TRUE(codex.get()) << "the Codex proxy kept an idle connection";
  (*proxy)->Close();
  (*hooks)->Close();
}

// Another local user whose sockets come from this machine's LAN address (outside the
// loopback range) is known as that user all the same: it holds no more of either
// listener's connections than its share, so the run's own hooks and terminal still get
// through.
TEST(LocalRunListeners, AnotherUserFromTheLANAddressIsHeldToItsShareOfConnections) {
  if (std::string why = testsupport::OtherUserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string lan = testsupport::LocalNonLoopbackIPv4();
  if (lan.empty()) GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8";
  RunListeners run;
  ASSERT_TRUE(run.hooks) << run.hooks.error().Message();
  ASSERT_TRUE(run.proxy) << run.proxy.error().Message();
  auto& hooks = run.hooks;
  auto& proxy = run.proxy;
  struct Case {
    const char* name;
    int port;
  };
  const std::vector<Case> cases = {{"the hook receiver", (*hooks)->Port()}, {"the Codex proxy", (*proxy)->Port()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "GET /other HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) + "\r\n\r\n";
    EXPECT_EQ(testsupport::AnsweredOfHeldConnections(c.port, testsupport::kNobodyUID, lan,
                                                     kLocalRunListenerConnectionsPerOtherUser + 4, request),
              kLocalRunListenerConnectionsPerOtherUser);
  }
  (*proxy)->Close();
  (*hooks)->Close();
}

// Neither listener reads a body before its credential: a head without it that
// declares a large body, of which only a byte follows, is answered at once and the
// connection closed.
TEST(LocalRunListeners, NoBodyIsReadBeforeTheCredential) {
  RunListeners run;
  ASSERT_TRUE(run.hooks) << run.hooks.error().Message();
  ASSERT_TRUE(run.proxy) << run.proxy.error().Message();
  struct Case {
    const char* name;
    int port;
    std::string head;
    std::string status;
  };
  const int proxyPort = (*run.proxy)->Port();
  const std::vector<Case> cases = {
      {"the hook receiver", (*run.hooks)->Port(), "POST /hook/session-start HTTP/1.1\r\nHost: 127.0.0.1\r\n", "401"},
      {"the hook receiver, a wrong secret", (*run.hooks)->Port(),
       "POST /hook/plan-handoff HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kClaudeHookSecretHeader) + ": guess\r\n",
       "401"},
      {"the Codex proxy", proxyPort,
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxyPort) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawConn conn(c.port);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(c.head + "Content-Length: 8000000\r\n\r\n{"));
    const std::string answer = conn.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
    EXPECT_TRUE(conn.ReadToEnd());
  }
}

}  // namespace
}  // namespace tavix::localrun
