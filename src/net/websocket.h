// WebSocket connections (client and server side) over Boost.Beast, plain or TLS.
//
//   auto ws = DialWebSocket(ctx, "wss://host/api/daemon/ws", {.headers = h});
//   while (auto msg = (*ws)->Read()) ...
//
// Each connection owns one I/O thread that performs every socket operation, so the
// bytes on the wire (data frames, pongs, pings) are only ever written by that thread,
// one frame after another; Read, WriteText and Ping are blocking calls that hand
// their operation to it and wait. One Read and one write may be under way at the
// same time from two threads; writes are serialised among themselves. Close may be
// called from any thread at any time and ends whatever is under way.
//
// There is no read deadline here: the caller decides what silence means (the
// daemon's link watches it on its own clock) and calls Close.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "net/http_headers.h"
#include "net/http_server.h"

namespace tavix::net {

// A control frame that arrived while a Read was under way.
enum class WebSocketControl { kPing, kPong, kClose };

// One whole data message and whether it came as a binary one.
struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

// The code and reason of a close frame.
struct WebSocketCloseStatus {
  int code = 0;
  std::string reason;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // One whole message, text or binary alike. Fails when the peer closes, the
  // connection breaks, the message is longer than the read limit, or Close was
  // called. Pings that arrive meanwhile are answered with a pong carrying their data.
  virtual Result<std::string> Read() = 0;
  // The same, telling a binary message from a text one.
  virtual Result<WebSocketMessage> ReadMessage() = 0;
  // Writes one text message. A write that has not finished after `timeout` closes
  // the connection and fails.
  virtual Error WriteText(std::string_view data, Duration timeout) = 0;
  // Writes one binary message, under the same rule.
  virtual Error WriteBinary(std::string_view data, Duration timeout) = 0;
  // Sends a ping with this payload (at most 125 bytes).
  virtual Error Ping(std::string_view payload, Duration timeout) = 0;
  // Runs on the I/O thread for each ping, pong and close frame received; set it
  // before the first Read. It must be quick.
  virtual void SetControlHandler(std::function<void(WebSocketControl, std::string_view payload)> fn) = 0;
  // Ends the connection at once, without a close frame. Idempotent.
  virtual void Close() = 0;
  // Sends a close frame with this code and reason (cut to the 123 bytes a frame
  // holds), waits at most `timeout` for the peer's close frame, and ends the
  // connection. Not while a Read is under way.
  virtual Error CloseWithStatus(int code, std::string_view reason, Duration timeout) = 0;
  // The close frame the peer sent, once a Read has failed on it; none before.
  virtual std::optional<WebSocketCloseStatus> PeerCloseStatus() const = 0;
};

inline constexpr std::size_t kDefaultWebSocketReadLimit = std::size_t{64} << 20;
// What Read fails with for a message longer than the read limit; compare with Is.
extern const Error ErrWebSocketReadLimit;

struct WebSocketDialOptions {
  // Sent with the upgrade request (credentials belong here, never in the URL).
  HttpHeaders headers;
  // Covers name resolution, connect, the TLS handshake and the upgrade.
  Duration handshake_timeout = std::chrono::seconds(10);
  // Messages longer than this fail the read.
  std::size_t read_limit = kDefaultWebSocketReadLimit;
  // For wss://: certificates (PEM) trusted beside the system's store, for servers
  // whose certificate comes from a private authority.
  std::string extra_ca_pem;
  // Where the proxy variables are read (https_proxy, http_proxy, all_proxy, no_proxy
  // and their upper-case forms); the process environment when unset.
  std::optional<Env> env;
  // A proxy for this dial whatever the environment says, used for every host,
  // loopback included; for callers that choose their proxy themselves.
  std::string proxy_url;
};

// Connects to a ws:// or wss:// URL and performs the upgrade. wss:// checks the
// server's certificate against the system's trust store and the URL's host name.
// Through a proxy the connection is a CONNECT tunnel, and TLS and the upgrade run
// inside it towards the URL's host. The context ends the attempt at once. Failures read
// "websocket dial <url>: <reason>", the URL without its query.
Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view url,
                                                 const WebSocketDialOptions& options);

// A certificate chain and its private key, both PEM.
struct TLSIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// The server side of a wss:// connection on an accepted socket, which the result
// then owns (the descriptor is closed on failure too): TLS handshake, the upgrade
// request (its path, query and headers are stored in `head`) and the upgrade answer,
// all within `timeout`. For local test servers; plain ws:// is served by HttpServer's
// WebSocket routes.
Result<std::unique_ptr<WebSocket>> AcceptWebSocketTLS(int fd, const TLSIdentity& identity, ServerRequest& head,
                                                      Duration timeout = std::chrono::seconds(10));

}  // namespace tavix::net
