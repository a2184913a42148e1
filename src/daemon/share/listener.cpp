/*
 * Opens the share endpoint on a set of private or loopback addresses, all on one port, and admits
 * only peers from such addresses. Listen checks the addresses, then tries ports upwards until one
 * HTTP server per address has started, and hands them to a ShareListener. That object stops them
 * together, at the latest in its destructor. The servers, their addresses and the broken flags are
 * matched by index, so their order must stay the same.
 */
#include "daemon/share/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>

#include "daemon/share/private_net.h"
#include "daemon/share/server.h"

namespace tavix::shareendpoint {
namespace {

// Gives an empty string when the socket has no readable peer or belongs to another address family;
// the callbacks in Listen turn that into the shared "?" class or network.
std::string peerIP(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text.data(), text.size())) return text.data();
  } else if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text.data(), text.size())) return text.data();
  }
  return {};
}

}  // namespace

// Groups neighbouring addresses under one text key, so that a limit per network holds when a peer
// changes its address within it.
std::string PeerNetwork(const std::string& ip) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    v4.s_addr &= htonl(0xFFFFFF00U);
    if (::inet_ntop(AF_INET, &v4, text.data(), text.size())) return std::string(text.data()) + "/24";
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    // Clears the last 8 of the 16 bytes, keeping the first 64 bits as the network.
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    if (::inet_ntop(AF_INET6, &v6, text.data(), text.size())) return std::string(text.data()) + "/64";
  }
  return "?";
}

bool AdmissiblePeer(const std::string& ip) { return IsPrivateIPv4(ip) || IsLoopbackIP(ip); }

ShareListener::ShareListener(std::shared_ptr<Server> server, std::vector<std::unique_ptr<net::HttpServer>> http,
                             std::vector<std::string> addresses, int port,
                             std::shared_ptr<std::vector<std::atomic<bool>>> broken)
    : server_(std::move(server)),
      http_(std::move(http)),
      addresses_(std::move(addresses)),
      port_(port),
      broken_(std::move(broken)) {}

ShareListener::~ShareListener() { Stop(); }

std::vector<std::string> ShareListener::Endpoints() const {
  std::vector<std::string> out;
  for (const std::string& a : addresses_) out.push_back("http://" + a + ":" + std::to_string(port_));
  return out;
}

// The destructor calls this again after an explicit Stop, so stopping a server twice has to stay
// harmless.
void ShareListener::Stop() {
  for (auto& h : http_) h->Stop();
}

void ShareListener::StopAccepting() {
  // A broken socket accepts nothing already, and its server's serving thread, which
  // would close it, has ended: Stop closes it with the rest.
  for (std::size_t i = 0; i < http_.size(); ++i) {
    if (!(*broken_)[i].load()) http_[i]->StopAccepting();
  }
}

Result<std::unique_ptr<ShareListener>> Listen(std::shared_ptr<Server> server, int preferredPort,
                                             const std::vector<std::string>& addresses,
                                             std::function<void(const Error&)> onServeError) {
  if (addresses.empty()) return Fail(NewError("share endpoint has no private address to listen on"));
  // The whole list is checked before any server is created, so one bad address fails the call
  // without a port having been opened.
  for (const std::string& a : addresses) {
    in_addr v4{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) != 1 || !(IsPrivateIPv4(a) || IsLoopbackIP(a))) {
      return Fail(Errorf("share endpoint cannot listen on {}: not a private address", a));
    }
  }
  Error first;
  // Every address must start on the same port, since Endpoints combines them all with a single
  // number. Ports below a preferred one are not tried, and a preferred port above the last makes
  // no attempt at all.
  for (int port = preferredPort == 0 ? kShareFirstPort : preferredPort; port <= kShareLastPort; ++port) {
    std::vector<std::unique_ptr<net::HttpServer>> bound;
    // Each attempt gets its own flags, one per address and all false. They are shared because the
    // error callbacks write them while the listener reads them, and atomic because those may be
    // different threads.
    auto broken = std::make_shared<std::vector<std::atomic<bool>>>(addresses.size());
    Error failed;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::string& a = addresses[i];
      net::HttpServerOptions opts;
      opts.address = a;
      opts.port = port;
      opts.header_timeout = std::chrono::seconds(5);
      opts.idle_timeout = kShareIdleTimeout;
      opts.body_timeout = kShareBodyTimeout;
      opts.max_body_bytes = kMaxRequestBody;
      opts.max_body_bytes_in_flight = kShareBodyBytesInFlight;
      opts.max_body_bytes_in_flight_per_peer_class = kShareBodyBytesInFlightPerPeer;
      opts.max_connections = kShareMaxConnections;
      opts.admit_connection = [](int fd) { return AdmissiblePeer(peerIP(fd)); };
      // Connections are counted per peer address ("?" where it cannot be told, so
      // that such peers share one allowance too); no address is exempt.
      opts.peer_class = [](int fd) {
        std::string ip = peerIP(fd);
        return ip.empty() ? std::string("?") : ip;
      };
      opts.unlimited_peer_class = "";
      opts.max_connections_per_peer_class = kShareConnectionsPerPeer;
      // Connections that have not shown a good token yet (a stranger's, or a consumer's
      // before its first model request) share a part of the slots, bounded per address
      // and per network: however many addresses a stranger takes, a consumer with a
      // token always finds room.
      opts.peer_network = [](int fd) { return PeerNetwork(peerIP(fd)); };
      opts.max_unproven_connections = kShareUnprovenConnections;
      opts.max_unproven_connections_per_peer_class = kShareUnprovenConnectionsPerPeer;
      opts.max_unproven_connections_per_peer_network = kShareUnprovenConnectionsPerNetwork;
      // A model request is refused on its head unless its token is good.
      opts.check_head = [server](net::ServerRequest& head) { return server->CheckHead(head); };
      // The index is copied, as the loop variable changes and ends before a callback may run. The
      // flag is set before the caller is told, so a StopAccepting made in response already skips
      // this server.
      opts.on_serve_error = [broken, i, onServeError](const Error& err) {
        (*broken)[i].store(true);
        if (onServeError) onServeError(err);
      };
      auto http = std::make_unique<net::HttpServer>(opts);
      // Routes are mounted before the start, so no request can reach a server that has none.
      server->Mount(*http);
      if (auto started = http->Start(); !started) {
        failed = started.error();
        break;
      }
      bound.push_back(std::move(http));
    }
    if (!failed) return std::make_unique<ShareListener>(server, std::move(bound), addresses, port, broken);
    // One address failing gives up the port for all: the servers already started are stopped
    // before the next port is tried.
    for (auto& h : bound) h->Stop();
    // Only the error from the first port tried is kept, which is the preferred port when one was
    // given, rather than the error from the end of the band.
    if (!first) first = failed;
  }
  // Reached with no error only when the loop never ran, because the preferred port lies beyond the
  // band.
  if (!first) return Fail(NewError("no port available in the sharing band"));
  return Fail(first);
}

}  // namespace tavix::shareendpoint
