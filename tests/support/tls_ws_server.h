// A wss:// server on 127.0.0.1 for tests, with a certificate made for the test
// (MakeTestTLSIdentity): the client trusts it through its extra authorities.
//
//   net::TLSIdentity id = MakeTestTLSIdentity();
//   FakeWSEndpoint endpoint;
//   TLSWebSocketServer server(id, endpoint.Handler());
//   ... dial server.URL("/api/daemon/ws") with extra_ca_pem = id.cert_pem ...
//
// One thread accepts; each connection is served by a thread of its own. Stop (and
// the destructor) ends every handler's request context, closes the listener and
// joins every thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "support/loopback_acceptor.h"

namespace tavix::testsupport {

// The shared test certificate (MakeTestCertificate) as the server identity of the
// WebSocket layer.
net::TLSIdentity MakeTestTLSIdentity();

class TLSWebSocketServer {
 public:
  TLSWebSocketServer(net::TLSIdentity identity, net::WebSocketHandler handler);
  ~TLSWebSocketServer();
  TLSWebSocketServer(const TLSWebSocketServer&) = delete;
  TLSWebSocketServer& operator=(const TLSWebSocketServer&) = delete;

  int Port() const { return acceptor_->Port(); }
  // "wss://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = {}) const;
  void Stop();

 private:
  const net::TLSIdentity identity_;
  const net::WebSocketHandler handler_;
  Context ctx_;
  CancelFunc cancel_;
  // Made last, once everything its connections read is in place.
  std::unique_ptr<LoopbackAcceptor> acceptor_;
};

}  // namespace tavix::testsupport
