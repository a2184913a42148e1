// The local routes served by a real control server on loopback, and the calls a test
// makes to it over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "daemon/control/control_routes.h"
#include "daemon/control/control_server.h"
#include "net/http_client.h"

namespace tavix::daemon::testing {

inline constexpr const char* kSecret = "s3cret";

// A status of 0 means the request got no answer; body then holds the client's error message and
// headers is empty.
struct Reply {
  int status = 0;
  std::string body;
  net::HttpHeaders headers;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Call {
  Call(std::string m, std::string p, std::string b = "", Headers h = {})
      : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
  std::string method;
  std::string path;
  std::string body;
  Headers headers;
};

// A control server with the secret kSecret that serves `routes` from Start until
// stopServing or its end.
class RoutesServer {
 public:
  RoutesServer() = default;
  // The serving thread holds this object's address, so the object must stay where it is; the
  // deleted copy also rules out an implicit move.
  RoutesServer(const RoutesServer&) = delete;
  RoutesServer& operator=(const RoutesServer&) = delete;
  // Cancels first, because the thread ends when Serve returns. Without a completed Start,
  // stopServing is still the no-op and there is no thread to join.
  ~RoutesServer() {
    stopServing();
    if (serving.joinable()) serving.join();
  }

  void Start(LocalRoutes& routes, const Env& env, const Logger& log) {
    ControlServerOptions o;
    o.env = env;
    o.secret = kSecret;
    o.log = log;
    auto listened = ControlServer::Listen(std::move(o));
    // A failed assertion returns from Start alone, not from the test that called it.
    ASSERT_TRUE(listened) << listened.error().Message();
    server = std::move(*listened);
    // Routes are mounted before the thread starts, so the first request already finds them.
    routes.mountLocalRoutes(*server);
    auto [ctx, cancel] = WithCancel(Context::Background());
    stopServing = cancel;
    serving = std::thread([this, ctx = ctx] { server->Serve(ctx, std::chrono::steady_clock::now()); });
  }

  net::HttpRequest request(const Call& c) const {
    net::HttpRequest req;
    req.method = c.method;
    // The path is appended as written, so a call supplies its own query and percent escapes.
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + c.path;
    req.headers.Set("Host", "127.0.0.1:" + std::to_string(server->Port()));
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    req.body = c.body;
    return req;
  }

  Reply send(const Call& c) const {
    auto r = net::HttpClient(std::chrono::seconds(10)).Do(Context::Background(), request(c));
    if (!r) return {0, r.error().Message(), {}};
    return {r->status, r->body, r->headers};
  }

  std::unique_ptr<ControlServer> server;
  CancelFunc stopServing = [] {};
  std::thread serving;
};

}  // namespace tavix::daemon::testing
