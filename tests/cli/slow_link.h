// A stand-in for the platform's server that speaks plain HTTP/1.1 on raw loopback
// sockets, so that a route can do what a real link does to a transfer: send its body
// slowly, read an upload slowly, pause, cut the connection or hold a request. (The
// in-process fake server reads whole bodies before its handlers run.) One request per
// connection; every answer closes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "support/loopback_acceptor.h"

namespace tavix::cli::testing {

class SlowLink;

// One request as the route sees it: its head, and the socket to read the rest from and
// answer on.
class LinkExchange {
 public:
  std::string method, path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::uint64_t contentLength = 0;

  // Reads the body in pieces of at most `piece` bytes, waiting `pause` after each, and
  // drops it; false when the peer went away first. `got` counts what was read.
  bool DrainBody(std::size_t piece = 1 << 20, Duration pause = Duration::zero());
  // The whole (small) body.
  std::string Body();
  // An answer with Content-Length and "Connection: close".
  void Reply(int status, const std::string& body, const std::string& type = "application/json");
  void ReplyJSON(int status, const Json& body) { Reply(status, body.dump()); }
  // The head of an answer with this Content-Length; the body follows through Send.
  bool BeginBody(std::uint64_t length);
  bool Send(std::string_view bytes);
  // Holds the request until the peer closes the connection (or the link stops): a
  // server that has stopped sending. True when the peer closed it.
  bool HoldUntilPeerCloses();
  // Stops reading the request (so the peer's sending stalls) until the peer closes
  // the connection or the link stops.
  bool StopReadingUntilPeerCloses();

  std::uint64_t got = 0;

 private:
  friend class SlowLink;
  int fd_ = -1;
  int wake_ = -1;
  std::string pending_;  // body bytes that came with the head
  SlowLink* link_ = nullptr;
  bool readSome(std::string& into, std::size_t max);
};

class SlowLink {
 public:
  using Route = std::function<void(LinkExchange&)>;

  SlowLink();
  ~SlowLink();

  std::string URL() const;
  // `path` ending in "*" matches every path that starts with what comes before it; a
  // route set again replaces the earlier one.
  void On(const std::string& method, const std::string& path, Route route);
  // "METHOD path" of every request whose head arrived, in order.
  std::vector<std::string> Seen();
  // Waits (bounded) until `count` requests "METHOD path" have arrived in all.
  bool WaitFor(const std::string& methodAndPath, std::size_t count = 1);
  // The bodies of the requests to this route that were read with Body().
  std::vector<std::string> BodiesOf(const std::string& methodAndPath);

 private:
  void serve(int fd);
  // The route is shared, so one set again while a request is in it stays alive until
  // that request is done.
  std::shared_ptr<const Route> find(const std::string& method, const std::string& path);

  std::mutex mu_;  // guards routes_, seen_, bodies_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::shared_ptr<const Route>>> routes_;  // "METHOD path"
  std::vector<std::string> seen_;
  std::map<std::string, std::vector<std::string>> bodies_;
  testsupport::LoopbackAcceptor acceptor_;  // last: its threads go before the state they touch

  friend class LinkExchange;
  void recordBody(const std::string& key, const std::string& body);
};

}  // namespace tavix::cli::testing
