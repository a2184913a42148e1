// The limits of a local run's own loopback listeners (the Claude hook receiver, the
// Codex proxy). Their ports show in the process table, so any local user can reach
// them: connections are sorted by the local user at the other end as the daemon's
// control server sorts them, this user's own are not limited, every other user holds
// only a few, a peer that fails to authenticate loses its connection, and a
// kept-alive connection that idles is closed within seconds.
#pragma once

#include <cstddef>

#include "base/duration.h"
#include "net/http_server.h"

namespace tavix::localrun {

inline constexpr std::size_t kLocalRunListenerConnectionsPerOtherUser = 4;
inline constexpr std::size_t kLocalRunListenerConnectionsOfOtherUsers = 8;
inline constexpr Duration kLocalRunListenerHeaderTimeout = std::chrono::seconds(5);
inline constexpr Duration kLocalRunListenerIdleTimeout = std::chrono::seconds(15);

// Sets the peer classes, their caps and the time-outs above on `opts`.
void applyLocalRunListenerLimits(net::HttpServerOptions& opts);

// The answer to a request that failed to authenticate: `status` with `text` and a
// line feed, after which the connection is closed.
net::ServerResponse localRunAuthRefusal(int status, std::string text);

}  // namespace tavix::localrun
