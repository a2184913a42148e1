/*
 * Runs a WebSocket handler over TLS on loopback: for each accepted connection a lambda does the
 * handshake and then calls the handler with a context that Stop cancels.
 */
#include "support/tls_ws_server.h"

#include "support/tls_server.h"


#include <gtest/gtest.h>

#include <memory>

namespace tavix::testsupport {

net::TLSIdentity MakeTestTLSIdentity() {
  TestCertificate cert = MakeTestCertificate();
  return {cert.certPem, cert.keyPem};
}

TLSWebSocketServer::TLSWebSocketServer(net::TLSIdentity identity, net::WebSocketHandler handler)
    : identity_(std::move(identity)), handler_(std::move(handler)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  acceptor_ = std::make_unique<LoopbackAcceptor>([this](int fd) {
    net::ServerRequest head;
    auto ws = net::AcceptWebSocketTLS(fd, identity_, head);
    // A failed handshake ends this connection alone, and the handler is not called.
    if (!ws) return;
    head.ctx = ctx_;
    handler_(head, **ws);
  });
}

TLSWebSocketServer::~TLSWebSocketServer() { Stop(); }

std::string TLSWebSocketServer::URL(std::string_view path) const {
  return "wss://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

void TLSWebSocketServer::Stop() {
  // Cancelled first, so handlers waiting on their context can return before their threads are
  // joined.
  cancel_();
  acceptor_->Stop();
}

}  // namespace tavix::testsupport
