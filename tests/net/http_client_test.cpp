#include "net/http_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "net/transport_error.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/multipart.h"
#include "support/temp_home.h"

namespace tavix::net {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakeServer;
using testsupport::Reply;
using Clock = std::chrono::steady_clock;

HttpRequest Request(std::string method, std::string url) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

// For the servers on raw sockets: reads from `fd` into `pending` until it holds a whole
// request head, and takes that head off it; false when the peer is gone first.
bool TakeRequestHead(int fd, std::string& pending) {
  char buf[4096];
  while (pending.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  pending.erase(0, pending.find("\r\n\r\n") + 4);
  return true;
}

const TransportError* AsTransport(const Error& err) { return As<TransportError>(err); }

TEST(HttpClientTest, JSONBodyRoundTrip) {
  FakeServer server;
  server.OnHandler("POST", "/api/echo", [](const ServerRequest& req) {
    ServerResponse resp;
    resp.status = 201;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = req.body;
    return resp;
  });
  Json sent = {{"title", "naïve <b> & \"quotes\""}, {"n", 42}, {"big", std::string(300000, 'x')}};
  HttpRequest req = Request("POST", server.URL() + "/api/echo");
  req.headers.Set("Content-Type", "application/json");
  req.body = MarshalGo(sent);

  auto resp = HttpClient(5s).Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_FALSE(resp->body_truncated);
  auto got = ParseJSON(resp->body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);
  auto rec = server.WaitForRequest("POST", "/api/echo");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("content-type"), "application/json");
  EXPECT_EQ(rec->Header("Content-Length"), std::to_string(req.body.size()));
}

// What goes out is exactly what the caller set: curl's own defaults (Accept, Expect,
// a form-urlencoded type on POST) must not be added.
TEST(HttpClientTest, SendsOnlyCallerHeadersAndReadsHeadersCaseInsensitively) {
  FakeServer server;
  server.On("POST", "/h",
            Reply::Status(200, "ok").WithHeader("X-Multi", "a").WithHeader("x-multi", "b").WithHeader(
                "content-type", "text/plain"));
  HttpRequest req = Request("POST", server.URL() + "/h?q=a%20b&q=c");
  req.headers.Add("x-workspace-id", "ws-1");
  req.headers.Add("X-Empty", "");
  req.body = std::string(5000, 'z');

  auto resp = HttpClient(5s).Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain");
  EXPECT_THAT(resp->headers.Values("X-MULTI"), ElementsAre("a", "b"));
  EXPECT_EQ(resp->body, "ok");

  auto rec = server.WaitForRequest("POST", "/h");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("X-Workspace-ID"), "ws-1");
  EXPECT_TRUE(rec->headers.Has("X-Empty"));
  EXPECT_EQ(rec->Header("X-Empty"), "");
  EXPECT_FALSE(rec->headers.Has("Accept"));
  EXPECT_FALSE(rec->headers.Has("Expect"));
  EXPECT_FALSE(rec->headers.Has("Content-Type"));
  EXPECT_FALSE(rec->headers.Has("User-Agent"));
  EXPECT_THAT(rec->query, ElementsAre(std::pair<std::string, std::string>("q", "a b"),
                                      std::pair<std::string, std::string>("q", "c")));
}

TEST(HttpClientTest, RefusesHeaderInjectionAndSeveralBodies) {
  HttpClient client;
  HttpRequest bad = Request("GET", "http://127.0.0.1:1/");
  bad.headers.Set("X-Token", "a\r\nHost: evil");
  auto r1 = client.Do(Context::Background(), bad);
  ASSERT_FALSE(r1);
  EXPECT_THAT(r1.error().Message(), HasSubstr("invalid header field value"));

  HttpRequest two = Request("POST", "http://127.0.0.1:1/");
  two.body = "x";
  two.body_file = "/nonexistent";
  EXPECT_FALSE(client.Do(Context::Background(), two));

  auto r3 = client.Do(Context::Background(), Request("GET", "ftp://127.0.0.1/x"));
  ASSERT_FALSE(r3);
  EXPECT_THAT(r3.error().Message(), HasSubstr("unsupported protocol scheme"));
}

TEST(HttpClientTest, BodyLimitFlagsLongerBodies) {
  FakeServer server;
  const std::string body(100, 'b');
  server.On("GET", "/b", Reply::Status(200, body));
  struct Case {
    std::size_t limit;
    bool truncated;
    std::size_t kept;
  };
  for (Case c : {Case{1000, false, 100}, Case{100, false, 100}, Case{99, true, 99}, Case{0, true, 0}}) {
    HttpRequest req = Request("GET", server.URL() + "/b");
    req.body_limit = c.limit;
    auto resp = HttpClient(5s).Do(Context::Background(), req);
    ASSERT_TRUE(resp) << "limit " << c.limit << ": " << resp.error().Message();
    EXPECT_EQ(resp->body_truncated, c.truncated) << "limit " << c.limit;
    EXPECT_EQ(resp->body, body.substr(0, c.kept)) << "limit " << c.limit;
  }
}

TEST(HttpClientTest, MultipartPartsArriveByteExact) {
  FakeServer server;
  server.On("POST", "/api/skills/import", Reply::JSON(200, {{"ok", true}}));
  testsupport::TempHome home;
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += "\r\n--not-a-boundary\r\n\r\n" + binary;
  const std::string onDisk = std::string(70000, 'd') + "\r\n";
  const std::string diskPath = home.Join("report.pdf");
  std::ofstream(diskPath, std::ios::binary) << onDisk;

  MultipartForm form;
  form.AddFile("file", "skill.zip", binary);
  form.AddField("on_conflict", "overwrite");
  form.AddFileFromDisk("doc", diskPath, "", "application/pdf");
  HttpRequest req = Request("POST", server.URL() + "/api/skills/import");
  req.headers.Set("Content-Type", "ignored/by-forms");
  req.form = form;
  auto resp = HttpClient(5s).Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->status, 200);

  auto rec = server.WaitForRequest("POST", "/api/skills/import");
  ASSERT_TRUE(rec);
  EXPECT_THAT(rec->Header("Content-Type"), testing::StartsWith("multipart/form-data; boundary="));
  auto parts = testsupport::ParseMultipartForm(rec->Header("Content-Type"), rec->body);
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 3u);
  const auto& file = (*parts)[0];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.filename, "skill.zip");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.data, binary);
  const auto& field = (*parts)[1];
  EXPECT_EQ(field.name, "on_conflict");
  EXPECT_FALSE(field.has_filename);
  EXPECT_EQ(field.content_type, "");
  EXPECT_EQ(field.data, "overwrite");
  const auto& doc = (*parts)[2];
  EXPECT_EQ(doc.filename, "report.pdf");
  EXPECT_EQ(doc.content_type, "application/pdf");
  EXPECT_EQ(doc.data, onDisk);
}

TEST(HttpClientTest, StreamsFileBodyFromDisk) {
  FakeServer server;
  server.On("PUT", "/upload", Reply::Status(200));
  testsupport::TempHome home;
  std::string data;
  for (int i = 0; i < (3 << 20); ++i) data.push_back(static_cast<char>('a' + i % 23));
  const std::string path = home.Join("big.bin");
  std::ofstream(path, std::ios::binary) << data;

  HttpRequest req = Request("PUT", server.URL() + "/upload");
  req.body_file = path;
  auto resp = HttpClient(10s).Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto rec = server.WaitForRequest("PUT", "/upload");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("Content-Length"), std::to_string(data.size()));
  EXPECT_TRUE(rec->body == data);

  req.body_file = home.Join("missing.bin");
  auto missing = HttpClient(10s).Do(Context::Background(), req);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // A slice of the file, as the parts of a multipart upload are sent.
  req.body_file = path;
  req.body_file_offset = 1 << 20;
  req.body_file_length = 5;
  auto slice = HttpClient(10s).Do(Context::Background(), req);
  ASSERT_TRUE(slice) << slice.error().Message();
  auto recs = server.RequestsTo("PUT", "/upload");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs.back().body, data.substr(1 << 20, 5));
  req.body_file_length = data.size();
  EXPECT_FALSE(HttpClient(10s).Do(Context::Background(), req));
}

// The idle bound ends an exchange that has stopped moving, on either transport, and
// says so; a client without a time-out of its own is still bounded by it.
TEST(HttpClientTest, AnIdleBoundEndsAStalledExchange) {
  FakeServer server;
  server.On("", "/never", Reply::Hang());
  testsupport::TempHome home;
  const std::string path = home.Join("f.bin");
  std::ofstream(path, std::ios::binary) << "abc";
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file body (libcurl)" : "memory body (own transport)");
    HttpRequest req = Request("PUT", server.URL() + "/never");
    if (file) req.body_file = path; else req.body = "abc";
    req.idle_timeout = 300ms;
    std::uint64_t sent = 0;
    req.on_progress = [&](const TransferCounts& c) { sent = c.sent; };
    auto resp = HttpClient().Do(Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(IsStall(resp.error())) << resp.error().Message();
    EXPECT_THAT(resp.error().Message(), testing::HasSubstr("no data for 300ms (transfer stalled)"));
    EXPECT_EQ(sent, 3u);
  }
}

// A server that takes the request and never answers.
class SilentServerTest : public testing::Test {
 protected:
  void SetUp() override { server.On("", "/never", Reply::Hang()); }
  std::string URL() const { return server.URL() + "/never"; }
  FakeServer server;
};

TEST_F(SilentServerTest, ContextCancelAbortsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&, c = ctx] { return HttpClient().Do(c, Request("GET", URL())); });
  ASSERT_TRUE(server.WaitForRequest("GET", "/never"));
  cancel();
  // The server never answers and the client's own time-out is far away: only the
  // cancellation ends the request within this wait.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto resp = fut.get();
  ASSERT_FALSE(resp);
  ASSERT_NE(AsTransport(resp.error()), nullptr);
  EXPECT_EQ(AsTransport(resp.error())->Category(), TransportCategory::kCanceled);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_THAT(resp.error().Message(), HasSubstr("context canceled"));
}

TEST_F(SilentServerTest, AlreadyEndedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = HttpClient().Do(ctx, Request("GET", URL()));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_TRUE(server.Requests().empty());
}

// The client's time-out and a context deadline both end the request at their time,
// as a time-out; only the context's is ErrDeadlineExceeded.
TEST_F(SilentServerTest, TimeoutsEndAtTheirTime) {
  struct Case {
    const char* name;
    Duration clientTimeout;
    Duration ctxTimeout;
    bool deadlineSentinel;
  };
  for (Case c : {Case{"client", 200ms, Duration::zero(), false}, Case{"context", Duration::zero(), 200ms, true},
                 Case{"context first", 60s, 200ms, true}, Case{"client first", 200ms, 60s, false}}) {
    // The clock starts before the deadline is set (the first deadline of a process
    // also starts the timer thread, which takes a while under a sanitizer).
    auto start = Clock::now();
    Context ctx = Context::Background();
    CancelFunc cancel = [] {};
    if (c.ctxTimeout > Duration::zero()) std::tie(ctx, cancel) = WithTimeout(ctx, c.ctxTimeout);
    auto resp = HttpClient(c.clientTimeout).Do(ctx, Request("GET", URL()));
    auto elapsed = Clock::now() - start;
    cancel();
    ASSERT_FALSE(resp) << c.name;
    // The upper bound only has to tell the shorter limit from the minute-long one; a
    // loaded machine can be slow to wake the waiter.
    EXPECT_GE(elapsed, 190ms) << c.name;
    EXPECT_LT(elapsed, 30s) << c.name;
    const TransportError* t = AsTransport(resp.error());
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->Category(), TransportCategory::kTimeout) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(Is(resp.error(), ErrDeadlineExceeded), c.deadlineSentinel) << c.name;
    std::string lower = resp.error().Message();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(lower.find("timeout") != std::string::npos || lower.find("deadline exceeded") != std::string::npos)
        << c.name << ": " << lower;
  }
}

constexpr const char* kResolverHelper = "TAVIX_TEST_SILENT_RESOLVER_HELPER";

// Moves this process into a mount and network namespace of its own whose one name
// server takes queries and never answers. Empty when done, else why it could not be.
std::string SilenceTheResolver(const std::string& dir) {
  auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make mounts private");
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  ::close(s);
  if (!up) return failed("bring up loopback");
  // Bound and never read: queries queue up unanswered, and no "port unreachable"
  // tells the resolver to give up early. It stays open until the process ends.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind the name server");
  const std::pair<const char*, const char*> files[] = {
      {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"},
      {"/etc/nsswitch.conf", "hosts: dns\n"},
  };
  for (const auto& [target, text] : files) {
    std::string path = dir + "/" + std::filesystem::path(target).filename().string();
    std::ofstream(path) << text;
    if (::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return failed(target);
  }
  return "";
}

// Reports "RESOLVE:<case>:<milliseconds>:<category>" per case, or "RESOLVE:skip:<why>".
TEST(SilentResolverHelper, Child) {
  if (!std::getenv(kResolverHelper)) GTEST_SKIP() << "only runs as the helper of ResolutionEndsAtTheTimeOut";
  auto say = [](const std::string& s) {
    std::string line = "RESOLVE:" + s + "\n";
    ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  testsupport::TempHome tmp;
  if (std::string why = SilenceTheResolver(tmp.Path()); !why.empty()) return say("skip:" + why);
  constexpr auto kLimit = 1s;
  struct Case {
    const char* name;
    Duration clientTimeout;
    bool ctxDeadline, cancelled;
  };
  for (Case c : {Case{"client", kLimit, false, false}, Case{"deadline", 0s, true, false},
                 Case{"cancel", 0s, false, true}}) {
    auto [timer, stopTimer] = WithTimeout(Context::Background(), kLimit);
    Context ctx = c.ctxDeadline ? timer : Context::Background();
    auto [cancelled, cancel] = WithCancel(Context::Background());
    ContextRegistration reg;
    if (c.cancelled) {
      ctx = cancelled;
      reg = timer.OnDone(cancel);
    }
    auto start = Clock::now();
    auto resp = HttpClient(c.clientTimeout).Do(ctx, Request("GET", "http://api.tavix-silent.test/x"));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    say(fmt::format("{}:{}:{}", c.name, ms,
                    resp ? "answer" : TransportCategoryName(TransportCategoryOf(resp.error()))));
  }
}

// A name server that never answers must not hold a request past its time-out, its
// context's deadline or its cancellation.
TEST(HttpClientTest, ResolutionEndsAtTheTimeOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace with a silent name server";
  std::vector<std::string> env;
  for (const std::string& e : Environ()) {
    if (ToLower(e.substr(0, e.find('='))).find("proxy") == std::string::npos) env.push_back(e);
  }
  env.push_back(std::string(kResolverHelper) + "=1");
  auto r = RunProcess(Context::Background(), {.program = "/proc/self/exe",
                                              .args = {"--gtest_filter=SilentResolverHelper.Child"},
                                              .env = env,
                                              .timeout = 60s});
  ASSERT_TRUE(r) << r.error().Message();
  std::map<std::string, std::pair<long, std::string>> got;
  for (const std::string& line : Split(r->out, "\n")) {
    if (line.rfind("RESOLVE:skip:", 0) == 0) GTEST_SKIP() << "no silent name server here: " << line.substr(13);
    if (line.rfind("RESOLVE:", 0) != 0) continue;
    auto parts = Split(line.substr(8), ":");
    ASSERT_EQ(parts.size(), 3u) << line;
    got[parts[0]] = {std::stol(parts[1]), parts[2]};
  }
  const std::map<std::string, std::string> want = {{"client", "timeout"}, {"deadline", "timeout"},
                                                   {"cancel", "canceled"}};
  ASSERT_EQ(got.size(), want.size()) << r->out << r->err;
  for (const auto& [name, category] : want) {
    EXPECT_EQ(got[name].second, category) << name;
    EXPECT_GE(got[name].first, 900) << name;
    // Before the silent name server's own 5 s time-out: the limit ended the wait, not
    // the resolver (a loaded machine may take a while to notice the limit).
    EXPECT_LT(got[name].first, 4500) << name << " took " << got[name].first << " ms for a 1 s limit";
  }
}

// The time-out covers the body too, not only the wait for the head.
TEST(HttpClientTest, TimeoutCoversTheBody) {
  FakeServer server;
  server.OnHandler("GET", "/slow-body", [](const ServerRequest& req) {
    ServerResponse resp;
    resp.stream = [&req](ResponseStream& w) {
      w.Write("start");
      w.Flush();
      req.ctx.Wait();
    };
    return resp;
  });
  auto start = Clock::now();
  auto resp = HttpClient(300ms).Do(Context::Background(), Request("GET", server.URL() + "/slow-body"));
  // The body never ends: only the time-out ends the request.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(resp);
  EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kTimeout);
}

TEST(HttpClientTest, RefusedConnectionIsClassified) {
  int port = testsupport::UnusedPort();
  ASSERT_NE(port, 0);

  auto resp = HttpClient(5s).Do(Context::Background(), Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kRefused);
  EXPECT_THAT(resp.error().Message(), HasSubstr("connection refused"));
}

// A label longer than 63 bytes cannot be put into a DNS query, so the resolver fails
// on this machine without sending anything; a plain name under ".invalid" would still
// be asked of the configured name server.
TEST(HttpClientTest, UnresolvableHostIsDNS) {
  std::string host = std::string(64, 'a') + ".invalid";
  auto resp = HttpClient(5s).Do(Context::Background(), Request("GET", "http://" + host + "/x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kDNS) << resp.error().Message();
  EXPECT_THAT(resp.error().Message(), HasSubstr("no such host"));
}

// A TLS client meeting a plain HTTP server fails in the handshake.
TEST(HttpClientTest, HandshakeFailureIsTLS) {
  FakeServer server;
  auto resp = HttpClient(5s).Do(Context::Background(),
                                Request("GET", "https://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kTLS) << resp.error().Message();
}

TEST(HttpClientTest, DroppedConnectionIsOther) {
  FakeServer server;
  server.On("GET", "/drop", Reply::Drop());
  auto resp = HttpClient(5s).Do(Context::Background(), Request("GET", server.URL() + "/drop"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kOther) << resp.error().Message();
}

// Redirects: the method and body rules of each status, and which headers follow.
class RedirectTest : public testing::Test {
 protected:
  void SetUp() override {
    server.On("", "/end", Reply::Status(200, "done"));
  }
  std::string Local(const std::string& path) const { return "http://localhost:" + std::to_string(server.Port()) + path; }
  std::string Loop(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.Port()) + path; }

  HttpRequest Authorized(std::string method, std::string url) const {
    HttpRequest req = Request(std::move(method), std::move(url));
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("X-Workspace-ID", "ws-1");
    return req;
  }

  FakeServer server;
};

TEST_F(RedirectTest, CallerHeadersStayWithTheOrigin) {
  server.On("GET", "/other-host", Reply::Status(302).WithHeader("Location", Loop("/end")));
  server.On("GET", "/same-host", Reply::Status(302).WithHeader("Location", "/end"));

  auto cross = HttpClient(5s).Do(Context::Background(), Authorized("GET", Local("/other-host")));
  ASSERT_TRUE(cross) << cross.error().Message();
  EXPECT_EQ(cross->status, 200);
  EXPECT_EQ(cross->body, "done");
  EXPECT_EQ(cross->url, Loop("/end"));
  auto crossed = server.WaitForRequest("GET", "/end");
  ASSERT_TRUE(crossed);
  EXPECT_FALSE(crossed->headers.Has("Authorization"));
  EXPECT_FALSE(crossed->headers.Has("X-Workspace-ID"));

  auto same = HttpClient(5s).Do(Context::Background(), Authorized("GET", Local("/same-host")));
  ASSERT_TRUE(same) << same.error().Message();
  ASSERT_TRUE(server.WaitForRequests("GET", "/end", 2));
  auto kept = server.RequestsTo("GET", "/end").at(1);
  EXPECT_EQ(kept.Header("Authorization"), "Bearer secret");
  EXPECT_EQ(kept.Header("X-Workspace-ID"), "ws-1");
}

TEST_F(RedirectTest, MethodAndBodyRules) {
  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    bool bodyKept;
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string from = "/from" + std::to_string(i), to = "/to" + std::to_string(i);
    server.On("", from, Reply::Status(c.status, "moved").WithHeader("Location", to));
    server.On("", to, Reply::Status(200));
    HttpRequest req = Request(c.method, server.URL() + from);
    if (c.method != "HEAD") {
      req.body = "{\"a\":1}";
      req.headers.Set("Content-Type", "application/json");
    }
    auto resp = HttpClient(5s).Do(Context::Background(), req);
    ASSERT_TRUE(resp) << c.status << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    auto rec = server.WaitForRequest("", to);
    ASSERT_TRUE(rec) << c.status;
    EXPECT_EQ(rec->method, c.wantMethod) << c.status;
    EXPECT_EQ(rec->body, c.bodyKept ? req.body : "") << c.status;
    EXPECT_EQ(rec->headers.Has("Content-Type"), c.bodyKept) << c.status;
  }
}

TEST_F(RedirectTest, StopsAfterTenRedirects) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server.OnHandler("GET", "/hop/*", [](const ServerRequest& req) {
    int n = std::stoi(req.path.substr(5));
    if (n == 0) return ServerResponse::Text(200, "arrived");
    ServerResponse r;
    r.status = 302;
    r.headers.Set("Location", "/hop/" + std::to_string(n - 1));
    return r;
  });
  auto ten = HttpClient(5s).Do(Context::Background(), Request("GET", server.URL() + "/hop/10"));
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = HttpClient(5s).Do(Context::Background(), Request("GET", server.URL() + "/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error().Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(TransportCategoryOf(eleven.error()), TransportCategory::kTooManyRedirects);
}

// Only http and https are followed: a Location of any other scheme is refused as such.
TEST_F(RedirectTest, ARedirectToAnotherSchemeIsRefusedAsSuch) {
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://h/"}) {
    SCOPED_TRACE(location);
    server.On("GET", "/elsewhere", Reply::Status(302).WithHeader("Location", location));
    auto resp = HttpClient(5s).Do(Context::Background(), Request("GET", server.URL() + "/elsewhere"));
    ASSERT_FALSE(resp);
    EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kRedirectRefused) << resp.error().Message();
    EXPECT_THAT(resp.error().Message(), HasSubstr("unsupported protocol scheme"));
  }
}

// A redirect's body is never read: one that never ends does not hold the request up
// until its time-out; the next hop answers.
TEST_F(RedirectTest, ARedirectsEndlessBodyIsNotRead) {
  server.OnHandler("GET", "/endless", [](const ServerRequest& req) {
    ServerResponse r;
    r.status = 302;
    r.headers.Set("Location", "/end");
    r.stream = [&req](ResponseStream& w) {
      const std::string chunk(16 * 1024, 'x');
      while (!req.ctx.Done() && w.Write(chunk) && w.Flush()) {
      }
    };
    return r;
  });
  auto resp = HttpClient(60s).Do(Context::Background(), Request("GET", server.URL() + "/endless"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "done");
}

// An answer whose header passes the client's limit fails as a header too large, not
// as a server that could not be reached.
TEST(HttpClientTest, AHeaderPastTheLimitIsTooLarge) {
  FakeServer server;
  Reply big = Reply::Status(200, "x");
  for (int i = 0; i < 8; ++i) big.WithHeader("X-Filler-" + std::to_string(i), std::string(40 * 1024, 'h'));
  server.On("GET", "/big", big);
  auto resp = HttpClient(10s).Do(Context::Background(), Request("GET", server.URL() + "/big"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(TransportCategoryOf(resp.error()), TransportCategory::kHeaderTooLarge) << resp.error().Message();
}

TEST_F(RedirectTest, RedirectWithoutLocationIsTheAnswer) {
  server.On("GET", "/nowhere", Reply::Status(302, "no location"));
  auto resp = HttpClient(5s).Do(Context::Background(), Request("GET", server.URL() + "/nowhere"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "no location");
}

TEST_F(RedirectTest, AClientWithoutRedirectsReturnsTheRedirectAnswer) {
  server.On("POST", "/moved", Reply::Status(307, "moved").WithHeader("Location", Loop("/end")));
  HttpClient client = HttpClient(5s).WithoutRedirects().WithTimeout(4s);
  HttpRequest req = Authorized("POST", Local("/moved"));
  req.body = "ticket";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 307);
  EXPECT_TRUE(server.RequestsTo("POST", "/end").empty());
  EXPECT_TRUE(server.RequestsTo("", "/end").empty());
}

// The sink sees the first chunk while the server still holds back the second.
TEST(HttpClientTest, SinkReadsStreamIncrementally) {
  FakeServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool sawFirst = false;
  std::atomic<bool> secondAfterFirst{false};
  server.OnHandler("GET", "/stream", [&](const ServerRequest&) {
    ServerResponse resp;
    resp.headers.Set("Content-Type", "text/event-stream");
    resp.stream = [&](ResponseStream& w) {
      w.Write("one\n");
      w.Flush();
      std::unique_lock lock(mu);
      secondAfterFirst = cv.wait_for(lock, 5s, [&] { return sawFirst; });
      lock.unlock();
      w.Write("two\n");
    };
    return resp;
  });
  std::string got;
  HttpRequest req = Request("GET", server.URL() + "/stream");
  req.body_sink = [&](std::string_view chunk) {
    got.append(chunk);
    if (got.find("one\n") != std::string::npos) {
      std::lock_guard lock(mu);
      sawFirst = true;
      cv.notify_all();
    }
    return Error();
  };
  auto resp = HttpClient(10s).Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got, "one\ntwo\n");
  EXPECT_TRUE(resp->body.empty());
  EXPECT_TRUE(secondAfterFirst);
}

// Every body byte that has arrived reaches the sink before the client waits for more:
// a chunked answer cut anywhere (in a chunk's size line or its extension, in its data,
// between chunks, in the last chunk or the trailer) gives the sink all the data before
// the cut before the rest is sent, and the whole body exactly. So does a sink that
// holds its pieces uncopied until the flush: the client flushes before it waits, and
// the pieces it handed over stay valid until then.
TEST(HttpClientTest, ABodyCutAnywhereIsDeliveredUpToTheCut) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::vector<std::string> chunks = {"hello ", std::string(300, 'x'), "a", "world"};
  std::vector<std::string> sizeLines;
  std::string wire = head, body;
  for (const std::string& c : chunks) {
    sizeLines.push_back(fmt::format("{:x}{}\r\n", c.size(), c.size() == 1 ? ";name=value" : ""));
    wire += sizeLines.back() + c + "\r\n";
    body += c;
  }
  wire += "0\r\nX-Trailer: t\r\n\r\n";
  // The body bytes among the first k bytes of the wire.
  auto deliverable = [&](std::size_t k) {
    std::size_t pos = head.size(), total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::string& c = chunks[i];
      pos += sizeLines[i].size();
      if (k < pos) return total;
      if (k < pos + c.size()) return total + (k - pos);
      total += c.size();
      pos += c.size() + 2;
    }
    return total;
  };
  int port = 0;
  const int listener = testsupport::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  for (const bool holding : {false, true}) {
    for (std::size_t cut = head.size(); cut < wire.size(); ++cut) {
      SCOPED_TRACE(fmt::format("cut at {}{}", cut, holding ? ", pieces held until the flush" : ""));
      std::mutex mu;
      std::condition_variable cv;
      std::string got;  // guarded by mu
      bool heldBack = true;
      std::thread server([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        TakeRequestHead(c, request);
        (void)!::send(c, wire.data(), cut, MSG_NOSIGNAL);
        {
          std::unique_lock lock(mu);
          heldBack = cv.wait_for(lock, 5s, [&] { return got.size() >= deliverable(cut); });
        }
        (void)!::send(c, wire.data() + cut, wire.size() - cut, MSG_NOSIGNAL);
        ::close(c);
      });
      std::vector<std::string_view> held;
      auto pass = [&](std::string_view piece) {
        std::lock_guard lock(mu);
        got.append(piece);
        cv.notify_all();
      };
      HttpRequest req = Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/cut");
      req.body_sink = [&](std::string_view piece) {
        if (holding) {
          held.push_back(piece);
        } else {
          pass(piece);
        }
        return Error();
      };
      if (holding) {
        req.body_flush = [&] {
          for (std::string_view piece : held) pass(piece);
          held.clear();
          return Error();
        };
      }
      auto resp = HttpClient(10s).Do(Context::Background(), req);
      server.join();
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_TRUE(heldBack) << "the bytes before the cut waited for the rest";
      EXPECT_TRUE(held.empty());
      EXPECT_EQ(got, body);
    }
  }
  ::close(listener);
}

// A chunked answer is taken exactly to the end of its trailer, with nothing of the next
// answer: the connection is kept and carries the next request, and the answer after a
// body of known length too.
TEST(HttpClientTest, AChunkedAnswerWithATrailerLeavesTheConnectionReusable) {
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\none\r\n0\r\nX-Sum: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nthree\r\n0\r\n\r\n"};
  int port = 0;
  const int listener = testsupport::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  std::atomic<int> accepted{0};
  std::thread server([&] {
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      if (++accepted > 1) {
        ::close(c);
        return;
      }
      std::string pending;
      for (const std::string& answer : answers) {
        if (!TakeRequestHead(c, pending)) break;
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
      return;
    }
  });
  HttpClient client(10s);
  for (const char* want : {"one", "two", "three"}) {
    SCOPED_TRACE(want);
    std::string got;
    HttpRequest req = Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/again");
    req.body_sink = [&](std::string_view piece) {
      got.append(piece);
      return Error();
    };
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(got, want);
  }
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  EXPECT_EQ(accepted.load(), 1);
}

// A body that runs to the connection's end is complete when the server closes; one whose
// length or chunks promised more is an error, with what came before it delivered.
TEST(HttpClientTest, AClosedConnectionEndsOnlyABodyWithoutLength) {
  struct Case {
    const char* name;
    std::string wire;
    bool complete;
    std::string delivered;
  };
  const std::vector<Case> cases = {
      {"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", true, "all of it"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfour", false, "four"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n8\r\nefg", false,
       "abcdefg"},
      {"before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false, "ab"},
  };
  int port = 0;
  const int listener = testsupport::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread server([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      TakeRequestHead(fd, request);
      (void)!::send(fd, c.wire.data(), c.wire.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    std::string got;
    HttpRequest req = Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/end");
    req.body_sink = [&](std::string_view piece) {
      got.append(piece);
      return Error();
    };
    auto resp = HttpClient(10s).Do(Context::Background(), req);
    server.join();
    EXPECT_EQ(static_cast<bool>(resp), c.complete) << (resp ? "" : resp.error().Message());
    EXPECT_EQ(got, c.delivered);
  }
  ::close(listener);
}

// Chunks that arrived together while the sink was busy reach it as one piece, or, for a
// sink that is told when a read is over, before one flush: a relay then passes a burst
// on in one write. That sink holds its pieces uncopied until the flush, so they must
// stay valid until then.
TEST(HttpClientTest, ChunksThatArrivedTogetherPassTogether) {
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "with a flush" : "without a flush");
    FakeServer server;
    std::mutex mu;
    std::condition_variable cv;
    bool allWritten = false;  // guarded by mu
    std::string want;
    for (int i = 0; i < 100; ++i) want += fmt::format("event {:03d} with a few bytes of text\n", i);
    server.OnHandler("GET", "/burst", [&](const ServerRequest&) {
      ServerResponse resp;
      resp.stream = [&](ResponseStream& w) {
        for (std::size_t i = 0; i < want.size(); i += 34) {
          w.Write(std::string_view(want).substr(i, 34));
          w.Flush();
        }
        std::lock_guard lock(mu);
        allWritten = true;
        cv.notify_all();
      };
      return resp;
    });
    auto busyUntilAllWritten = [&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return allWritten; });
    };
    std::vector<std::string_view> held;
    std::string got;
    int passes = 0;  // pieces without a flush, flushes with one
    HttpRequest req = Request("GET", server.URL() + "/burst");
    req.body_sink = [&](std::string_view piece) {
      if (flushed) {
        held.push_back(piece);
      } else {
        got.append(piece);
        if (++passes == 1) busyUntilAllWritten();
      }
      return Error();
    };
    if (flushed) {
      req.body_flush = [&] {
        for (std::string_view piece : held) got += piece;
        held.clear();
        if (++passes == 1) busyUntilAllWritten();
        return Error();
      };
    }
    auto resp = HttpClient(10s).Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(got, want);
    EXPECT_LE(passes, 3) << "the " << want.size() / 34 << " chunks after the first came one by one";
  }
}

// The head sink sees the final answer's status and headers before any of its body,
// once, also for a redirect answer that is not followed (whose body is never read),
// and not for one that is followed.
TEST_F(RedirectTest, HeadSinkSeesTheFinalAnswerBeforeItsBody) {
  server.On("GET", "/moved", Reply::Status(302, "unread").WithHeader("Location", Loop("/end")));
  server.On("GET", "/typed", Reply::Status(201, "body").WithHeader("X-Kind", "k"));
  struct Case {
    std::string path;
    bool follow;
    std::string want;  // what the sinks saw, in order
  };
  const std::vector<Case> cases = {
      {"/typed", true, "head 201 k|body body|"},
      {"/moved", true, "head 200 |body done|"},
      {"/moved", false, "head 302 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " followed" : " not followed"));
    std::string seen;
    HttpRequest req = Request("GET", server.URL() + c.path);
    req.head_sink = [&](int status, const HttpHeaders& headers) {
      seen += "head " + std::to_string(status) + " " + headers.Get("X-Kind") + "|";
      return Error();
    };
    req.body_sink = [&](std::string_view chunk) {
      seen += "body " + std::string(chunk) + "|";
      return Error();
    };
    HttpClient client(5s);
    auto resp = (c.follow ? client : client.WithoutRedirects()).Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(seen, c.want);
  }
}

// Both transports: the direct one, and libcurl's (which carries form uploads).
TEST(HttpClientTest, HeadSinkErrorAbortsBeforeTheBody) {
  FakeServer server;
  server.On("", "/data", Reply::Status(503, std::string(100000, 'x')));
  server.On("", "/ok", Reply::Status(200, "fine").WithHeader("X-Kind", "k"));
  const Error stop = NewError("not this one");
  for (bool viaForm : {false, true}) {
    SCOPED_TRACE(viaForm ? "libcurl" : "direct");
    auto request = [&](const std::string& path) {
      HttpRequest req = Request(viaForm ? "POST" : "GET", server.URL() + path);
      if (viaForm) req.form = MultipartForm().AddField("a", "b");
      return req;
    };
    bool bodySeen = false;
    HttpRequest req = request("/data");
    req.head_sink = [&](int status, const HttpHeaders&) { return status >= 500 ? stop : Error(); };
    req.body_sink = [&](std::string_view) {
      bodySeen = true;
      return Error();
    };
    auto resp = HttpClient(5s).Do(Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), stop));
    EXPECT_FALSE(bodySeen);

    std::string seen;
    HttpRequest ok = request("/ok");
    ok.head_sink = [&](int status, const HttpHeaders& h) {
      seen += std::to_string(status) + h.Get("X-Kind") + "|";
      return Error();
    };
    auto fine = HttpClient(5s).Do(Context::Background(), ok);
    ASSERT_TRUE(fine) << fine.error().Message();
    EXPECT_EQ(seen, "200k|");
    EXPECT_EQ(fine->body, "fine");
  }
}

TEST(HttpClientTest, SinkErrorAbortsTheExchange) {
  FakeServer server;
  server.On("GET", "/data", Reply::Status(200, std::string(100000, 'x')));
  const Error stop = NewError("enough");
  HttpRequest req = Request("GET", server.URL() + "/data");
  req.body_sink = [&](std::string_view) { return stop; };
  auto resp = HttpClient(5s).Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), stop));
}

}  // namespace
}  // namespace tavix::net
