// An HTTP CONNECT proxy on 127.0.0.1 for tests. Each CONNECT it receives is recorded
// (request line and headers); it then either opens the tunnel, answering 200 and
// relaying bytes both ways to 127.0.0.1 at the port the request names (whatever host
// it names, so a test can use a host name that resolves nowhere), or refuses with the
// answer it was given.
//
//   testsupport::ConnectProxy proxy;
//   ... dial through proxy.URL() ...
//   proxy.Requests()[0].line == "CONNECT 127.0.0.1:4711 HTTP/1.1"
//
// Each connection is relayed by a thread of its own. The destructor (and Stop)
// ends every relay and joins every thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/http_headers.h"
#include "support/loopback_acceptor.h"

namespace tavix::testsupport {

class ConnectProxy {
 public:
  struct Request {
    std::string line;  // "CONNECT host:port HTTP/1.1"
    net::HttpHeaders headers;
  };

  // `refusal`, when not empty, is the whole answer head sent instead of opening a
  // tunnel, e.g. "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n".
  explicit ConnectProxy(std::string refusal = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return acceptor_.Port(); }
  // "http://127.0.0.1:<port>", with "user:pass@" when `userinfo` is given.
  std::string URL(const std::string& userinfo = {}) const;
  // Every CONNECT head received so far, recorded before it was answered.
  std::vector<Request> Requests() const;
  void Stop();

 private:
  void Serve(int client);
  // Copies bytes between the two sockets until either side ends or Stop is called.
  void Relay(int a, int b);

  const std::string refusal_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<Request> requests_;
  // Last, so that its connections only ever meet the members above ready.
  LoopbackAcceptor acceptor_;
};

}  // namespace tavix::testsupport
