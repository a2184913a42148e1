// What the HTTP server refuses before it holds a request's body: a head its check turns
// down, a request no route takes on a server that checks heads, a body past the
// budget of bytes in flight, a body that does not arrive whole in time, and a
// transfer coding that leaves the body's end unknowable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/guard.h"
#include "support/raw_conn.h"

namespace tavix::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::RawConn;

// A server whose head check admits only "X-Key: good", telling the handler the key's
// owner; its handler counts what reached it.
struct CheckedServer {
  CheckedServer() {
    HttpServerOptions opts;
    opts.check_head = [](ServerRequest& head) -> std::optional<ServerResponse> {
      if (head.headers.Get("X-Key") != "good") return ServerResponse::Text(401, "no key\n");
      head.admission = std::string("owner-1");
      return std::nullopt;
    };
    server = std::make_unique<HttpServer>(opts);
    server->Handle("POST", "/in", [this](const ServerRequest& req) {
      ++served;
      const auto* owner = std::any_cast<std::string>(&req.admission);
      return ServerResponse::Text(200, (owner ? *owner : "nobody") + " " + std::to_string(req.body.size()));
    });
    EXPECT_TRUE(server->Start());
  }
  std::unique_ptr<HttpServer> server;
  std::atomic<int> served{0};
};

// Each head declares a body of a megabyte that never comes: only the answer given at
// the head can arrive, and the connection closes after it.
TEST(HttpServerHeadCheckTest, RefusesAtTheHeadWithoutWaitingForTheBody) {
  CheckedServer s;
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"no key", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", "HTTP/1.1 401"},
      {"a wrong key", "POST /in HTTP/1.1\r\nHost: x\r\nX-Key: bad\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 401"},
      {"no route", "POST /elsewhere HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 404"},
      {"another method", "PUT /in HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 405"},
      {"a chunked body", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    RawConn raw(s.server->Port());
    ASSERT_TRUE(raw.Connected()) << c.name;
    ASSERT_TRUE(raw.Send(c.head)) << c.name;
    // Read to the close: an answer that waited for the body would not come at all.
    EXPECT_THAT(raw.ReadAll(), StartsWith(c.status)) << c.name;
  }
  EXPECT_EQ(s.served.load(), 0);

  // The key's owner reaches the handler with the whole body.
  HttpRequest ok;
  ok.method = "POST";
  ok.url = s.server->BaseURL() + "/in";
  ok.headers.Set("X-Key", "good");
  ok.body = std::string(1000, 'a');
  auto resp = HttpClient(10s).Do(Context::Background(), ok);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "owner-1 1000");
}

// Bodies of 600 bytes against a budget of 1000: while one is held by its handler, a
// second is refused at its head (declared or chunked), and once the first answer is
// done the budget is whole again.
TEST(HttpServerBodyBudgetTest, RefusesABodyThatWouldPassTheBudgetOfBytesInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  HttpServerOptions opts;
  opts.max_body_bytes_in_flight = 1000;
  HttpServer server(opts);
  server.Handle("POST", "/hold", [&](const ServerRequest& req) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, testsupport::Guard(60s), [&] { return release; });
    return ServerResponse::Text(200, std::to_string(req.body.size()));
  });
  server.Handle("POST", "/in", [](const ServerRequest& req) { return ServerResponse::Text(200, std::to_string(req.body.size())); });
  ASSERT_TRUE(server.Start());
  HttpClient client(60s);
  auto post = [&](const std::string& path, std::size_t n) {
    HttpRequest r;
    r.method = "POST";
    r.url = server.BaseURL() + path;
    r.body = std::string(n, 'b');
    return client.Do(Context::Background(), r);
  };

  std::thread holder([&] {
    auto held = post("/hold", 600);
    EXPECT_TRUE(held && held->status == 200);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testsupport::Guard(30s), [&] { return entered; }));
  }
  auto refused = post("/in", 600);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  RawConn raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  raw.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  raw.Send("258\r\n" + std::string(600, 'c') + "\r\n0\r\n\r\n");
  EXPECT_THAT(raw.ReadAll(), StartsWith("HTTP/1.1 503"));
  auto small = post("/in", 300);
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->body, "300");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  auto again = post("/in", 1000);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->body, "1000");
}

// The budget is whole again as soon as a peer has the whole answer, whatever its kind:
// the first request's thread is held in its context's end, after the answer has gone,
// while a body of the whole budget comes on another connection.
TEST(HttpServerBodyBudgetTest, AnAnswerGivesItsBodysShareBackBeforeItsEnd) {
  struct Kind {
    const char* path;
    const char* end;  // what the peer has last of the answer
  };
  const std::vector<Kind> kinds = {{"/whole", "got 600"}, {"/stream", "\r\n0\r\n\r\n"}, {"/deferred", "\r\n0\r\n\r\n"}};
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;  // second requests answered
  // One slot per kind, each the handler's alone until the server has stopped.
  std::vector<ContextRegistration> finishing(kinds.size());
  HttpServerOptions opts;
  opts.max_body_bytes_in_flight = 1000;
  HttpServer server(opts);
  auto holdAfterTheAnswer = [&](const ServerRequest& req, int i) {
    finishing[static_cast<std::size_t>(i)] = req.ctx.OnDone([&, i] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, testsupport::Guard(30s), [&] { return answered > i; });
    });
  };
  server.Handle("POST", "/whole", [&](const ServerRequest& req) {
    holdAfterTheAnswer(req, 0);
    return ServerResponse::Text(200, "got " + std::to_string(req.body.size()));
  });
  server.Handle("POST", "/stream", [&](const ServerRequest& req) {
    holdAfterTheAnswer(req, 1);
    ServerResponse r;
    r.stream = [n = req.body.size()](ResponseStream& w) { w.Write("got " + std::to_string(n)); };
    return r;
  });
  server.Handle("POST", "/deferred", [&](const ServerRequest& req) {
    holdAfterTheAnswer(req, 2);
    ServerResponse r;
    r.deferred = [n = req.body.size()](ResponseWriter& w) {
      w.Begin(200, {});
      w.Write("got " + std::to_string(n));
      return ServerResponse{};
    };
    return r;
  });
  server.Handle("POST", "/in", [](const ServerRequest& req) { return ServerResponse::Text(200, std::to_string(req.body.size())); });
  ASSERT_TRUE(server.Start());
  for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
    const Kind& k = kinds[static_cast<std::size_t>(i)];
    RawConn first(server.Port());
    ASSERT_TRUE(first.Connected()) << k.path;
    ASSERT_TRUE(first.Send(std::string("POST ") + k.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n" +
                           std::string(600, 'a')))
        << k.path;
    EXPECT_THAT(first.ReadUntil(k.end), HasSubstr(k.end)) << k.path;
    RawConn second(server.Port());
    ASSERT_TRUE(second.Connected()) << k.path;
    ASSERT_TRUE(second.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
                            std::string(1000, 'b')))
        << k.path;
    const std::string got = second.ReadAll();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200")) << k.path << ": " << got;
    {
      std::lock_guard lock(mu);
      answered = i + 1;
    }
    cv.notify_all();
  }
  server.Stop();
}

// A route's own head check runs on the heads it takes, and its own body bound holds a
// declared length at the head and a chunked body as it grows; another route keeps the
// server's bound.
TEST(HttpServerHeadCheckTest, ARouteChecksHeadsAndBoundsBodiesOfItsOwn) {
  HttpServer server;
  RouteOptions small;
  small.max_body_bytes = 100;
  small.check_head = [](ServerRequest& head) -> std::optional<ServerResponse> {
    if (head.headers.Get("X-Key") != "good") return ServerResponse::Text(401, "no key\n");
    return std::nullopt;
  };
  const Handler size = [](const ServerRequest& req) { return ServerResponse::Text(200, std::to_string(req.body.size())); };
  server.Handle("POST", "/small", size, small);
  server.Handle("POST", "/open", size);
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::string key = "Host: x\r\nX-Key: good\r\nConnection: close\r\n";
  const std::vector<Case> cases = {
      {"no key, a body that never comes", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 401"},
      {"a declared length past the route's bound", "POST /small HTTP/1.1\r\n" + key + "Content-Length: 101\r\n\r\n",
       "HTTP/1.1 413"},
      {"a chunked body past the route's bound",
       "POST /small HTTP/1.1\r\n" + key + "Transfer-Encoding: chunked\r\n\r\nc8\r\n" + std::string(200, 'a') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"a body within the route's bound",
       "POST /small HTTP/1.1\r\n" + key + "Content-Length: 100\r\n\r\n" + std::string(100, 'a'), "HTTP/1.1 200"},
      {"another route", "POST /open HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
                            std::string(1000, 'a'),
       "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(server.Port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(c.request));
    EXPECT_THAT(raw.ReadAll(), StartsWith(c.status));
  }
}

// Heads that declare more than the whole budget of bodies in flight, their bodies not
// yet sent, hold only a first step of it each: the continue goes out to every one of
// them, and another request's body still fits.
TEST(HttpServerBodyBudgetTest, ADeclaredLengthIsChargedAsItsBytesArrive) {
  HttpServerOptions opts;
  opts.max_body_bytes_in_flight = 320 * 1024;  // a fifth of what the heads declare
  HttpServer server(opts);
  server.Handle("POST", "/in", [](const ServerRequest& req) { return ServerResponse::Text(200, std::to_string(req.body.size())); });
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    waiting.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(waiting.back()->Send("POST /in HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n"));
    EXPECT_THAT(waiting.back()->ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 "));
  }
  HttpRequest r;
  r.method = "POST";
  r.url = server.BaseURL() + "/in";
  r.body = std::string(1000, 'b');
  auto resp = HttpClient(10s).Do(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "1000");
}

// Connections that have shown no credential share a part of the slots, by the peer's
// address (its class) within one network: an address is refused past its own part; in
// a full network a newcomer from an address that holds fewer of them takes the place
// of the oldest idle connection of the address that holds most, and one that holds
// as many as any other is refused; a connection that showed a credential counts no
// more.
TEST(HttpServerUnprovenTest, ConnectionsWithoutACredentialShareABoundedPart) {
  HttpServerOptions opts;
  opts.peer_class = [](int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    return std::to_string(ntohl(peer.sin_addr.s_addr) & 0xFF);
  };
  opts.peer_network = [](int) { return std::string("one network"); };
  opts.max_unproven_connections = 8;
  opts.max_unproven_connections_per_peer_class = 3;
  opts.max_unproven_connections_per_peer_network = 4;
  opts.check_head = [](ServerRequest& head) -> std::optional<ServerResponse> {
    if (head.headers.Get("X-Key") == "good") head.admission = std::string("owner-1");
    return std::nullopt;
  };
  HttpServer server(opts);
  server.Handle("GET", "/free", [](const ServerRequest&) { return ServerResponse::Text(200, "ok"); });
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<RawConn>> conns;
  // A kept-alive connection from 127.0.0.`from`, asking with `key` when given: whether
  // it was answered (a refused one is closed unanswered).
  const auto open = [&](int from, const std::string& key = "") {
    const std::string source = "127.0.0." + std::to_string(from);
    conns.push_back(std::make_unique<RawConn>(server.Port(), "127.0.0.1", source.c_str()));
    const std::string request = "GET /free HTTP/1.1\r\nHost: x\r\n" + (key.empty() ? "" : "X-Key: " + key + "\r\n") + "\r\n";
    return conns.back()->Send(request) && conns.back()->ReadUntil("ok").rfind("HTTP/1.1 200 ", 0) == 0;
  };
  EXPECT_TRUE(open(2));
  EXPECT_TRUE(open(2));
  EXPECT_TRUE(open(2));
  EXPECT_FALSE(open(2));  // its own part is full
  EXPECT_TRUE(open(3));   // the network is full now
  EXPECT_TRUE(open(4));   // in place of 127.0.0.2's first
  EXPECT_TRUE(conns[0]->ReadToEnd());
  EXPECT_TRUE(open(3));   // in place of 127.0.0.2's second
  EXPECT_TRUE(conns[1]->ReadToEnd());
  EXPECT_FALSE(open(3));  // it holds as many as any other
  EXPECT_TRUE(open(5, "good"));  // in place of one more, then counted no more
  EXPECT_TRUE(open(6));
}

// A body that keeps coming, a byte at a time well within the idle bound, is cut off
// once its whole-body bound has passed: the connection closes unanswered long before
// the sender would have finished.
TEST(HttpServerBodyTimeoutTest, ClosesABodyThatDoesNotArriveWholeInTime) {
  HttpServerOptions opts;
  opts.idle_timeout = 60s;
  opts.body_timeout = 300ms;
  HttpServer server(opts);
  std::atomic<int> served{0};
  server.Handle("POST", "/in", [&](const ServerRequest&) {
    ++served;
    return ServerResponse::Text(200, "ok");
  });
  ASSERT_TRUE(server.Start());
  RawConn raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n"));
  // 600 bytes at 50 ms each would take 30 s; the sender stops at the first failed send.
  bool cut = false;
  for (int i = 0; i < 600 && !cut; ++i) {
    std::this_thread::sleep_for(50ms);
    cut = !raw.Send("x");
  }
  EXPECT_TRUE(cut) << "the whole body was taken at a byte per 50 ms";
  EXPECT_EQ(raw.ReadAll(), "");
  EXPECT_EQ(served.load(), 0);
}

// A request whose last transfer coding is not chunked has a body of unknowable length:
// it is answered 400 and its connection closed, so that its body is never read as the
// next request.
TEST(HttpServerTransferCodingTest, RefusesARequestWhoseFinalCodingIsNotChunked) {
  HttpServer server;
  std::atomic<int> served{0};
  server.HandlePrefix("", "/", [&](const ServerRequest& req) {
    ++served;
    return ServerResponse::Text(200, req.path + " " + std::to_string(req.body.size()));
  });
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* coding;
    const char* status;
  };
  for (const Case& c : {Case{"chunked, identity", "HTTP/1.1 400"}, Case{"chunked\r\nTransfer-Encoding: gzip", "HTTP/1.1 400"},
                        Case{"identity", "HTTP/1.1 400"}, Case{"Chunked", "HTTP/1.1 200"},
                        Case{"gzip, chunked", "HTTP/1.1 200"}}) {
    RawConn raw(server.Port());
    ASSERT_TRUE(raw.Connected());
    // What follows the head is a chunked body that holds a whole second request.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", smuggled.size());
    raw.Send(std::string("POST /in HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: ") + c.coding +
             "\r\n\r\n" + size + "\r\n" + smuggled + "\r\n0\r\n\r\n");
    const std::string got = raw.ReadAll();
    EXPECT_THAT(got, StartsWith(c.status)) << c.coding;
    EXPECT_THAT(got, testing::Not(HasSubstr("/smuggled"))) << c.coding;
  }
  // The two chunked requests reached the handler, each with its body; nothing else did.
  EXPECT_EQ(served.load(), 2);
}

}  // namespace
}  // namespace tavix::net
