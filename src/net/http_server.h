// A small HTTP/1.1 server for local services and test servers: a route table,
// keep-alive, request bodies with a size limit and answers that are either a whole
// record or streamed (chunked) while the handler writes.
//
// Every connection is served by a thread of its own that reads a request, runs the
// handler and writes the answer, so a slow or streaming handler holds up only its own
// connection. A connection that does not send a whole request head within the head
// time-out, or sends nothing for the idle time-out (between requests or inside a
// body), is closed. One supervising thread ends a request's context as soon as its
// peer closes the connection, and joins connection threads as they finish, so that
// abandoned requests give back their threads and slots. Stop closes the listener and
// every connection and joins every thread; RequestStop (from a handler, say) starts
// the same without waiting; StopAccepting lets the requests under way finish.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/http_headers.h"
#include "net/url.h"

namespace tavix::net {

struct ServerRequest {
  std::string method;
  // The request target as sent ("/path?query").
  std::string target;
  // The decoded path and the raw and decoded query.
  std::string path;
  std::string raw_query;
  QueryParams query;
  HttpHeaders headers;
  std::string body;
  // "ip:port" of the peer.
  std::string remote_addr;
  // The class HttpServerOptions::peer_class gave the connection; "" without one.
  std::string peer_class;
  // What HttpServerOptions::check_head left for the handler (the credential's owner,
  // say); empty without a head check.
  std::any admission;
  // The request's own context: it ends when the peer closes the connection, when
  // the server stops, and once the answer has been written. Long-running handlers
  // wait on it.
  Context ctx = Context::Background();

  // The first value of a query parameter, or "".
  std::string Query(std::string_view key) const { return QueryValue(query, key); }
};

// What a streaming handler writes to. Write buffers; Flush sends what is buffered as
// one chunk. Both return false once the connection is gone, after which the handler
// should return.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual bool Write(std::string_view data) = 0;
  // As Write, without a copy: `data` must stay valid until the next Flush, which sends
  // it with whatever else was written (a relay's pieces of one read, in one write).
  virtual bool WriteUncopied(std::string_view data) { return Write(data); }
  virtual bool Flush() = 0;
};

// What a deferred answer writes to: Begin sends the status line and the headers, once,
// after which Write and Flush send the body as for a streamed answer (chunked). Begin
// returns false once the connection is gone, as do Write and Flush.
class ResponseWriter : public ResponseStream {
 public:
  virtual bool Begin(int status, const HttpHeaders& headers) = 0;
  // As Begin, but the head waits for the first Flush (or the answer's end) and leaves
  // in the same write as the body's first piece; the handler must flush before it
  // waits for anything.
  virtual bool BeginHeld(int status, const HttpHeaders& headers) { return Begin(status, headers); }
  virtual bool Begun() const = 0;
};

struct ServerResponse;
// A handler's answer that it can only give once it has done more work (asked another
// server, say): runs on the connection's thread before anything is sent. It calls
// Begin when it knows its status and headers and then writes the body; when it returns
// without having called Begin, the answer it returns is sent instead (whole, or
// streamed when it has a `stream`; its own `deferred` is ignored). Once begun, only the
// returned answer's `drop_connection` counts: set, the answer is cut off (the connection
// closes without the body's end, so the peer sees it incomplete). The request it
// answers stays valid until it returns.
using DeferredAnswer = std::function<ServerResponse(ResponseWriter&)>;

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the status and headers are sent at once and this writes the body
  // (chunked; to an HTTP/1.0 peer until the connection closes). `body` is ignored.
  std::function<void(ResponseStream&)> stream;
  // When set, everything above is ignored and this gives the answer (DeferredAnswer).
  DeferredAnswer deferred;
  // Close the connection without any answer (for tests of broken servers).
  bool drop_connection = false;
  // Answer, then close the connection (a peer that failed to authenticate gets no
  // kept-alive connection to hold).
  bool close_connection = false;

  static ServerResponse Text(int status, std::string body);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

// The status code with its standard reason phrase ("502 Bad Gateway"); the code alone
// for a code without one.
std::string StatusText(int code);

class WebSocket;
// Serves one upgraded connection on the connection's thread; the connection ends
// when it returns. The request's context ends when the server stops.
using WebSocketHandler = std::function<void(const ServerRequest&, WebSocket&)>;

struct WebSocketRouteOptions {
  // Runs on the upgrade request before it is accepted; an answer refuses the upgrade
  // with it (a 401 for a missing credential, say).
  std::function<std::optional<ServerResponse>(const ServerRequest&)> admit;
  // Accepts the first subprotocol the client offers (Sec-WebSocket-Protocol).
  bool accept_offered_subprotocol = false;
};

// What a route adds to the server's own checks of a request's head.
struct RouteOptions {
  // Runs on the head of every request the route takes, after the server's check_head
  // and as that one does: an answer refuses the request at its head, its body unread,
  // and what it leaves in `admission` reaches the handler. A server with a route that
  // checks heads answers a request with a body that no route takes at its head too.
  std::function<std::optional<ServerResponse>(ServerRequest& head)> check_head;
  // The route's bound on a request body, when below the server's max_body_bytes (0:
  // the server's): a larger declared length is answered 413 at the head, a chunked
  // body once it grows past it.
  std::size_t max_body_bytes = 0;
};

struct HttpServerOptions {
  // The address to listen on; the default keeps the server on this machine.
  std::string address = "127.0.0.1";
  // 0 picks a free port (Port() tells which).
  int port = 0;
  // Larger request bodies are answered 413 without being read.
  std::size_t max_body_bytes = std::size_t{32} << 20;
  // Connections beyond this are closed at once.
  std::size_t max_connections = 256;
  // Sorts an accepted connection into a class of peers by its socket descriptor (the
  // local user at the other end, say), once, on the accepting thread. Connections of
  // any class but `unlimited_peer_class` are held to max_connections_per_peer_class
  // per class and to max_limited_connections together (0: no such limit), beyond
  // which they are closed at once: so one kind of peer cannot take the connections
  // the others need. Unset: every connection is of the class "".
  std::function<std::string(int fd)> peer_class;
  // When set, decides once per accepted connection, by its socket descriptor, whether
  // it is served at all; a connection it refuses is closed at once, unanswered.
  std::function<bool(int fd)> admit_connection;
  std::string unlimited_peer_class;
  std::size_t max_connections_per_peer_class = 0;
  std::size_t max_limited_connections = 0;
  // A connection must send a whole request head within this time (from its opening,
  // or from the first byte of a later request on it), else it is closed unanswered.
  Duration header_timeout = std::chrono::seconds(10);
  // A connection on which nothing arrives for this long while the server waits for
  // it (for the next request on a kept-alive connection, or for the rest of a body)
  // is closed.
  Duration idle_timeout = std::chrono::seconds(60);
  // A request's whole body must arrive within this time from the end of its head, else
  // the connection is closed unanswered; zero: no such bound (only the idle one).
  Duration body_timeout = Duration::zero();
  // When set, runs on every request's head (its body still unread and `body` empty),
  // on the connection's thread, before a "100-continue" goes out: an answer refuses
  // the request with it and the connection closes without its body being read, so a
  // peer that cannot pass the check never makes the server hold a body. What it
  // leaves in `admission` reaches the handler. A server with a head check answers a
  // request with a body that no route takes (404, 405) at its head too.
  std::function<std::optional<ServerResponse>(ServerRequest& head)> check_head;
  // The request body bytes that all connections together may hold (read or being
  // read, until their handlers are done with them, which is before their answers'
  // last bytes leave: a peer that has a whole answer finds its body's share given
  // back); 0: no such bound. A body is charged as its bytes arrive (a step ahead of
  // the next read), never by the length its head declares, so a peer that declares
  // much and sends little holds little. A request whose body would pass the budget
  // is answered 503 and its connection closed, the rest of its body unread.
  std::size_t max_body_bytes_in_flight = 0;
  // Of that budget, what the requests of one peer class (any but unlimited_peer_class)
  // may hold together; 0: no such bound. So one peer cannot hold all of it.
  std::size_t max_body_bytes_in_flight_per_peer_class = 0;
  // Connections on which no request has yet left an `admission` with the head checks
  // (peers that have shown no credential) share a part of max_connections: this many
  // at most (0: no such part), of which one peer class holds at most
  // max_unproven_connections_per_peer_class and one network (`peer_network`) at most
  // max_unproven_connections_per_peer_network. When the part or the newcomer's
  // network is full, a newcomer whose class holds fewer such connections than the
  // class that holds most of them takes the place of that class's oldest connection
  // that waits for a head; otherwise it is closed at once. So peers with a credential
  // always find room, and a crowd of addresses cannot keep a newcomer out.
  std::size_t max_unproven_connections = 0;
  std::size_t max_unproven_connections_per_peer_class = 0;
  std::size_t max_unproven_connections_per_peer_network = 0;
  // The network of an accepted connection's peer ("10.1.2.0/24", say), by its socket
  // descriptor, once, on the accepting thread; unset: every peer is of the network "".
  std::function<std::string(int fd)> peer_network;
  // Called once, on the server's thread, when accepting fails for good (the listener
  // itself is broken, not merely short of descriptors); no connection is accepted
  // after it. Unset, such a failure only ends the accepting.
  std::function<void(const Error&)> on_serve_error;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // Stop(); not from a handler of this server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes; `method` "" matches any method. An exact path wins over a prefix, a longer
  // prefix over a shorter one. A path without route gets 404 "404 page not found", a
  // path whose routes are for other methods 405. Routes may be added at any time.
  void Handle(std::string method, std::string path, Handler handler, RouteOptions options = {});
  void HandlePrefix(std::string method, std::string prefix, Handler handler, RouteOptions options = {});
  // A WebSocket endpoint: an upgrade request for exactly this path is accepted and
  // handed to `handler` (net/websocket.h); other requests to it are answered 400.
  void HandleWebSocket(std::string path, WebSocketHandler handler, WebSocketRouteOptions options = {});

  // Binds and starts serving; returns the bound port. A failure leaves the server
  // stopped ("listen tcp 127.0.0.1:8080: bind: address already in use").
  Result<int> Start();
  // Idempotent; returns when no thread of the server is left. Handlers see their
  // request's context end and must return. Called from a handler (which cannot wait
  // for its own thread) it is RequestStop; the owner's later Stop, or the destructor,
  // joins what is left.
  void Stop();
  // Starts stopping and returns at once, from any thread: no connection is accepted
  // any more, every request's context ends, idle connections are closed and busy ones
  // after their current answer. A handler may call it and still send its answer.
  void RequestStop();
  // Stops taking connections and requests without ending the requests under way, so
  // that they can finish: the listening socket is closed when this returns (its port
  // free for another server), idle connections close at once and busy ones after
  // their current answer. A later Stop ends whatever is still running.
  void StopAccepting();

  int Port() const;
  // "http://<address>:<port>"
  std::string BaseURL() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::net
