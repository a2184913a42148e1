/*
 * Finds the user id behind the other end of an IPv4 loopback connection and gives it as decimal
 * text. The socket's two endpoints are read from the kernel and matched against the rows of
 * /proc/net/tcp, where a socket's row carries its owner. The table search takes plain text and
 * numbers, so it needs neither a socket nor /proc.
 */
#include "daemon/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

// "0100007F:1F90" → the address as the kernel printed it (the raw network-order word)
// and the port.
bool parseEndpoint(std::string_view text, std::uint32_t& addr, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  // Eight hex digits, a colon and four more make 13 characters. The heading row has no colon here
  // and IPv6 addresses are longer, so both are refused.
  if (colon != 8 || text.size() != 13) return false;
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  if (std::from_chars(text.data(), text.data() + 8, a, 16).ptr != text.data() + 8) return false;
  if (std::from_chars(text.data() + 9, text.data() + 13, p, 16).ptr != text.data() + 13) return false;
  addr = a;
  port = p;
  return true;
}

}  // namespace

std::optional<uid_t> socketTableOwner(std::string_view table, std::uint32_t peerAddr, std::uint16_t peerPort,
                                      std::uint32_t ourAddr, std::uint16_t ourPort) {
  for (const std::string& line : Split(table, "\n")) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::vector<std::string> f;
    // Padded columns split into empty words; dropping them keeps the uid at index 7.
    for (std::string& w : Split(line, " ")) {
      if (!w.empty()) f.push_back(std::move(w));
    }
    if (f.size() < 8) continue;
    std::uint32_t la = 0, ra = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!parseEndpoint(f[1], la, lp) || !parseEndpoint(f[2], ra, rp)) continue;
    // Both ends of a loopback connection have a row; the peer's own shows its address as local and
    // ours as remote.
    if (la != peerAddr || lp != peerPort || ra != ourAddr || rp != ourPort) continue;
    uid_t uid = 0;
    if (std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid).ptr != f[7].data() + f[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> loopbackPeerUID(int fd) {
  sockaddr_in ours{}, peer{};
  socklen_t n = sizeof ours, m = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &n) != 0 || ours.sin_family != AF_INET) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0 || peer.sin_family != AF_INET) return std::nullopt;
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  auto table = ReadFile("/proc/net/tcp");
  if (!table) return std::nullopt;
  // The table prints the raw network-order address word but host-order ports, so only the ports
  // are converted.
  return socketTableOwner(*table, peer.sin_addr.s_addr, ntohs(peer.sin_port), ours.sin_addr.s_addr,
                          ntohs(ours.sin_port));
}

std::string ownPeerClass() { return std::to_string(::geteuid()); }

std::string localPeerClass(int fd) {
  const std::optional<uid_t> uid = loopbackPeerUID(fd);
  return uid ? std::to_string(*uid) : ownPeerClass();
}

}  // namespace tavix::daemon
