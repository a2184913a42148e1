// Another local user's client, within this process: sockets that the kernel's socket
// table shows as another user's, from an address of this machine outside 127.0.0.0/8
// when asked. For the tests of what the loopback listeners of the daemon and of a run
// let the other users of the machine do.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/types.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_conn.h"

namespace tavix::testsupport {

// The unprivileged user the tests act as.
inline constexpr uid_t kNobodyUID = 65534;

// Why sockets cannot be made as another user here; empty when they can.
inline std::string OtherUserSkipReason() {
  return ::geteuid() == 0 ? std::string() : std::string("needs root to make sockets as another user");
}

// Runs `make` with this thread's file-system uid set to `uid`: the sockets it creates
// belong to that user, as a program of that user would have made them.
template <class F>
auto AsSocketOwner(uid_t uid, F&& make) {
  struct Restore {
    int before;
    ~Restore() { ::setfsuid(static_cast<uid_t>(before)); }
  } restore{::setfsuid(uid)};
  return make();
}

// An IPv4 address of this machine outside 127.0.0.0/8, on an interface that is up
// (the LAN address); "" when it has none. Connections from it to 127.0.0.1 stay on
// the loopback device.
inline std::string LocalNonLoopbackIPv4() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  for (ifaddrs* a = all; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
    const in_addr addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// Opens `count` connections to 127.0.0.1:`port` as `uid`, from `from` (any address
// when empty), all of them open at once, then sends `request` on each: how many were
// answered (a listener closes the ones it refuses at once, unanswered).
inline std::size_t AnsweredOfHeldConnections(int port, uid_t uid, const std::string& from, std::size_t count,
                                             const std::string& request) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (std::size_t i = 0; i < count; ++i) {
    conns.push_back(AsSocketOwner(
        uid, [&] { return std::make_unique<RawConn>(port, "127.0.0.1", from.empty() ? nullptr : from.c_str()); }));
  }
  std::size_t answered = 0;
  for (auto& c : conns) {
    if (c->Connected() && c->Send(request) && c->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 ", 0) == 0) ++answered;
  }
  return answered;
}

}  // namespace tavix::testsupport
