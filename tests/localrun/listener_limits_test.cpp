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

TEST(LocalRunListeners, AnIdleKeptAliveConnectionIsClosed) {
  auto hooks = startClaudeSessionHookServer(nullptr, {});
  ASSERT_TRUE(hooks) << hooks.error().Message();
  (*hooks)->SetSecret("sekrit");
  codexRemoteProxyOptions o;
  o.upstreamURL = "ws://127.0.0.1:1";
  o.clientToken = "run-secret";
  auto proxy = newCodexRemoteProxy(std::move(o));
  ASSERT_TRUE(proxy) << proxy.error().Message();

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

}  // namespace
}  // namespace tavix::localrun
