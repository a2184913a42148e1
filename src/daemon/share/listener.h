// The share endpoint's listening sockets. The endpoint listens only on the private
// addresses it advertises (or on loopback), never on every interface, and serves only
// peers on a private network or this machine: whoever else reaches a listening socket
// has its connection closed before a byte is read. (There is no TLS: the server's
// directory hands out no certificates, and routers speak plain HTTP to the endpoint.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_server.h"

namespace tavix::shareendpoint {

class Server;

// The band of ports the endpoint takes; the first is the default.
inline constexpr int kShareFirstPort = 47821;
inline constexpr int kShareLastPort = 47999;

// What each listening socket holds at most, so that no one peer (a consumer's router,
// or whoever else is on the network) takes what the others need: connections in all
// and per peer address, the request body bytes of all its requests together, and the
// times within which a body must keep coming and must have come whole.
inline constexpr std::size_t kShareMaxConnections = 256;
inline constexpr std::size_t kShareConnectionsPerPeer = 32;
// Of those, what connections that have not yet shown a valid share token may hold: in
// all, per peer address and per network (PeerNetwork). When they are full a newcomer
// from an address that holds fewer of them than another takes the place of that
// one's oldest idle connection (net::HttpServerOptions::max_unproven_connections).
inline constexpr std::size_t kShareUnprovenConnections = 128;
inline constexpr std::size_t kShareUnprovenConnectionsPerPeer = 16;
inline constexpr std::size_t kShareUnprovenConnectionsPerNetwork = 64;
inline constexpr std::size_t kShareBodyBytesInFlight = std::size_t{64} << 20;
// Of those body bytes, what the requests of one peer address may hold: room for the
// largest body, never the whole budget.
inline constexpr std::size_t kShareBodyBytesInFlightPerPeer = std::size_t{32} << 20;
inline constexpr auto kShareIdleTimeout = std::chrono::seconds(20);
inline constexpr auto kShareBodyTimeout = std::chrono::seconds(120);

// Whether a connection's peer (IPv4 or IPv6 text) may be served.
bool AdmissiblePeer(const std::string& ip);
// The network of a peer's address: its /24 ("10.1.2.0/24") or, for IPv6, its /64;
// "?" for text that is no address.
std::string PeerNetwork(const std::string& ip);

class ShareListener {
 public:
  // `broken[i]` is set once the socket of `http[i]` accepts nothing any more.
  ShareListener(std::shared_ptr<Server> server, std::vector<std::unique_ptr<net::HttpServer>> http,
                std::vector<std::string> addresses, int port,
                std::shared_ptr<std::vector<std::atomic<bool>>> broken);
  ~ShareListener();  // Stop()
  ShareListener(const ShareListener&) = delete;
  ShareListener& operator=(const ShareListener&) = delete;

  int Port() const { return port_; }
  const std::vector<std::string>& Addresses() const { return addresses_; }
  // "http://<address>:<port>" for each address, in order: what may be advertised.
  std::vector<std::string> Endpoints() const;
  // Closes every socket and connection; returns when no serving thread is left.
  void Stop();
  // Closes the listening sockets (the port is free when this returns) and lets the
  // requests under way finish; Stop ends what is left.
  void StopAccepting();

 private:
  std::shared_ptr<Server> server_;
  std::vector<std::unique_ptr<net::HttpServer>> http_;
  std::vector<std::string> addresses_;
  int port_;
  std::shared_ptr<std::vector<std::atomic<bool>>> broken_;
};

// Serves `server` on each of `addresses` (IPv4 literals, each private or loopback) on
// one port: the first from the preferred port (kShareFirstPort when 0) up to
// kShareLastPort on which every address binds. Fails with the first attempt's error
// when no port serves, with "no port available in the sharing band" when the preferred
// port lies above the band, and before any attempt for an empty list or an address
// that is not private ("share endpoint cannot listen on 0.0.0.0: not a private
// address"). `onServeError`, when set, hears (on a serving thread, once per address at
// most) that a socket stopped accepting for a reason other than the listener being
// stopped: such a socket takes no consumer any more.
Result<std::unique_ptr<ShareListener>> Listen(std::shared_ptr<Server> server, int preferredPort,
                                             const std::vector<std::string>& addresses,
                                             std::function<void(const Error&)> onServeError = {});

}  // namespace tavix::shareendpoint
