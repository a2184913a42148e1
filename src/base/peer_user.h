// Who is at the other end of a loopback connection to one of the daemon's local
// servers (the control server, the share router): the local user that owns the peer's
// socket. Those servers count and cap connections (and the control server its
// streams) by it, so that another user of this machine cannot take the capacity the
// daemon's own command line and agents need.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

// The owner of the peer's end of the TCP connection on `fd` (accepted on a loopback
// listener), whatever the peer's source address; nullopt when it cannot be told (not
// IPv4, the peer's socket is none of this machine's, or the system does not list its
// sockets' owners, as outside Linux).
std::optional<uid_t> loopbackPeerUID(int fd);

// The same from the text of the socket table ("/proc/net/tcp"): the owner of the socket
// whose local end is `peerAddr`:`peerPort` and whose remote end is `ourAddr`:`ourPort`
// (addresses in network byte order, ports in host order).
std::optional<uid_t> socketTableOwner(std::string_view table, std::uint32_t peerAddr, std::uint16_t peerPort,
                                      std::uint32_t ourAddr, std::uint16_t ourPort);

// The peer class of a connection to a local server: the peer's uid as decimal text,
// or kStrangerPeerClass when the peer's owner cannot be told: a peer nobody vouches
// for is never taken for the daemon's own user.
std::string localPeerClass(int fd);
inline constexpr std::string_view kStrangerPeerClass = "stranger";
// Our own class: the effective uid as decimal text.
std::string ownPeerClass();

}  // namespace tavix
