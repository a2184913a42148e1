/*
 * Relays TCP between clients on a loopback port and the upstream port: one poll loop accepts, and
 * one per connection copies bytes both ways. Each listening period has its own eventfd, and a
 * write to it ends the acceptor and the relays of that period. The first successful Listen()
 * settles the port that later ones bind again. mu_ covers the hand-over of descriptors and
 * connections between Up(), the acceptor and Down(), while Down() joins the threads outside it.
 */
#include "soak/outage_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavix::cmd::testing {
namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, as the end of a killed process's sockets looks to its peer.
void closeHard(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// send may take only part of the buffer: with n = 100 and 60 taken, the next pass sends 40 from p
// + 60. MSG_NOSIGNAL makes a closed peer a false return instead of a SIGPIPE that would end the
// process.
bool writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

OutageProxy::OutageProxy(int upstreamPort) : upstream_(upstreamPort) { Up(); }

OutageProxy::~OutageProxy() { Stop(); }

bool OutageProxy::Up() {
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) return true;
  return Listen();
}

bool OutageProxy::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // port_ is 0 the first time, so the kernel picks a free port; getsockname then stores it for
  // later calls.
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listenFd_ = fd;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this, fd, wake = wakeFd_] { AcceptLoop(fd, wake); });
  return true;
}

void OutageProxy::AcceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked before the listener, so a client that arrives together with it is not
    // accepted.
    if (p[1].revents != 0) return;
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = connectLoopback(upstream_);
    if (server < 0) {
      closeHard(client);
      continue;
    }
    std::lock_guard lock(mu_);
    // The upstream connect ran without mu_, so Down() may have set wakeFd_ to -1 since. Down()
    // closes the old eventfd only after joining this thread, so its number cannot be reused before
    // this comparison.
    if (wakeFd_ != wakeFd) {  // went down meanwhile
      closeHard(client);
      closeHard(server);
      return;
    }
    ReapLocked();
    // The relay keeps a pointer to its Conn, which std::list leaves valid while others are added,
    // erased or spliced away.
    Conn& c = conns_.emplace_back();
    c.client = client;
    c.server = server;
    c.relay = std::thread([this, conn = &c, wakeFd] { Relay(conn, wakeFd); });
  }
}

void OutageProxy::Relay(Conn* c, int wakeFd) {
  char buf[64 * 1024];
  for (;;) {
    pollfd p[3] = {{c->client, POLLIN, 0}, {c->server, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents != 0) break;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(i == 0 ? c->server : c->client, buf, n)) ended = true;
    }
    if (ended) break;
  }
  // Either side ended, or the relay went down: both ends go at once.
  ::shutdown(c->client, SHUT_RDWR);
  ::shutdown(c->server, SHUT_RDWR);
  // Once this is set, ReapLocked() may join the thread and erase the Conn, so nothing may touch it
  // afterwards.
  c->done = true;
}

void OutageProxy::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->relay.join();
    closeHard(it->client);
    closeHard(it->server);
    it = conns_.erase(it);
  }
}

void OutageProxy::Down() {
  std::thread acceptor;
  std::list<Conn> conns;
  int listenFd = -1, wakeFd = -1;
  {
    std::lock_guard lock(mu_);
    std::swap(acceptor, acceptor_);
    conns.swap(conns_);
    std::swap(listenFd, listenFd_);
    std::swap(wakeFd, wakeFd_);
  }
  if (wakeFd < 0) return;
  // No thread reads the eventfd, so it stays readable and this one write wakes the acceptor and
  // all relays.
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
  // Joined without mu_, because the acceptor may be waiting for that lock.
  if (acceptor.joinable()) acceptor.join();
  ::close(listenFd);
  // A connection the acceptor added before it saw the wake-up is in `conns` too.
  {
    std::lock_guard lock(mu_);
    conns.splice(conns.end(), conns_);
  }
  for (Conn& c : conns) {
    if (c.relay.joinable()) c.relay.join();
    closeHard(c.client);
    closeHard(c.server);
  }
  ::close(wakeFd);
}

void OutageProxy::Stop() { Down(); }

}  // namespace tavix::cmd::testing
