/*
 * Classifies address text as private or loopback and lists this machine's own private IPv4
 * addresses. Both text checks first reduce the literal to one host-order integer, so a plain and
 * an IPv4-mapped spelling get the same answer, and the interface walk applies the same range test
 * to binary addresses. No state is kept between calls.
 */
#include "daemon/share/private_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tavix::shareendpoint {
namespace {

// The IPv4 address of a literal (plain or IPv4-mapped IPv6), host byte order.
std::optional<std::uint32_t> ipv4Of(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::uint32_t a = 0;
    for (int i = 12; i < 16; ++i) a = (a << 8) | v6.s6_addr[i];
    return a;
  }
  return std::nullopt;
}

bool privateV4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

}  // namespace

bool IsPrivateIPv4(std::string_view ip) {
  auto a = ipv4Of(ip);
  return a && privateV4(*a);
}

bool IsLoopbackIP(std::string_view ip) {
  if (auto a = ipv4Of(ip)) return (*a >> 24) == 127;
  std::string text(ip);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::vector<std::string> PrivateInterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (!privateV4(ntohl(sin->sin_addr.s_addr))) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text.data(), text.size())) out.emplace_back(text.data());
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tavix::shareendpoint
