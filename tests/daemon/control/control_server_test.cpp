#include "daemon/control/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "cli/config_file.h"
#include "daemon/peer_user.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::TempHome;

struct Reply {
  int status = 0;
  net::HttpHeaders headers;
  std::string body;
};

// One running control server on a free loopback port, its state read by /health
// from fields the test changes.
class ControlServerTest : public ::testing::Test {
 protected:
  ControlServerOptions Options() {
    ControlServerOptions o;
    o.daemonID = "d-1";
    o.deviceName = "desk";
    o.serverURL = "http://127.0.0.1:1";
    o.cliVersion = "1.2.3";
    o.env = home.env;
    o.secret = "s3cret";
    o.health = [this] {
      std::lock_guard lk(mu);
      return state;
    };
    o.shutdown = [this] { cancel(); };
    return o;
  }

  void StartServing() {
    auto s = ControlServer::Listen(Options());
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    serving = std::thread([this] { server->Serve(root, std::chrono::steady_clock::now()); });
  }

  void TearDown() override {
    cancel();
    if (serving.joinable()) serving.join();
  }

  Reply Send(std::string method, std::string path, std::string host = "", net::HttpHeaders headers = {}) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    headers.Set("Host", host.empty() ? "127.0.0.1:" + std::to_string(server->Port()) : host);
    req.headers = std::move(headers);
    auto r = net::HttpClient(std::chrono::seconds(10)).Do(Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    return {r->status, r->headers, r->body};
  }

  TempHome home;
  std::mutex mu;
  HealthState state;
  std::pair<Context, CancelFunc> rootPair = WithCancel(Context::Background());
  Context& root = rootPair.first;
  CancelFunc& cancel = rootPair.second;
  std::unique_ptr<ControlServer> server;
  std::thread serving;
};

TEST_F(ControlServerTest, HealthReportsStateInOrderForEveryMethod) {
  StartServing();
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    Reply r = Send(method, "/health");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    auto j = ParseJSON(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["status"], "starting");
    EXPECT_EQ((*j)["uptime"], "0s");
    EXPECT_EQ((*j)["agents"], Json::array());
    EXPECT_TRUE((*j)["workspaces"].is_null());
    EXPECT_FALSE(j->contains("skipped_agents"));
  }
  std::string first = Send("GET", "/health").body;
  EXPECT_EQ(first.substr(0, first.find(",\"uptime\"")).find("{\"status\":\"starting\",\"pid\":"), 0u) << first;
  EXPECT_NE(first.find("\"daemon_id\":\"d-1\",\"device_name\":\"desk\",\"server_url\":\"http://127.0.0.1:1\","
                       "\"cli_version\":\"1.2.3\",\"active_task_count\":0,\"agents\":[],\"workspaces\":null}\n"),
            std::string::npos)
      << first;

  {
    std::lock_guard lk(mu);
    state.ready = true;
    state.activeTasks = 2;
    state.agents = {"claude"};
    state.skippedAgents = {{"codex", "not found"}};
    state.workspaces = std::vector<HealthWorkspace>{{"w1", std::vector<std::string>{"r1"}}, {"w2", std::nullopt}};
  }
  auto j = ParseJSON(Send("GET", "/health").body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["status"], "running");
  EXPECT_EQ((*j)["active_task_count"], 2);
  EXPECT_EQ((*j)["skipped_agents"]["codex"], "not found");
  EXPECT_EQ((*j)["workspaces"][0]["runtimes"][0], "r1");
  EXPECT_TRUE((*j)["workspaces"][1]["runtimes"].is_null());
}

TEST_F(ControlServerTest, RefusesForeignHostOnEveryRoute) {
  StartServing();
  const std::string port = std::to_string(server->Port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"localho\u017Ft:" + port, 403},
      {"evil.example:" + port, 403},
      {"localhost", 403},
      {"127.0.0.1:1" + port, 403},
  };
  for (const Case& c : cases) EXPECT_EQ(Send("GET", "/health", c.host).status, c.status) << c.host;
  net::HttpHeaders auth;
  auth.Set("Authorization", "Bearer s3cret");
  EXPECT_EQ(Send("POST", "/shutdown", "evil.example:" + port, auth).status, 403);
  EXPECT_FALSE(root.Done());
}

TEST_F(ControlServerTest, ShutdownNeedsPostAndTheSecret) {
  StartServing();
  struct Case {
    const char* method;
    const char* authorization;
    int status;
  } refused[] = {
      {"GET", "Bearer s3cret", 405},
      {"POST", "", 401},
      {"POST", "Bearer wrong!", 401},
      {"POST", "Bearer s3cre", 401},
      {"POST", "s3cret", 401},
  };
  for (const Case& c : refused) {
    net::HttpHeaders h;
    if (*c.authorization) h.Set("Authorization", c.authorization);
    Reply r = Send(c.method, "/shutdown", "", h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.authorization;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(root.Done());
  }
  EXPECT_EQ(Send("GET", "/health/more").status, 404);

  net::HttpHeaders h;
  h.Set("Authorization", "Bearer s3cret");
  Reply r = Send("POST", "/shutdown", "", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  EXPECT_TRUE(root.WaitFor(std::chrono::seconds(5)));  // once the answer is written
  serving.join();  // Serve returns once the root context has ended
  net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/health";
  EXPECT_FALSE(net::HttpClient(std::chrono::seconds(5)).Do(Context::Background(), req));
}

TEST_F(ControlServerTest, SecondListenerOnTheSamePortFails) {
  StartServing();
  ControlServerOptions o = Options();
  o.port = server->Port();
  auto second = ControlServer::Listen(o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message().rfind("another daemon is already running on 127.0.0.1:" +
                                               std::to_string(server->Port()) + ": ",
                                           0),
            0u)
      << second.error().Message();
  EXPECT_NE(second.error().Message().find("address already in use"), std::string::npos);
  EXPECT_EQ(Send("GET", "/health").status, 200);
}

TEST_F(ControlServerTest, RequestBeforeServingWaitsForIt) {
  auto s = ControlServer::Listen(Options());
  ASSERT_TRUE(s);
  server = std::move(*s);
  std::atomic<int> status{0};
  std::thread client([&] { status = Send("GET", "/health").status; });
  // The answer cannot come before serving starts, whatever the timing.
  EXPECT_EQ(status.load(), 0);
  serving = std::thread([this] { server->Serve(root, std::chrono::steady_clock::now()); });
  client.join();
  EXPECT_EQ(status.load(), 200);
}

TEST_F(ControlServerTest, CorsOnMountedRoutesForAllowedOriginsOnly) {
  home.env.Set("CORS_ALLOWED_ORIGINS", "  https://a.example/, http://b.example:8080/path ");
  home.env.Set("TAVIX_DAEMON_DEV_ORIGINS", "true");
  auto s = ControlServer::Listen(Options());
  ASSERT_TRUE(s);
  server = std::move(*s);
  server->Mount("", "/preview/list", false, CorsTreatment::LocalDaemon, false,
                [](const net::ServerRequest&) { return net::ServerResponse::Text(200, "ok\n"); });
  server->Mount("", "/traces/tasks/", true, CorsTreatment::Trace, false,
                [](const net::ServerRequest&) { return net::ServerResponse::Text(200, "ok\n"); });
  serving = std::thread([this] { server->Serve(root, std::chrono::steady_clock::now()); });

  struct Case {
    std::string path, origin, privateNet;
    std::string allowOrigin, methods, allowPrivate;
  } cases[] = {
      {"/preview/list", " https://a.example/ ", "", "https://a.example/", "GET, POST, OPTIONS", ""},
      {"/preview/list", "http://b.example:8080", "true", "http://b.example:8080", "GET, POST, OPTIONS", "true"},
      {"/traces/tasks/t1", "http://localhost:5173/x", "TRUE", "http://localhost:5173/x", "GET, OPTIONS", ""},
      {"/traces/tasks/t1", "a.example", "true", "", "", ""},
      {"/preview/list", "https://c.example", "true", "", "", ""},
      {"/health", "https://a.example", "", "", "", ""},
  };
  for (const Case& c : cases) {
    net::HttpHeaders h;
    h.Set("Origin", c.origin);
    if (!c.privateNet.empty()) h.Set("Access-Control-Request-Private-Network", c.privateNet);
    Reply r = Send("GET", c.path, "", h);
    EXPECT_EQ(r.status, 200) << c.path << " " << c.origin;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.allowOrigin) << c.origin;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), c.methods) << c.origin;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Private-Network"), c.allowPrivate) << c.origin;
  }
}

TEST(ControlOriginsTest, ListIsOrderedWithoutRepeatsAndIncludesAppURL) {
  TempHome home;
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  ControlServerOptions o;
  o.env = home.env;
  o.env.Set("CORS_ALLOWED_ORIGINS", "https://x.example,http://localhost:3000");
  o.env.Set("FRONTEND_ORIGIN", "  ");
  o.env.Set("TAVIX_APP_URL", "https://x.example/app/");
  cli::CLIConfig cfg;
  cfg.AppURL = "http://app.local:9000/";
  ASSERT_FALSE(cli::SaveCLIConfigForInstance(o.env, "", "", cfg));
  // Only what is configured: no built-in origin, no development server.
  EXPECT_EQ(TraceAllowedOrigins(o),
            (std::vector<std::string>{"https://x.example", "http://localhost:3000", "http://app.local:9000"}));
  EXPECT_TRUE(IsAllowedTraceOrigin(o, "http://app.local:9000/page"));
  EXPECT_FALSE(IsAllowedTraceOrigin(o, "http://localhost:5173"));
  // The development servers' origins only behind their setting, after the configured ones.
  o.env.Set("TAVIX_DAEMON_DEV_ORIGINS", "1");
  EXPECT_EQ(TraceAllowedOrigins(o),
            (std::vector<std::string>{"https://x.example", "http://localhost:3000", "http://app.local:9000",
                                      "http://localhost:5173", "http://localhost:5174"}));
  o.env.Set("TAVIX_DAEMON_DEV_ORIGINS", "0");
  EXPECT_FALSE(IsAllowedTraceOrigin(o, "http://localhost:5173"));

  struct Case {
    const char* raw;
    const char* normal;
  } cases[] = {
      {"https://A.example//", "https://A.example"}, {"HTTP://h:1/p?q#f", "http://h:1"},
      {"no-scheme.example", ""},                    {"  ", ""},
      {"://host", ""},                              {"https://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeOrigin(c.raw), c.normal) << c.raw;
  EXPECT_TRUE(SplitOrigins("").empty());
  EXPECT_FALSE(IsAllowedTraceOrigin(o, ""));
}

TEST(ControlUptimeTest, WholeSecondsWithLowerUnits) {
  struct Case {
    std::int64_t s;
    const char* text;
  } cases[] = {{0, "0s"}, {59, "59s"}, {240, "4m0s"}, {3723, "1h2m3s"}, {3600, "1h0m0s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatUptime(std::chrono::seconds(c.s)), c.text);
}

TEST(ControlSecretTest, FreshPrivateFileAtEveryStart) {
  TempHome home;
  std::string dir = home.Join("state");
  auto a = CreateControlSecret(dir);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(ReadControlSecret(dir), *a);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/control.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = CreateControlSecret(dir);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ReadControlSecret(dir), *b);
  EXPECT_EQ(ReadControlSecret(home.Join("none")), "");
}

// The owner of the other end of a loopback connection, from the socket table: the
// entry whose ends are the peer's and ours in that order, not the mirror entry of our
// own socket nor a connection of another port.
TEST(PeerUserTest, TheOwnerOfThePeersEndIsRead) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
      "   3: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4 1\n";
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(socketTableOwner(table, lo, 0xD431, lo, 0x1F90), std::optional<uid_t>(65534));
  EXPECT_EQ(socketTableOwner(table, lo, 0xD432, lo, 0x1F90), std::optional<uid_t>(1000));
  EXPECT_EQ(socketTableOwner(table, lo, 0xD433, lo, 0x1F90), std::nullopt);

  // A real connection of this process: its peer is our own user.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = lo;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  if (::access("/proc/net/tcp", R_OK) == 0) {
    EXPECT_EQ(loopbackPeerUID(served), std::optional<uid_t>(::geteuid()));
  }
  EXPECT_EQ(localPeerClass(served), ownPeerClass());
  ::close(served);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace tavix::daemon
