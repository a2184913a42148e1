// A stand-in for a daemon on an instance's health port: it answers /health with what
// the test says and counts the shutdown requests it refuses or accepts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "base/json.h"
#include "net/http_server.h"

namespace tavix::testsupport {

class HealthStandIn {
 public:
  HealthStandIn(std::int64_t port, Json health, int shutdownStatus = 200)
      : server_([port] {
          net::HttpServerOptions o;
          o.port = static_cast<int>(port);
          return o;
        }()) {
    server_.Handle("GET", "/health", [health](const net::ServerRequest&) {
      net::ServerResponse r;
      r.headers.Set("Content-Type", "application/json");
      r.body = health.dump();
      return r;
    });
    server_.Handle("POST", "/shutdown", [this, shutdownStatus](const net::ServerRequest&) {
      shutdowns_.fetch_add(1);
      return net::ServerResponse::Text(shutdownStatus, "no");
    });
    auto started = server_.Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
  }
  int Shutdowns() const { return shutdowns_.load(); }

 private:
  std::atomic<int> shutdowns_{0};
  net::HttpServer server_;
};

}  // namespace tavix::testsupport
