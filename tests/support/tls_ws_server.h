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

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "net/http_server.h"
#include "net/websocket.h"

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

  int Port() const { return port_; }
  // "wss://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = {}) const;
  void Stop();

 private:
  void AcceptLoop();

  const net::TLSIdentity identity_;
  const net::WebSocketHandler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_
  std::list<std::thread> conns_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tavix::testsupport
