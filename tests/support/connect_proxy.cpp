/*
 * Runs Serve for each accepted connection: it reads one request head, stores it under the mutex,
 * then sends the refusal, a 502, or a 200 followed by Relay. The acceptor callback closes the
 * client socket once Serve returns, so early returns need no cleanup, while Serve itself closes
 * the upstream socket. Waits for incoming data also poll the acceptor's wake descriptor, which is
 * how Stop interrupts a thread whose peers are silent.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"

namespace tavix::testsupport {

namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // kill the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(std::string refusal)
    : refusal_(std::move(refusal)), acceptor_([this](int fd) {
        Serve(fd);
        ::close(fd);
      }) {}

ConnectProxy::~ConnectProxy() { Stop(); }

std::string ConnectProxy::URL(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(Port());
}

std::vector<ConnectProxy::Request> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ConnectProxy::Serve(int client) {
  std::string buf;
  std::size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Past 16 KiB without a blank line, the connection is dropped with no answer and no recorded
    // request.
    if (buf.size() > 16 * 1024) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {acceptor_.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    char chunk[4096];
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  Request req;
  std::string_view head(buf.data(), end);
  std::size_t eol = head.find("\r\n");
  req.line = std::string(head.substr(0, eol));
  // The first pass steps over the request line. The last header has no CRLF left in head, so it is
  // handled with eol at npos, which then ends the loop.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.Add(std::string(field.substr(0, colon)), TrimSpace(field.substr(colon + 1)));
  }
  // Bytes that arrived behind the head already belong to the tunnel and must reach upstream before
  // Relay starts.
  std::string rest = buf.substr(end + 4);
  // "CONNECT host:port HTTP/1.1": the port sits before the last blank.
  std::string_view line = req.line;
  std::size_t blank = line.rfind(' ');
  std::size_t colon = line.rfind(':', blank);
  int port = 0;
  if (blank != std::string_view::npos && colon != std::string_view::npos && colon < blank) {
    port = std::atoi(std::string(line.substr(colon + 1, blank - colon - 1)).c_str());
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  if (!refusal_.empty()) {
    SendAll(client, refusal_);
    return;
  }
  int upstream = HasPrefix(req.line, "CONNECT ") && port > 0 ? ConnectLoopback(port) : -1;
  if (upstream < 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(upstream, rest)) {
    Relay(client, upstream);
  }
  ::close(upstream);
}

void ConnectProxy::Relay(int a, int b) {
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {acceptor_.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors count too: recv then reports 0 or -1, and the relay ends for both
      // directions.
      if (!fds[i].revents) continue;
      char chunk[16384];
      ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      if (!SendAll(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    }
  }
}

void ConnectProxy::Stop() { acceptor_.Stop(); }

}  // namespace tavix::testsupport
