// The client's own transport: https against the system's and an extra file's
// authorities, kept-alive connections (and the retry of one the server closed while it
// sat idle), and the Location forms a redirect may use.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http_client.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "support/tls_server.h"

namespace tavix::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::FakeServer;
using testsupport::Reply;

// Leaves the method at HttpRequest's default; the keep-alive test overwrites it with POST.
HttpRequest Get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

TEST(HttpTransportTest, HttpsVerifiesTheServerAgainstTheTrustedAuthorities) {
  testsupport::TempHome tmp;
  // Two separately made certificates: the server presents only the first, so the second's file is
  // well formed but vouches for nothing the server shows.
  const testsupport::TestCertificate cert = testsupport::MakeTestCertificate();
  const testsupport::TestCertificate other = testsupport::MakeTestCertificate();
  testsupport::TlsServer server(cert);
  server.Route("/m.json", 200, "{}");
  const std::string trusted = tmp.Path() + "/ca.pem", stranger = tmp.Path() + "/other.pem";
  std::ofstream(trusted) << cert.certPem;
  std::ofstream(stranger) << other.certPem;
  const std::string byName = "https://localhost:" + server.URL().substr(server.URL().rfind(':') + 1) + "/m.json";

  struct Case {
    std::string name, url, caFile;
    std::string error;  // empty: the answer comes
  } cases[] = {
      {"trusted, by address", server.URL("/m.json"), trusted, ""},
      {"trusted, by name", byName, trusted, ""},
      {"only the system's authorities", server.URL("/m.json"), "", "tls: SSL certificate problem: self-signed certificate"},
      {"another authority", server.URL("/m.json"), stranger, "tls: SSL certificate problem"},
      {"an authority file that cannot be read", server.URL("/m.json"), tmp.Path() + "/missing.pem", "tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so that no connection verified under an earlier case's
    // authorities can be reused.
    HttpClient client = HttpClient(10s).WithExtraCAFile(c.caFile);
    auto resp = client.Do(Context::Background(), Get(c.url));
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "{}");
      continue;
    }
    ASSERT_FALSE(resp);
    // An unreadable authority file must fail in the same category as a rejected certificate,
    // rather than fall back to the system's authorities.
    EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kTLS) << resp.error().Message();
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.error));
  }
}

TEST(HttpTransportTest, ConnectionsAreKeptAlivePerClient) {
  FakeServer server;
  server.On("POST", "/beat", Reply::Status(200, "ok"));
  HttpClient client(5s);
  for (int i = 0; i < 3; ++i) {
    HttpRequest req = Get(server.URL() + "/beat");
    req.method = "POST";
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  auto calls = server.RequestsTo("POST", "/beat");
  ASSERT_EQ(calls.size(), 3u);
  // Equal peer addresses are the evidence that one connection carried all three requests.
  EXPECT_EQ(calls[0].remote_addr, calls[1].remote_addr);
  EXPECT_EQ(calls[1].remote_addr, calls[2].remote_addr);
  // Another client has a pool of its own.
  auto fresh = HttpClient(5s).Do(Context::Background(), Get(server.URL() + "/beat"));
  ASSERT_TRUE(fresh);
}

// A server that answers each connection's first request with keep-alive and then
// closes it, as servers do with connections left idle.
class ClosingServer {
 public:
  explicit ClosingServer(int connections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose, and getsockname writes its choice back into addr. Listening
    // starts before the thread does, so a client may connect at once and wait in the backlog until
    // accept4 takes it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, connections] {
      // The fixed count lets the thread end by itself, which Served() relies on.
      for (int i = 0; i < connections; ++i) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        // Searches everything read so far, not just the last piece, because the blank line may be
        // split between two reads. A request body is not waited for.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        // HTTP/1.1 without a Connection header means keep-alive, and the length ends the body
        // without a close, so the client has reason to pool a connection that is about to go away.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
        ++served_;
      }
    });
  }
  // The shutdown wakes a thread still blocked in accept4. The descriptor is closed only after the
  // join, so the thread never uses a number that has been given to something else.
  ~ClosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Blocks until the thread has taken all its connections, so call it only once that many were
  // made. The join also makes the plain int safe to read; later calls skip it.
  int Served() {
    if (thread_.joinable()) thread_.join();
    return served_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int served_ = 0;  // the server's thread alone, read after its join
  std::thread thread_;
};

TEST(HttpTransportTest, AConnectionTheServerClosedWhileIdleIsReplacedUnnoticed) {
  // One connection for the first request and one for its replacement: the second request finds the
  // pooled connection closed and must succeed on a new one.
  ClosingServer server(2);
  HttpClient client(5s);
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(), Get(server.URL() + "/x"));
    ASSERT_TRUE(resp) << i << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, "ok");
  }
  EXPECT_EQ(server.Served(), 2);
}

// Each Location is resolved against /a/b/start, so relative forms begin in /a/b/. For ../../../top
// two steps reach the root and the third is dropped, giving /top.
TEST(HttpTransportTest, RedirectLocationsResolveAgainstTheRequest) {
  // PORT stands for the server's port.
  struct Case {
    std::string location, arrives;
  } cases[] = {
      {"next", "/a/b/next"},
      {"./next", "/a/b/next"},
      {"../up", "/a/up"},
      {"../../../top", "/top"},
      {"/root", "/root"},
      {"//127.0.0.1:PORT/other", "/other"},
      {"http://127.0.0.1:PORT/abs?k=v", "/abs"},
      {"?page=2", "/a/b/start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    FakeServer s;
    s.OnHandler("GET", "/a/b/start", [&](const ServerRequest& req) {
      // A Location of ?page=2 keeps the path and so returns to this handler; answering once a
      // query is present ends what would otherwise be a redirect loop.
      if (!req.raw_query.empty()) return ServerResponse::Text(200, "query " + req.raw_query);
      ServerResponse r;
      r.status = 302;
      std::string loc = c.location;
      if (auto at = loc.find("PORT"); at != std::string::npos) loc.replace(at, 4, std::to_string(s.Port()));
      r.headers.Set("Location", loc);
      return r;
    });
    // Echoes the path without its query, which is why the case with ?k=v expects just /abs.
    s.OnHandler("GET", "/*", [](const ServerRequest& req) { return ServerResponse::Text(200, req.path); });
    auto resp = HttpClient(5s).Do(Context::Background(), Get(s.URL() + "/a/b/start"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    if (c.arrives == "/a/b/start") {
      EXPECT_EQ(resp->body, "query page=2");
    } else {
      EXPECT_EQ(resp->body, c.arrives);
    }
  }
}

}  // namespace
}  // namespace tavix::net
