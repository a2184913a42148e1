#include "net/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/process.h"
#include "net/http_client.h"
#include "support/fake_server.h"
#include "support/raw_conn.h"
#include "support/temp_home.h"

namespace tavix::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

using testsupport::RawConn;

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

// A streamed body arrives byte for byte in the order written, whether its pieces are
// buffered (small), flushed, or sent at once without a copy (large, nothing buffered),
// in chunks to an HTTP/1.1 client and as the bare body to an HTTP/1.0 peer.
TEST(HttpServerTest, StreamedPiecesKeepTheirOrderWhateverTheirSizes) {
  struct Step {
    std::string data;
    bool flush;
  };
  const std::vector<std::vector<Step>> cases = {
      {{"a", false}, {std::string(20000, 'b'), false}, {std::string(30000, 'c'), false}, {"d", true}},
      {{std::string(16384, 'e'), false}, {"f", false}, {std::string(16383, 'g'), false}, {"h", false}},
      {{std::string(40000, 'i'), true}, {"", true}, {std::string(5, 'j'), true}, {std::string(70000, 'k'), false}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string want;
    for (const Step& st : cases[i]) want += st.data;
    HttpServer server;
    server.Handle("GET", "/s", [&](const ServerRequest&) {
      ServerResponse r;
      r.stream = [&](ResponseStream& w) {
        for (const Step& st : cases[i]) {
          w.Write(st.data);
          if (st.flush) w.Flush();
        }
      };
      return r;
    });
    ASSERT_TRUE(server.Start());
    std::string got;
    HttpRequest req = Request("GET", server.BaseURL() + "/s");
    req.body_sink = [&](std::string_view piece) {
      got.append(piece);
      return Error();
    };
    auto resp = HttpClient(10s).Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();

    RawConn raw(server.Port());
    ASSERT_TRUE(raw.Connected());
    raw.Send("GET /s HTTP/1.0\r\n\r\n");
    const std::string all = raw.ReadAll();
    const std::size_t body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(all.substr(body + 4) == want);
  }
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
  // Waiting for the idle connection or the held request would take a minute or more.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(held.get());
  EXPECT_EQ(idle.ReadAll(), "");
}

// Clients that give up on long waits must give their threads and slots back: each
// request's context ends when its peer goes, the handler returns, and the server
// keeps answering well past its connection limit.
TEST(HttpServerTest, AbandonedLongWaitsLeaveTheServerAnswering) {
  // Declared before the server, so that they outlive its connection threads: the last
  // handler may still be notifying when the test has seen its count.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, left = 0, canceled = 0;
  HttpServer server;
  server.Handle("GET", "/wait", [&](const ServerRequest& r) {
    {
      std::lock_guard lock(mu);
      ++entered;
    }
    cv.notify_all();
    r.ctx.Wait();
    {
      std::lock_guard lock(mu);
      ++left;
      if (Is(r.ctx.Err(), ErrCanceled)) ++canceled;
    }
    cv.notify_all();
    return ServerResponse::Text(200, "late");
  });
  server.Handle("GET", "/ping", [](const ServerRequest&) { return ServerResponse::Text(200, "pong"); });
  ASSERT_TRUE(server.Start());

  constexpr int kClients = 300;
  HttpServerOptions defaults;
  ASSERT_GT(static_cast<std::size_t>(kClients), defaults.max_connections);
  for (int i = 0; i < kClients; ++i) {
    RawConn c(server.Port());  // closed at the end of the round, its request unanswered
    ASSERT_TRUE(c.Connected()) << i;
    c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered == i + 1; })) << "request " << i << " was not served";
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return left == kClients; })) << left << " handlers returned";
    EXPECT_EQ(canceled, kClients);
  }
  auto resp = HttpClient(5s).Do(Context::Background(), Request("GET", server.BaseURL() + "/ping"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "pong");
}

// A connection that does not finish its request head in time, or goes quiet between
// requests or inside a body, is closed unanswered; a trickle of bytes does not
// extend the time for the head.
TEST(HttpServerTest, QuietConnectionsAreClosed) {
  HttpServerOptions opts;
  opts.header_timeout = 300ms;
  opts.idle_timeout = 300ms;
  HttpServer server(opts);
  server.Handle("", "/k", [](const ServerRequest&) { return ServerResponse::Text(200, "k"); });
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* name;
    std::string send;
    Duration gap;  // between the bytes of `send`; zero sends it whole
    std::string answer;
  };
  const Case cases[] = {
      {"nothing sent", "", 0s, ""},
      {"half a head", "GET /k HTTP/1.1\r\nHo", 0s, ""},
      {"a head trickled byte by byte", "GET /k HTTP/1.1\r\nHost: x\r\n\r\n", 40ms, ""},
      {"idle after an answer", "GET /k HTTP/1.1\r\nHost: x\r\n\r\n", 0s, "HTTP/1.1 200"},
      {"half a body", "POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.Connected());
    auto start = Clock::now();
    std::jthread sender([&] {
      if (c.gap == 0s) {
        conn.Send(c.send);
        return;
      }
      for (char ch : c.send) {
        if (!conn.Send(std::string(1, ch))) return;
        std::this_thread::sleep_for(c.gap);
      }
    });
    std::string got = conn.ReadAll();
    auto took = Clock::now() - start;
    EXPECT_THAT(got, StartsWith(c.answer));
    EXPECT_EQ(got.empty(), c.answer.empty()) << got;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

// Connections of limited peer classes are held to their share, each class and all of
// them together; the unlimited class is never refused for them, and a slot comes back
// when its connection ends.
TEST(HttpServerTest, PeerClassesAreHeldToTheirShareOfConnections) {
  std::mutex mu;
  std::string next;  // the class of the next connection; guarded by mu
  HttpServerOptions opts;
  opts.peer_class = [&](int) {
    std::lock_guard lk(mu);
    return next;
  };
  opts.unlimited_peer_class = "owner";
  opts.max_connections_per_peer_class = 2;
  opts.max_limited_connections = 3;
  HttpServer server(opts);
  server.Handle("GET", "/k", [](const ServerRequest& r) { return ServerResponse::Text(200, "class=" + r.peer_class); });
  ASSERT_TRUE(server.Start());
  auto connect = [&](const std::string& cls) {
    {
      std::lock_guard lk(mu);
      next = cls;
    }
    auto c = std::make_unique<RawConn>(server.Port());
    c->Send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
    const bool served = c->ReadUntil("class=" + cls).find("class=" + cls) != std::string::npos;
    return std::make_pair(served, std::move(c));
  };
  struct Step {
    const char* cls;
    bool served;
  };
  std::vector<std::unique_ptr<RawConn>> open;
  for (const Step& s : {Step{"guest-a", true}, Step{"guest-a", true}, Step{"guest-a", false},  // its share
                        Step{"guest-b", true}, Step{"guest-b", false},                        // all limited ones
                        Step{"owner", true}, Step{"owner", true}, Step{"owner", true}}) {
    SCOPED_TRACE(std::string(s.cls) + " #" + std::to_string(open.size()));
    auto [served, conn] = connect(s.cls);
    EXPECT_EQ(served, s.served);
    if (served) open.push_back(std::move(conn));
  }
  open.erase(open.begin());  // a connection of guest-a ends; its slot comes back
  bool servedAgain = false;
  for (int i = 0; i < 100 && !servedAgain; ++i) {
    auto [served, conn] = connect("guest-b");
    servedAgain = served;
    if (served) open.push_back(std::move(conn));
    else std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(servedAgain);
}

// A handler may stop its own server (a shutdown route): its answer still goes out,
// idle connections are closed, and the owner's Stop joins what is left.
TEST(HttpServerTest, HandlerStopsItsServer) {
  for (bool viaStop : {false, true}) {
    SCOPED_TRACE(viaStop ? "Stop" : "RequestStop");
    HttpServer server;
    server.Handle("POST", "/shutdown", [&](const ServerRequest& r) {
      if (viaStop) {
        server.Stop();
      } else {
        server.RequestStop();
      }
      EXPECT_TRUE(r.ctx.Done());
      return ServerResponse::Text(200, "bye");
    });
    auto port = server.Start();
    ASSERT_TRUE(port);
    RawConn idle(*port);
    ASSERT_TRUE(idle.Connected());
    auto resp = HttpClient(5s).Do(Context::Background(), Request("POST", server.BaseURL() + "/shutdown"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "bye");
    EXPECT_EQ(resp->headers.Get("Connection"), "close");
    auto start = Clock::now();
    EXPECT_EQ(idle.ReadAll(), "");
    // Not left to the idle time-out of a minute.
    EXPECT_LT(Clock::now() - start, 10s);
    server.Stop();
    RawConn late(*port);
    EXPECT_FALSE(late.Connected());
  }
}

// The libraries open their sockets and wake-up descriptors without close-on-exec; a
// child started while the client and the server hold connections gets none of them.
TEST(HttpServerTest, ChildrenInheritNoDescriptorOfTheClientOrServer) {
  testsupport::FakeServer server;
  server.On("GET", "/q", testsupport::Reply::Status(200, "hi"));
  HttpClient client(5s);
  auto first = client.Do(Context::Background(), Request("GET", server.URL() + "/q"));
  ASSERT_TRUE(first) << first.error().Message();  // the client keeps the connection, the server its end
  RawConn pending(server.Port());
  ASSERT_TRUE(pending.Connected());
  std::ifstream stream("/proc/self/status");
  ASSERT_TRUE(stream.is_open());

  // Listed once the child is settled (a program opens files of its own while it
  // loads): it has said so and waits on its standard input.
  auto child =
      Subprocess::Start({.program = "/bin/sh", .args = {"-c", "echo ready; read x"}, .stdinMode = Stdio::Pipe()});
  ASSERT_TRUE(child) << child.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  std::string ready;
  char ch;
  while (ready.find('\n') == std::string::npos) {
    auto n = child->ReadStdout(ctx, &ch, 1);
    ASSERT_TRUE(n && *n == 1) << "the child did not start";
    ready.push_back(ch);
  }
  EXPECT_EQ(ready, "ready\n");
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child->Pid()) + "/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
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

// StopAccepting lets the answer under way finish, with its request's context live,
// while the port is free at once for a server that takes over; an idle connection is
// closed and nothing new is taken. Stop then ends what is left.
TEST(HttpServerTest, StopAcceptingLetsTheAnswerUnderWayFinish) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false, halfSent = false;
  HttpServer server;
  server.Handle("GET", "/stream", [&](const ServerRequest& req) {
    ServerResponse r;
    r.stream = [&m, &cv, &release, &halfSent, ctx = req.ctx](ResponseStream& w) {
      w.Write("first ");
      w.Flush();
      std::unique_lock lock(m);
      halfSent = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return release; });
      w.Write(ctx.Done() ? "cancelled" : "second");
      w.Flush();
    };
    return r;
  });
  server.Handle("GET", "/quick", [](const ServerRequest&) { return ServerResponse::Text(200, "quick"); });
  auto port = server.Start();
  ASSERT_TRUE(port);
  RawConn idle(*port);
  ASSERT_TRUE(idle.Connected());
  ASSERT_TRUE(idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(idle.ReadUntil("quick"), HasSubstr("quick"));
  auto streamed = std::async(std::launch::async, [&] {
    return HttpClient(30s).Do(Context::Background(), Request("GET", "http://127.0.0.1:" + std::to_string(*port) + "/stream"));
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return halfSent; }));
  }

  server.StopAccepting();
  HttpServerOptions opts;
  opts.port = *port;
  HttpServer successor(opts);
  EXPECT_TRUE(successor.Start()) << "the port is still held";
  (void)idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadAll(), "");  // no further request is taken on it
  successor.Stop();
  RawConn late(*port);
  EXPECT_FALSE(late.Connected());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto got = streamed.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "first second");
  server.Stop();
}

// A deferred answer sends its head only when the handler begins it, after work of its
// own; one that never begins sends the answer it returns, whole. Both leave the
// connection open for the next request.
TEST(HttpServerTest, DeferredAnswersBeginWhenTheHandlerIsReady) {
  HttpServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.Handle("GET", "/relay", [released](const ServerRequest&) {
    ServerResponse r;
    r.deferred = [released](ResponseWriter& w) {
      released.wait();  // the handler's own work, before any byte is sent
      HttpHeaders h{{"Content-Type", "text/event-stream"}, {"Content-Length", "999"}};
      EXPECT_TRUE(w.Begin(201, h));
      EXPECT_TRUE(w.Begun());
      w.Write("one ");
      w.Flush();
      w.Write("two");
      return ServerResponse::Text(500, "ignored once begun");
    };
    return r;
  });
  server.Handle("GET", "/refuse", [](const ServerRequest&) {
    ServerResponse r;
    r.deferred = [](ResponseWriter&) { return ServerResponse::Text(503, "none left"); };
    return r;
  });
  ASSERT_TRUE(server.Start());
  RawConn raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  raw.Send("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing arrives before the handler begins.
  std::promise<std::string> got;
  std::thread reader([&] { got.set_value(raw.ReadUntil("0\r\n\r\n")); });
  auto pending = got.get_future();
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  std::string first = pending.get();
  reader.join();
  EXPECT_THAT(first, StartsWith("HTTP/1.1 201"));
  EXPECT_THAT(first, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(first, testing::Not(HasSubstr("Content-Length")));
  EXPECT_THAT(first, HasSubstr("4\r\none \r\n3\r\ntwo\r\n0\r\n\r\n"));

  raw.Send("GET /refuse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string second = raw.ReadAll();
  EXPECT_THAT(second, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(second, HasSubstr("Content-Length: 9"));
  EXPECT_THAT(second, testing::EndsWith("\r\n\r\nnone left"));

  // A begun answer given up on is cut off: what was written arrives, the end does not.
  server.Handle("GET", "/cut", [](const ServerRequest&) {
    ServerResponse r;
    r.deferred = [](ResponseWriter& w) {
      w.Begin(200, HttpHeaders{});
      w.Write("partial");
      ServerResponse end;
      end.drop_connection = true;
      return end;
    };
    return r;
  });
  RawConn cut(server.Port());
  ASSERT_TRUE(cut.Connected());
  cut.Send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string third = cut.ReadAll();
  EXPECT_THAT(third, testing::EndsWith("7\r\npartial\r\n"));
}

// A held head waits for the first flush and leaves with the body's first piece; pieces
// written uncopied are only referred to until the flush, which sends them, with bytes
// written before them, as one chunk; an answer that ends without a flush still sends
// its head and its end.
TEST(HttpServerTest, HeldHeadsAndUncopiedPiecesLeaveWithTheFlush) {
  HttpServer server;
  std::promise<void> held, checked;
  server.Handle("GET", "/held", [&](const ServerRequest&) {
    ServerResponse r;
    r.deferred = [&](ResponseWriter& w) {
      std::string one = "one ", big(2000, 'b'), two = "two ";
      EXPECT_TRUE(w.BeginHeld(200, HttpHeaders{{"Content-Type", "text/event-stream"}}));
      EXPECT_TRUE(w.Begun());
      EXPECT_TRUE(w.Write("zero "));
      EXPECT_TRUE(w.WriteUncopied(one));
      EXPECT_TRUE(w.WriteUncopied(big));
      EXPECT_TRUE(w.WriteUncopied(two));
      held.set_value();
      checked.get_future().wait();
      EXPECT_TRUE(w.Flush());
      one = "XXXX";  // the flush is done with it
      EXPECT_TRUE(w.WriteUncopied(one));
      EXPECT_TRUE(w.Write("five"));  // after a held piece: the held one goes first
      return ServerResponse{};
    };
    return r;
  });
  server.Handle("GET", "/empty", [](const ServerRequest&) {
    ServerResponse r;
    r.deferred = [](ResponseWriter& w) {
      w.BeginHeld(200, HttpHeaders{{"X-Empty", "1"}});
      return ServerResponse{};
    };
    return r;
  });
  ASSERT_TRUE(server.Start());
  RawConn raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  raw.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  held.get_future().wait();
  EXPECT_FALSE(raw.Arrived()) << "the head left before the flush";
  checked.set_value();
  std::string got = raw.ReadUntil("0\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(got, testing::EndsWith("\r\n\r\n7dd\r\nzero one " + std::string(2000, 'b') +
                                     "two \r\n4\r\nXXXX\r\n4\r\nfive\r\n0\r\n\r\n"));

  raw.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string empty = raw.ReadUntil("0\r\n\r\n");
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(empty, HasSubstr("X-Empty: 1"));
  EXPECT_THAT(empty, testing::EndsWith("\r\n\r\n0\r\n\r\n"));
}

// A connection the admission check refuses is closed before a request is read.
TEST(HttpServerTest, RefusedConnectionsAreClosedUnanswered) {
  std::atomic<bool> admit{false};
  std::atomic<int> calls{0};
  HttpServerOptions opts;
  opts.admit_connection = [&](int fd) {
    EXPECT_GE(fd, 0);
    return admit.load();
  };
  HttpServer server(opts);
  server.Handle("GET", "/k", [&](const ServerRequest&) {
    ++calls;
    return ServerResponse::Text(200, "served");
  });
  ASSERT_TRUE(server.Start());
  {
    RawConn raw(server.Port());
    ASSERT_TRUE(raw.Connected());
    raw.Send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.ReadAll(), "");
  }
  EXPECT_EQ(calls.load(), 0);
  admit = true;
  auto resp = HttpClient(5s).Do(Context::Background(), Request("GET", server.BaseURL() + "/k"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "served");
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
