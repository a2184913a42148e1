// The stand-in for the platform's server in tests: an in-process HTTP server on
// 127.0.0.1 with scripted routes and a record of every request it received.
//
//   FakeServer server;
//   server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}}));
//   ... point the code under test at server.URL() ...
//   auto req = server.WaitForRequest("GET", "/api/me");
//
// Requests are recorded when they arrive, before their route answers, so a test can
// wait for a request to a route that never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "net/http_headers.h"
#include "net/http_server.h"

namespace tavix::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // decoded
  std::string raw_query;
  net::QueryParams query;
  net::HttpHeaders headers;
  std::string body;
  std::string remote_addr;  // "ip:port": a new port means a new connection

  std::string Query(std::string_view key) const { return net::QueryValue(query, key); }
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The body as JSON; a body that is no JSON gives a discarded value (is_discarded()).
  Json JSONBody() const;

  // What the server saw of a request: every field copied from it.
  static RecordedRequest Of(const net::ServerRequest& req);
};

// One scripted answer.
struct Reply {
  int status = 200;
  net::HttpHeaders headers;
  std::string body;
  // Wait this long before answering (ends early, without an answer, when the server
  // stops).
  Duration delay = Duration::zero();
  // Never answer: hold the request until the server stops.
  bool hang = false;
  // Close the connection without answering.
  bool drop = false;

  static Reply Status(int status, std::string body = {});
  // Content-Type "application/json".
  static Reply JSON(int status, const Json& body);
  static Reply Text(int status, std::string body);
  static Reply Hang();
  static Reply Drop();
  Reply& WithHeader(std::string name, std::string value);
  Reply& WithDelay(Duration d);
};

class FakeServer {
 public:
  // Starts at once on a free port of 127.0.0.1; a failure to start fails the test.
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;
  int Port() const;

  // Routes: `method` "" matches any method; a `path` ending in "*" matches every path
  // that starts with what comes before the "*". An exact path wins over a prefix,
  // a longer prefix over a shorter one; a route set again for the same method and
  // path replaces the earlier one. Unscripted paths get 404 "404 page not found".
  void On(std::string method, std::string path, Reply reply);
  // One answer per call in order; the last one repeats once the list is used up.
  void OnSequence(std::string method, std::string path, std::vector<Reply> replies);
  // Full control, streaming answers included.
  void OnHandler(std::string method, std::string path, net::Handler handler);

  // Every request so far, in the order they arrived.
  std::vector<RecordedRequest> Requests() const;
  // Those with this method ("" for any) and exact path.
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;

  // The first request with this method and path, waiting up to `timeout` for it.
  std::optional<RecordedRequest> WaitForRequest(std::string_view method, std::string_view path,
                                                Duration timeout = std::chrono::seconds(5)) const;
  // Whether `count` such requests arrived within `timeout`.
  bool WaitForRequests(std::string_view method, std::string_view path, std::size_t count,
                       Duration timeout = std::chrono::seconds(5)) const;

  // Ends held and delayed answers and closes every connection; the destructor calls it.
  void Stop();

  net::HttpServer& Server() { return server_; }

 private:
  struct Route {
    std::string method;
    std::string path;  // without the trailing "*" of a prefix
    bool prefix = false;
    std::function<net::ServerResponse(const net::ServerRequest&)> fn;
  };
  net::ServerResponse Serve(const net::ServerRequest& req);
  void SetRoute(std::string method, std::string path, std::function<net::ServerResponse(const net::ServerRequest&)> fn);
  std::size_t CountLocked(std::string_view method, std::string_view path) const;

  net::HttpServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
};

// Turns a scripted reply into the server's answer, waiting for its delay on the
// request's context (for handlers that script part of their answers).
net::ServerResponse Answer(const Reply& reply, const net::ServerRequest& req);

}  // namespace tavix::testsupport
