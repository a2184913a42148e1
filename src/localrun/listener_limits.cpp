/*
 * Fills in the connection caps and time-outs of a local listener and builds its refusal reply.
 */
#include "localrun/listener_limits.h"

#include <string>
#include <utility>

#include "base/peer_user.h"

namespace tavix::localrun {

void applyLocalRunListenerLimits(net::HttpServerOptions& opts) {
  opts.peer_class = localPeerClass;
  // Peers are classed by the function set above, so this value must come from the same scheme to
  // exempt the user's own connections.
  opts.unlimited_peer_class = ownPeerClass();
  opts.max_connections_per_peer_class = kLocalRunListenerConnectionsPerOtherUser;
  opts.max_limited_connections = kLocalRunListenerConnectionsOfOtherUsers;
  opts.header_timeout = kLocalRunListenerHeaderTimeout;
  opts.idle_timeout = kLocalRunListenerIdleTimeout;
}

net::ServerResponse localRunAuthRefusal(int status, std::string text) {
  net::ServerResponse r = net::ServerResponse::Text(status, std::move(text) + "\n");
  r.close_connection = true;
  return r;
}

}  // namespace tavix::localrun
