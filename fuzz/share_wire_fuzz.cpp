// The share router and endpoint as their peers reach them: any bytes sent over a
// loopback connection to the router (first byte even) or to the endpoint (odd) are read
// as HTTP requests by the servers' own reader, checked on their heads and served; a
// request that passes goes router, endpoint, upstream and back. What follows a line
// "--answer--" is what the upstream answers (an event stream when it starts with
// "event:" or "data:", else JSON), so the relays and their usage counting meet any
// answer too. "@CRED@" stands for the router session's credential.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/share/router.h"
#include "daemon/share/server.h"
#include "fuzz_check.h"
#include "share_fakes.h"
#include "net/http_server.h"

using namespace tavix;

namespace {

std::mutex answerMu;
std::string answer;  // answerMu

net::ServerResponse upstreamAnswer(const net::ServerRequest&) {
  net::ServerResponse r;
  {
    std::lock_guard lock(answerMu);
    r.body = answer;
  }
  bool events = r.body.rfind("event:", 0) == 0 || r.body.rfind("data:", 0) == 0;
  r.headers.Set("Content-Type", events ? "text/event-stream" : "application/json");
  return r;
}

// A server of the stack: short waits for a request that never completes, so that an
// input cut short costs seconds, not minutes.
std::unique_ptr<net::HttpServer> serving(std::size_t maxBody,
                                         std::function<std::optional<net::ServerResponse>(net::ServerRequest&)> check) {
  net::HttpServerOptions o;
  o.max_body_bytes = maxBody;
  o.header_timeout = std::chrono::seconds(2);
  o.idle_timeout = std::chrono::seconds(2);
  o.check_head = std::move(check);
  return std::make_unique<net::HttpServer>(o);
}

struct Stack {
  std::unique_ptr<net::HttpServer> upstream, endpoint, router;
  std::unique_ptr<shareendpoint::Server> server;
  std::unique_ptr<sharerouter::Router> route;
  tavix::fuzz::GoodIssuer issuer;
  std::string credential;
  int routerPort = 0, endpointPort = 0;

  Stack() {
    net::HttpServerOptions up;
    upstream = std::make_unique<net::HttpServer>(up);
    for (const char* path : {"/v1/messages", "/v1/messages/count_tokens", "/v1/responses"}) {
      upstream->Handle("POST", path, upstreamAnswer);
    }
    Result<int> upPort = upstream->Start();
    FUZZ_CHECK(upPort.has_value(), "the upstream did not start");

    shareendpoint::Config config;
    config.Enabled = true;
    config.WorkspaceID = "ws-1";
    config.Providers = {{"main", "http://127.0.0.1:" + std::to_string(*upPort), "api_key", "sk-test",
                         {"claude-x", "gpt-y"}, "up-1"}};
    server = std::make_unique<shareendpoint::Server>(config, std::make_shared<tavix::fuzz::FixedIntrospector>());
    server->WorkspaceID = "ws-1";
    server->Limits = std::make_shared<shareendpoint::Limiter>();
    endpoint = serving(shareendpoint::kMaxRequestBody,
                       [this](net::ServerRequest& head) { return server->CheckHead(head); });
    server->Mount(*endpoint);
    Result<int> epPort = endpoint->Start();
    FUZZ_CHECK(epPort.has_value(), "the endpoint did not start");
    endpointPort = *epPort;

    route = std::make_unique<sharerouter::Router>(&issuer);
    router = serving(sharerouter::kMaxBody, [this](net::ServerRequest& head) { return route->CheckHead(head); });
    route->Mount(*router);
    Result<int> rtPort = router->Start();
    FUZZ_CHECK(rtPort.has_value(), "the router did not start");
    routerPort = *rtPort;
    const std::string base = "http://127.0.0.1:" + std::to_string(endpointPort);
    Result<std::string> c = route->SetSource(
        "ws-1", "t-1", {{"u-1", "claude-x", "", base, false}, {"u-3", "any", "gpt-y", base, true}});
    FUZZ_CHECK(c.has_value(), "no router session");
    credential = *c;
  }
};

// Waits for `events` on the socket until `deadline`; false when the time ran out first.
// libFuzzer's per-input time-out is an interval timer whose signal lands on this thread
// every few seconds; an interrupted wait is no answer, so it goes on for what is left.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    FUZZ_CHECK(r == 0 || errno == EINTR, "poll failed");
  }
}

// Sends the request bytes, closes the sending side and reads the answer to its end.
// Every call that a signal can interrupt is taken up again, so that only a server that
// keeps silent counts as one.
void sendRequest(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The servers close a connection whose request never completes within their
  // header and idle times; far longer than that (from the last byte moved) is a hang.
  const auto patience = std::chrono::seconds(20);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on by itself; its outcome comes when the socket is writable.
    FUZZ_CHECK(errno == EINTR, "no connection to the server");
    FUZZ_CHECK(waitFor(fd, POLLOUT, std::chrono::steady_clock::now() + patience), "the connection never completed");
    int err = 0;
    socklen_t len = sizeof err;
    FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0, "no connection to the server");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early (a refused head)
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    FUZZ_CHECK(waitFor(fd, POLLIN, std::chrono::steady_clock::now() + patience), "the server neither answered nor closed");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The relays' client must reach the loopback servers directly.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Stack stack;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = input.find("\n--answer--\n");
  std::string request(input.substr(0, cut));
  {
    std::lock_guard lock(answerMu);
    answer = cut == std::string_view::npos ? std::string() : std::string(input.substr(cut + 12));
  }
  tavix::fuzz::ReplaceAll(request, "@CRED@", stack.credential);
  sendRequest(data[0] % 2 == 0 ? stack.routerPort : stack.endpointPort, request);
  return 0;
}
