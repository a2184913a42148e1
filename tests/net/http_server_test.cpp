#include "net/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "net/http_client.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A plain TCP connection for what a well-behaved client would not send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `until` appears in what was read, the peer closes, or 5 s pass.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string ReadAll() { return ReadUntil(std::string_view("\0never\0", 7)); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

HttpRequest Request(std::string method, std::string url) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

ServerResponse Echo(const std::string& tag, const ServerRequest& req) {
  return ServerResponse::Text(200, tag + " " + req.method + " " + req.path + " q=" + req.Query("q"));
}

TEST(HttpServerTest, RoutesByExactPathThenLongestPrefix) {
  HttpServer server;
  server.Handle("GET", "/api/items", [](const ServerRequest& r) { return Echo("exact", r); });
  server.HandlePrefix("", "/api/", [](const ServerRequest& r) { return Echo("api", r); });
  server.HandlePrefix("GET", "/api/items/", [](const ServerRequest& r) { return Echo("item", r); });
  server.Handle("POST", "/only-post", [](const ServerRequest& r) { return Echo("post", r); });
  ASSERT_TRUE(server.Start());

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/items?q=a+b%21", 200, "exact GET /api/items q=a b!"},
      {"POST", "/api/items", 200, "api POST /api/items q="},
      {"GET", "/api/items/x%2Fy", 200, "item GET /api/items/x/y q="},
      {"DELETE", "/api/other", 200, "api DELETE /api/other q="},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/only-post", 405, "Method Not Allowed\n"},
  };
  HttpClient client(5s);
  for (const Case& c : cases) {
    auto resp = client.Do(Context::Background(), Request(c.method, server.BaseURL() + c.target));
    ASSERT_TRUE(resp) << c.target << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp->body, c.body) << c.method << " " << c.target;
  }
}

TEST(HttpServerTest, RequestBodyLimit) {
  HttpServerOptions opts;
  opts.max_body_bytes = 1024;
  HttpServer server(opts);
  std::atomic<int> calls{0};
  server.Handle("POST", "/in", [&](const ServerRequest& r) {
    ++calls;
    return ServerResponse::Text(200, std::to_string(r.body.size()));
  });
  ASSERT_TRUE(server.Start());
  HttpClient client(5s);

  HttpRequest fits = Request("POST", server.BaseURL() + "/in");
  fits.body = std::string(1024, 'a');
  auto ok = client.Do(Context::Background(), fits);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "1024");

  HttpRequest over = fits;
  over.body.push_back('b');
  auto tooLarge = client.Do(Context::Background(), over);
  ASSERT_TRUE(tooLarge) << tooLarge.error().Message();
  EXPECT_EQ(tooLarge->status, 413);

  // A chunked body gives no length up front; the limit still holds while reading.
  RawConn raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  std::string chunk(600, 'c');
  raw.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  raw.Send("258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
  EXPECT_THAT(raw.ReadAll(), StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServerTest, StreamsToHTTP10PeerUntilClose) {
  HttpServer server;
  server.Handle("GET", "/s", [](const ServerRequest&) {
    ServerResponse r;
    r.stream = [](ResponseStream& w) {
      w.Write("a");
      w.Flush();
      w.Write("b");
    };
    return r;
  });
  ASSERT_TRUE(server.Start());
  RawConn raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  raw.Send("GET /s HTTP/1.0\r\n\r\n");
  std::string all = raw.ReadAll();
  EXPECT_THAT(all, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(all, testing::EndsWith("\r\n\r\nab"));
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpServer server;
  server.Handle("GET", "/k", [](const ServerRequest& r) { return ServerResponse::Text(200, r.Query("n")); });
  ASSERT_TRUE(server.Start());
  RawConn raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  raw.Send("GET /k?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(raw.ReadUntil("\r\n\r\n1"), HasSubstr("\r\n\r\n1"));
  raw.Send("GET /k?n=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string second = raw.ReadAll();
  EXPECT_THAT(second, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(second, testing::EndsWith("\r\n\r\n2"));
}

// Stop must not wait for idle keep-alive connections, held requests or streams.
TEST(HttpServerTest, StopClosesOpenConnectionsPromptly) {
  testsupport::FakeServer server;
  server.On("GET", "/quick", testsupport::Reply::Status(200, "hi"));
  server.On("GET", "/held", testsupport::Reply::Hang());
  HttpClient client(30s);
  auto first = client.Do(Context::Background(), Request("GET", server.URL() + "/quick"));
  ASSERT_TRUE(first) << first.error().Message();  // the client keeps this connection
  RawConn idle(server.Port());
  ASSERT_TRUE(idle.Connected());
  auto held = std::async(std::launch::async,
                         [&] { return client.Do(Context::Background(), Request("GET", server.URL() + "/held")); });
  ASSERT_TRUE(server.WaitForRequest("GET", "/held"));

  auto start = Clock::now();
  server.Stop();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(held.get());
  EXPECT_EQ(idle.ReadAll(), "");
}

TEST(HttpServerTest, SecondServerOnTheSamePortFails) {
  HttpServer first;
  auto port = first.Start();
  ASSERT_TRUE(port);
  HttpServerOptions opts;
  opts.port = *port;
  HttpServer second(opts);
  auto again = second.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use");
}

TEST(FakeServerTest, SequenceRepeatsItsLastAnswer) {
  testsupport::FakeServer server;
  server.OnSequence("GET", "/seq", {testsupport::Reply::Status(503), testsupport::Reply::Status(200, "ok")});
  HttpClient client(5s);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context::Background(), Request("GET", server.URL() + "/seq?i=" + std::to_string(i)));
    ASSERT_TRUE(resp);
    statuses.push_back(resp->status);
  }
  EXPECT_THAT(statuses, testing::ElementsAre(503, 200, 200));
  auto recs = server.RequestsTo("GET", "/seq");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Query("i"), "2");
  EXPECT_FALSE(server.WaitForRequests("GET", "/seq", 4, 50ms));
}

TEST(TempHomeTest, IsTheInjectedHomeAndIsRemoved) {
  std::string path;
  {
    testsupport::TempHome home;
    path = home.Path();
    EXPECT_EQ(home.env.Get("HOME"), path);
    EXPECT_NE(path, Getenv("HOME"));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(std::filesystem::is_empty(path));
    std::filesystem::create_directories(home.Join(".config/tavix"));
    std::ofstream(home.Join(".config/tavix/config.json")) << "{}";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tavix::net
