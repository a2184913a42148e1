// A plain TCP connection for what a well-behaved client would not send: a head
// without its body, a body byte by byte, a coding no client uses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::testsupport {

class RawConn {
 public:
  // To `host`:`port` (IPv4 literals), from the address `from` when one is given; every
  // read gives up after `readSeconds`.
  explicit RawConn(int port, const char* host = "127.0.0.1", const char* from = nullptr, int readSeconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{readSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until `until` appears in what was read, the peer closes, or a read times out.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string ReadAll() { return ReadUntil(std::string_view("\0never\0", 7)); }
  // Whether the peer closed the connection: what it still sends is read and dropped,
  // each read bounded by the read time-out; false when one ran out first.
  bool ReadToEnd() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // Whether any byte has arrived (on loopback a send has arrived when it returns).
  bool Arrived() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tavix::testsupport
