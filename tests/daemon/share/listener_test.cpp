/*
 * Checks on which addresses and ports the share endpoint listens and which peers it answers. The
 * address rules are first tested as plain functions; then Listen is called with good and bad
 * addresses and ports, and its exact error or the port it settled on is compared. The last test
 * runs in two passes: the outer one starts the same test again by name inside a private network,
 * and the inner one, told apart by a variable, sets up an interface and probes the listener with
 * raw sockets. Requests go to the health route alone, which needs no token.
 */
#include "daemon/share/listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/process.h"
#include "daemon/share/private_net.h"
#include "daemon/share/server.h"
#include "net/http_client.h"
#include "support/npm_interop.h"
#include "support/private_net.h"

namespace tavix::shareendpoint {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The introspector is null because these tests either fail in Listen or ask only for the health
// route, where no token is looked at.
std::shared_ptr<Server> NewEndpoint() {
  Config c;
  c.Enabled = true;
  c.WorkspaceID = "ws-1";
  return std::make_shared<Server>(c, nullptr);
}

TEST(PrivateNetTest, RangesOfTheLocalNetwork) {
  for (const char* ip : {"10.0.0.1", "10.255.255.255", "172.16.0.1", "172.31.255.254", "192.168.0.1", "::ffff:192.168.1.2"}) {
    EXPECT_TRUE(IsPrivateIPv4(ip)) << ip;
  }
  for (const char* ip : {"0.0.0.0", "127.0.0.1", "172.15.255.255", "172.32.0.1", "192.169.0.1", "8.8.8.8",
                         "203.0.113.7", "fd00::1", "10.0.0", "localhost", ""}) {
    EXPECT_FALSE(IsPrivateIPv4(ip)) << ip;
  }
  for (const char* ip : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(AdmissiblePeer(ip)) << ip;
  for (const char* ip : {"203.0.113.7", "::ffff:8.8.8.8", "fe80::1", ""}) EXPECT_FALSE(AdmissiblePeer(ip)) << ip;
}

TEST(PrivateNetTest, ThePeersNetworkIsItsSlash24OrSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.77.0.9", "10.77.0.0/24"},     {"10.77.0.200", "10.77.0.0/24"}, {"10.77.1.9", "10.77.1.0/24"},
      {"127.0.0.1", "127.0.0.0/24"},     {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
      {"fe80::1", "fe80::/64"},          {"", "?"},                       {"not an address", "?"},
  };
  for (const auto& [ip, network] : cases) EXPECT_EQ(PeerNetwork(ip), network) << ip;
}

TEST(ListenTest, RefusesAddressesOutsideTheLocalNetwork) {
  auto server = NewEndpoint();
  struct Case {
    std::vector<std::string> addresses;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "share endpoint has no private address to listen on"},
      {{"0.0.0.0"}, "share endpoint cannot listen on 0.0.0.0: not a private address"},
      {{"127.0.0.1", "203.0.113.7"}, "share endpoint cannot listen on 203.0.113.7: not a private address"},
      {{"::1"}, "share endpoint cannot listen on ::1: not a private address"},
      {{"::"}, "share endpoint cannot listen on ::: not a private address"},
  };
  for (const Case& c : cases) {
    auto got = Listen(server, 0, c.addresses);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  auto above = Listen(server, 48000, {"127.0.0.1"});
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().Message(), "no port available in the sharing band");
}

// A port that is taken is passed over for the next one; when none is left, the first
// attempt's failure is the answer.
TEST(ListenTest, TakesTheFirstFreePortFromThePreferredOne) {
  auto occupy = [](int port) {
    net::HttpServerOptions opts;
    opts.port = port;
    auto s = std::make_unique<net::HttpServer>(opts);
    return s->Start() ? std::move(s) : nullptr;
  };
  int taken = 0;
  std::unique_ptr<net::HttpServer> blocker;
  // Other processes may hold ports of the band, so the test settles on the first one it can take
  // itself; `taken` is set only together with the blocker.
  for (int p = 47950; p < 47990 && !blocker; ++p) {
    if ((blocker = occupy(p))) taken = p;
  }
  ASSERT_TRUE(blocker) << "no port of the band free on loopback";
  auto server = NewEndpoint();
  auto l = Listen(server, taken, {"127.0.0.1"});
  ASSERT_TRUE(l) << l.error().Message();
  // Only "greater" is certain, because the port right after `taken` may be in use by some other
  // process.
  EXPECT_GT((*l)->Port(), taken);
  EXPECT_EQ((*l)->Endpoints(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string((*l)->Port())});
  net::HttpRequest get;
  get.url = (*l)->Endpoints()[0] + "/share/health";
  auto health = net::HttpClient(5s).Do(Context::Background(), get);
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->body, "{\"ok\":true}\n");

  // Left out when something else already holds the last port. Here one attempt is made and its
  // bind error is returned, unlike port 48000 above, where nothing was tried.
  if (auto last = occupy(kShareLastPort)) {
    auto none = Listen(server, kShareLastPort, {"127.0.0.1"});
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().Message(), HasSubstr("address already in use"));
  }
}

// A TCP connection from `source` (any port) to `target`:`port`: whether it connected,
// and what it read after sending a request (until the peer closed).
struct Probe {
  bool connected = false;
  std::string answer;
};
Probe Connect(const std::string& source, const std::string& target, int port) {
  Probe out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each read to 10 s, so a peer that neither answers nor closes can't hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The port in `from` stays 0, so the kernel picks one and only the source address is fixed.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
  out.connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (out.connected) {
    // "Connection: close" has the server close after its answer, and that is what ends the read
    // loop below without waiting for the timeout.
    const std::string req = "GET /share/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

constexpr const char* kInside = "TAVIX_SHARE_NETNS_TEST";

// In a network namespace of its own, with a dummy interface that holds a private and a
// public address: the endpoint listens on the private address alone, and a peer that
// comes from the public address is not served even there.
TEST(ShareListenerNamespaceTest, AnswersOnAPrivateAddressOfADummyInterfaceOnly) {
  if (testsupport::InsidePrivateNetwork(kInside)) {
    ASSERT_FALSE(testsupport::AddDummyInterface({"10.77.0.1/24", "203.0.113.7/24"}));
    // The public address on the same interface and the loopback address must both be missing from
    // this list.
    const std::vector<std::string> advertised = PrivateInterfaceAddresses();
    ASSERT_EQ(advertised, std::vector<std::string>{"10.77.0.1"});

    auto l = Listen(NewEndpoint(), 0, advertised);
    ASSERT_TRUE(l) << l.error().Message();
    const int port = (*l)->Port();
    EXPECT_EQ((*l)->Endpoints(), std::vector<std::string>{"http://10.77.0.1:" + std::to_string(port)});

    Probe served = Connect("10.77.0.1", "10.77.0.1", port);
    EXPECT_TRUE(served.connected);
    EXPECT_THAT(served.answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(served.answer, HasSubstr("{\"ok\":true}"));
    // Both addresses are local to the namespace, so a listener bound to all interfaces would
    // accept here.
    for (const char* other : {"203.0.113.7", "127.0.0.1"}) {
      SCOPED_TRACE(other);
      EXPECT_FALSE(Connect("", other, port).connected);  // nothing listens there
    }
    // Whether it connected is not checked: the kernel completes the handshake before the server
    // sees the peer's address, so only the missing answer shows the refusal.
    Probe outsider = Connect("203.0.113.7", "10.77.0.1", port);
    EXPECT_EQ(outsider.answer, "");  // closed unanswered
    return;
  }
  if (std::string why = testsupport::DummyInterfaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  // The name has to match this test's own suite and name; after a rename the inner pass would no
  // longer find it.
  testsupport::RunInsidePrivateNetwork("ShareListenerNamespaceTest.AnswersOnAPrivateAddressOfADummyInterfaceOnly",
                                       {std::string(kInside) + "=1"}, 120s);
}

}  // namespace
}  // namespace tavix::shareendpoint
