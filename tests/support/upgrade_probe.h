// One raw WebSocket upgrade request to a loopback port, for tests that need to see
// the status a server refuses an upgrade with (a client library only says "declined").
// Header-only and free of the project's libraries, so stand-in programs use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tavix::testsupport {

// The head of the answer (status line and headers), or "connect failed".
// `extraHeaders` are whole header lines, each ending in "\r\n".
inline std::string ProbeUpgradeHead(int port, const std::string& host,
                                    const std::string& extraHeaders) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return "connect failed";
  }
  std::string req = "GET / HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                    extraHeaders + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return "send failed";
  }
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n\r\n"));
}

// The status line of the answer ("HTTP/1.1 401 Unauthorized").
inline std::string ProbeUpgrade(int port, const std::string& host,
                                const std::string& extraHeaders) {
  std::string head = ProbeUpgradeHead(port, host, extraHeaders);
  return head.substr(0, head.find("\r\n"));
}

}  // namespace tavix::testsupport
