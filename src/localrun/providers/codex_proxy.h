// The loopback WebSocket proxy between the Codex terminal program of a local run and
// its app-server sidecar: every connection it accepts gets a connection of its own to
// the sidecar, and messages are relayed both ways. Text messages go through the
// app-server mapper; the client's thread requests are rewritten so that every thread
// carries the local-run developer instructions and the managed configuration; every
// other message keeps its bytes.
//
// Only the run's own terminal gets in: the upgrade must name the proxy's loopback
// address as its Host, may carry no Origin other than that address, and must present
// the run's token as a bearer credential. Upstream the proxy presents the sidecar's
// capability token instead; nothing else of the client's request is passed on.
//
// Threads: the HTTP server's connection threads run one relay direction each (client
// to sidecar) and own a thread for the other. mu_ guards conns_ and closing_; it is
// never held during network input or output. live_ counts relayed pairs, under mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "localrun/providers/codex_mapper.h"

namespace tavix::net {
class HttpServer;
class WebSocket;
struct ServerRequest;
}  // namespace tavix::net

namespace tavix::localrun {

// Whether the key of one `key=value` Codex override is one the local run manages
// (the shell-environment policy, the features table, features.shell_snapshot, at the
// root or under a profile).
bool codexConfigOverridesManagedLocalRunPolicy(std::string_view override);

// The existing developer instructions and the addition, trimmed, joined by a blank line.
std::string appendCodexDeveloperInstructions(std::string_view existing, std::string_view addition);

// The text of a turn's input value (a string, a list of parts, or a part).
std::string codexTurnInputText(const Json& input);
// The discussion hand-off mode that a client's "turn/start" asks for ("current_context"
// or "native_clear"); empty for none.
std::string codexNativePlanHandoff(std::string_view payload);

struct codexRemoteProxyOptions {
  std::string upstreamURL;    // the sidecar: "ws://127.0.0.1:<port>"
  std::string upstreamToken;  // the sidecar's capability token
  std::string clientToken;    // what the terminal must present
  localRunReporter reporter;
  localRunUsageReporter usageReporter;
  std::string developerInstructions;
  Json managedConfig = Json::object();
  localDiscussionController* controller = nullptr;
};

class codexRemoteProxy {
 public:
  ~codexRemoteProxy();  // Close
  codexRemoteProxy(const codexRemoteProxy&) = delete;
  codexRemoteProxy& operator=(const codexRemoteProxy&) = delete;

  // "ws://127.0.0.1:<port>"
  std::string URL() const;
  int Port() const { return port_.load(); }
  // Ends every relayed pair at once (no close frame), stops serving and waits at most
  // `limit` for the pairs to end before it joins the server's threads. Idempotent.
  void Close(Duration limit = std::chrono::seconds(2));

  codexAppServerMapper& mapper() { return mapper_; }

 private:
  friend Result<std::unique_ptr<codexRemoteProxy>> newCodexRemoteProxy(
      codexRemoteProxyOptions options);
  explicit codexRemoteProxy(codexRemoteProxyOptions options);

  std::optional<std::string> refusal(const net::ServerRequest& req) const;
  void handle(const net::ServerRequest& req, net::WebSocket& client);
  bool beginConnection(net::WebSocket& client, net::WebSocket& upstream);
  void endConnection(net::WebSocket& client, net::WebSocket& upstream);
  void copyClientMessages(net::WebSocket& client, net::WebSocket& upstream);
  void copyServerMessages(net::WebSocket& upstream, net::WebSocket& client);

  const codexRemoteProxyOptions options_;
  codexAppServerMapper mapper_;
  std::unique_ptr<net::HttpServer> server_;
  // Set once the server listens, after its threads started: they read it for the Host check.
  std::atomic<int> port_{0};
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<net::WebSocket*> conns_;
  bool closing_ = false;
  int live_ = 0;
  std::once_flag closeOnce_;
};

// Listens on 127.0.0.1 at a port the system picks and serves until Close.
Result<std::unique_ptr<codexRemoteProxy>> newCodexRemoteProxy(codexRemoteProxyOptions options);

}  // namespace tavix::localrun
