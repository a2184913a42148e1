#include "support/tls_ws_server.h"

#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "tls websocket server: cannot listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TLSWebSocketServer::~TLSWebSocketServer() { Stop(); }

std::string TLSWebSocketServer::URL(std::string_view path) const {
  return "wss://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TLSWebSocketServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] {
      net::ServerRequest head;
      auto ws = net::AcceptWebSocketTLS(fd, identity_, head);
      if (!ws) return;
      head.ctx = ctx_;
      handler_(head, **ws);
    });
  }
}

void TLSWebSocketServer::Stop() {
  if (stopped_.exchange(true)) return;
  cancel_();
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

}  // namespace tavix::testsupport
