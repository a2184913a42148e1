#include "base/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix {
namespace {

// "0100007F:1F90" → the address as the kernel printed it (the raw network-order word)
// and the port.
bool parseEndpoint(std::string_view text, std::uint32_t& addr, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  if (colon != 8 || text.size() != 13) return false;
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  if (std::from_chars(text.data(), text.data() + 8, a, 16).ptr != text.data() + 8) return false;
  if (std::from_chars(text.data() + 9, text.data() + 13, p, 16).ptr != text.data() + 13) return false;
  addr = a;
  port = p;
  return true;
}

// The owner of one TCP socket, asked of the kernel by its exact addresses (the
// socket-diagnostics netlink query): one look-up however many sockets the machine
// has. None when the query cannot be made here or finds no such socket.
std::optional<uid_t> diagSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = local.sin_port;
  msg.req.id.idiag_dport = remote.sin_port;
  msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t got = ::recv(nl, buf, sizeof buf, 0);
    if (got > 0) {
      int left = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (d->id.idiag_sport == local.sin_port && d->id.idiag_dport == remote.sin_port &&
            d->id.idiag_src[0] == local.sin_addr.s_addr && d->id.idiag_dst[0] == remote.sin_addr.s_addr) {
          owner = d->idiag_uid;
        }
        break;
      }
    }
  }
  ::close(nl);
  return owner;
}

}  // namespace

std::optional<uid_t> socketTableOwner(std::string_view table, std::uint32_t peerAddr, std::uint16_t peerPort,
                                      std::uint32_t ourAddr, std::uint16_t ourPort) {
  // Walked in place, without copying lines or fields: the table holds every TCP socket
  // of the machine and is read once per accepted connection, so a crowd of connections
  // must not make each look-up slow.
  std::array<std::string_view, 8> f;
  while (!table.empty()) {
    const std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    std::size_t count = 0;
    while (count < f.size()) {
      const std::size_t begin = line.find_first_not_of(' ');
      if (begin == std::string_view::npos) break;
      line.remove_prefix(begin);
      const std::size_t len = std::min(line.find(' '), line.size());
      f[count++] = line.substr(0, len);
      line.remove_prefix(len);
    }
    if (count < f.size()) continue;
    std::uint32_t la = 0, ra = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!parseEndpoint(f[1], la, lp) || !parseEndpoint(f[2], ra, rp)) continue;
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
  // Whatever the peer's address: a local user may bind its socket to any address of
  // this machine (its LAN address, say) before it connects to the loopback one. The
  // peer's own socket has the peer's address as its local one; a peer that is no
  // socket of this machine is in no table and stays unknown.
  if (std::optional<uid_t> owner = diagSocketOwner(peer, ours)) return owner;
  auto table = ReadFile("/proc/net/tcp");
  if (!table) return std::nullopt;
  return socketTableOwner(*table, peer.sin_addr.s_addr, ntohs(peer.sin_port), ours.sin_addr.s_addr,
                          ntohs(ours.sin_port));
}

std::string ownPeerClass() { return std::to_string(::geteuid()); }

std::string localPeerClass(int fd) {
  const std::optional<uid_t> uid = loopbackPeerUID(fd);
  return uid ? std::to_string(*uid) : std::string(kStrangerPeerClass);
}

}  // namespace tavix
