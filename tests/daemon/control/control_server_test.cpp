/*
 * Runs a real control server on loopback and checks what it answers, whom it refuses and when it
 * stops. The fixture listens, mounts extra routes if a test has them, then serves on a second
 * thread until the root context ends; the shutdown route cancels that same context, so a test sees
 * a stop either there or as a refused connection. Fields the server reads through its health
 * callback are shared with the test thread under one mutex. Requests go through the HTTP client
 * where headers are enough, and through raw sockets where the sender's user, its source address or
 * an unfinished body matters. The tests without the fixture cover the parts beneath: origin lists,
 * uptime text, the secret file and finding the user behind a peer socket.
 */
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
#include "base/peer_user.h"
#include "cli/config_file.h"
#include "net/http_client.h"
#include "support/other_user.h"
#include "support/raw_conn.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::AsSocketOwner;
using testsupport::kNobodyUID;
using testsupport::RawConn;
using testsupport::TempHome;

// Why the tests of another user coming from this machine's LAN address cannot run
// here; empty when they can. `lan` is set to that address.
std::string otherUserFromLANSkipReason(std::string& lan) {
  // The check for acting as another user comes first; when it gives a reason, `lan` is left as the
  // caller passed it, so callers use `lan` only after an empty answer.
  if (std::string why = testsupport::OtherUserSkipReason(); !why.empty()) return why;
  lan = testsupport::LocalNonLoopbackIPv4();
  return lan.empty() ? "this machine has no address outside 127.0.0.0/8" : "";
}

// What a test needs of an answer. A status of 0 means that no answer came, since Send returns an
// empty Reply when the request itself fails.
struct Reply {
  int status = 0;
  net::HttpHeaders headers;
  std::string body;
};

// One running control server on a free loopback port, its state read by /health
// from fields the test changes.
class ControlServerTest : public ::testing::Test {
 protected:
  // The port is left at its default here; requests go to whatever server->Port() reports after
  // listening. The environment is copied at the call, so a test changes home.env before calling
  // this, not after.
  ControlServerOptions Options() {
    ControlServerOptions o;
    o.daemonID = "d-1";
    o.deviceName = "desk";
    o.serverURL = "http://127.0.0.1:1";
    o.cliVersion = "1.2.3";
    o.env = home.env;
    o.secret = "s3cret";
    // Called from the server's side while the test thread may be writing `state`, so the copy is
    // made under the lock and the caller then works on its own snapshot.
    o.health = [this] {
      std::lock_guard lk(mu);
      return state;
    };
    // Shutdown does no more than end the root context; Serve, which was given that context,
    // returns because of it.
    o.shutdown = [this] { cancel(); };
    return o;
  }

  // With the routes `mount` adds before serving.
  void StartServing(const std::function<void(ControlServer&)>& mount = nullptr) {
    // Listening is done on the test thread, so the port is known and connections are taken in
    // before the serving thread runs. A failed ASSERT leaves this helper only, not the test that
    // called it.
    auto s = ControlServer::Listen(Options());
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    // Routes are added before the thread starts, so the route table does not change under a
    // running Serve.
    if (mount) mount(*server);
    serving = std::thread([this] { server->Serve(root, std::chrono::steady_clock::now()); });
  }

  // The cancel must come before the join, as Serve runs until the root context ends. The joinable
  // check covers tests that joined the thread themselves and tests skipped before serving began.
  // Without the join, destroying a running std::thread would end the whole test program.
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
  // These two refer into rootPair, so rootPair has to stay declared above them to be built first.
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
    // The state is still as constructed: not ready reads "starting". No agents is an empty array,
    // but workspaces never set is null, and skipped_agents is left out altogether while there are
    // none.
    EXPECT_EQ((*j)["status"], "starting");
    EXPECT_EQ((*j)["uptime"], "0s");
    EXPECT_EQ((*j)["agents"], Json::array());
    EXPECT_TRUE((*j)["workspaces"].is_null());
    EXPECT_FALSE(j->contains("skipped_agents"));
  }
  // The order of keys is checked on the raw text, since a parsed object would not show it. The pid
  // and uptime values vary, so the text is matched in two pieces: the start up to the pid's value,
  // then everything from daemon_id to the closing newline.
  std::string first = Send("GET", "/health").body;
  EXPECT_EQ(first.substr(0, first.find(",\"uptime\"")).find("{\"status\":\"starting\",\"pid\":"), 0u) << first;
  EXPECT_NE(first.find("\"daemon_id\":\"d-1\",\"device_name\":\"desk\",\"server_url\":\"http://127.0.0.1:1\","
                       "\"cli_version\":\"1.2.3\",\"active_task_count\":0,\"agents\":[],\"workspaces\":null}\n"),
            std::string::npos)
      << first;

  {
    // The server is running by now and its health callback reads these fields, hence the lock. The
    // second workspace has no runtimes value at all, which must come out as null and not as an
    // empty list.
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
  // A host passes only with a known name and the exact port; ASCII case is ignored. U+017F is a
  // letter that Unicode case folding turns into "s", so it must not count as "localhost". The last
  // row puts a 1 before the port: for port 40000 it reads 140000, which a comparison of endings
  // would let through.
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
  // The right secret does not make up for a foreign Host: the request is refused and the root
  // context stays alive.
  net::HttpHeaders auth;
  auth.Set("Authorization", "Bearer s3cret");
  EXPECT_EQ(Send("POST", "/shutdown", "evil.example:" + port, auth).status, 403);
  EXPECT_FALSE(root.Done());
}

TEST_F(ControlServerTest, ShutdownNeedsPostAndTheSecret) {
  StartServing();
  // GET is turned down even with the right secret. The other rows send no header, a wrong value,
  // the secret one character short, and the secret without its "Bearer " scheme.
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
    // An empty entry means the header is not sent at all, which is different from sending it
    // blank.
    if (*c.authorization) h.Set("Authorization", c.authorization);
    Reply r = Send(c.method, "/shutdown", "", h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.authorization;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(root.Done());
  }
  // /health is matched as a whole path, not as a prefix.
  EXPECT_EQ(Send("GET", "/health/more").status, 404);

  net::HttpHeaders h;
  h.Set("Authorization", "Bearer s3cret");
  Reply r = Send("POST", "/shutdown", "", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  EXPECT_TRUE(root.WaitFor(std::chrono::seconds(5)));  // once the answer is written
  // After this join the thread is no longer joinable, so TearDown passes over it.
  serving.join();  // Serve returns once the root context has ended
  net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/health";
  // The server object still exists here, so this shows that Serve's end also ended the answering.
  // Any HTTP status, even a refusal, would make the result true; only a failed exchange makes it
  // false.
  EXPECT_FALSE(net::HttpClient(std::chrono::seconds(5)).Do(Context::Background(), req));
}

TEST_F(ControlServerTest, SecondListenerOnTheSamePortFails) {
  StartServing();
  ControlServerOptions o = Options();
  o.port = server->Port();
  auto second = ControlServer::Listen(o);
  ASSERT_FALSE(second);
  // rfind with position 0 gives 0 only when the message starts with this text; the system's own
  // reason follows after the colon.
  EXPECT_EQ(second.error().Message().rfind("another daemon is already running on 127.0.0.1:" +
                                               std::to_string(server->Port()) + ": ",
                                           0),
            0u)
      << second.error().Message();
  EXPECT_NE(second.error().Message().find("address already in use"), std::string::npos);
  // The failed attempt must leave the first server answering.
  EXPECT_EQ(Send("GET", "/health").status, 200);
}

TEST_F(ControlServerTest, RequestBeforeServingWaitsForIt) {
  auto s = ControlServer::Listen(Options());
  ASSERT_TRUE(s);
  server = std::move(*s);
  // Written by the client thread and read by this one, so it is atomic; 0 stands for no answer
  // yet.
  std::atomic<int> status{0};
  std::thread client([&] { status = Send("GET", "/health").status; });
  // The answer cannot come before serving starts, whatever the timing.
  EXPECT_EQ(status.load(), 0);
  // The client may already be connected: the socket has been listening since Listen, so the system
  // holds the connection until Serve takes it up.
  serving = std::thread([this] { server->Serve(root, std::chrono::steady_clock::now()); });
  client.join();
  EXPECT_EQ(status.load(), 200);
}

TEST_F(ControlServerTest, CorsOnMountedRoutesForAllowedOriginsOnly) {
  // Both settings must be in home.env before Options() copies it. The list has stray blanks, a
  // trailing slash and a path, all of which must fall away before origins are compared.
  home.env.Set("CORS_ALLOWED_ORIGINS", "  https://a.example/, http://b.example:8080/path ");
  home.env.Set("TAVIX_DAEMON_DEV_ORIGINS", "true");
  auto s = ControlServer::Listen(Options());
  ASSERT_TRUE(s);
  server = std::move(*s);
  server->Mount("", "/preview/list", false, CorsTreatment::LocalDaemon, false,
                [](const net::ServerRequest&) { return net::ServerResponse::Text(200, "ok\n"); });
  // The true after the path makes this a prefix route, so /traces/tasks/t1 reaches it; the
  // /preview/list route above matches that path alone.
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
    // An origin that is not allowed still gets 200; it only goes without the headers that let a
    // browser hand the answer to the page.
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
  // The asked origin is normalised too, so its path does not matter.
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
  // Units above the first that counts are left out, those below it are kept even at zero. 3723 s
  // is 3600 + 2 * 60 + 3, so 1h2m3s, while 3600 s is 1h0m0s and not 1h.
  struct Case {
    std::int64_t s;
    const char* text;
  } cases[] = {{0, "0s"}, {59, "59s"}, {240, "4m0s"}, {3723, "1h2m3s"}, {3600, "1h0m0s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatUptime(std::chrono::seconds(c.s)), c.text);
}

TEST(ControlSecretTest, FreshPrivateFileAtEveryStart) {
  TempHome home;
  // The test does not make this directory itself before asking for a secret in it.
  std::string dir = home.Join("state");
  auto a = CreateControlSecret(dir);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(ReadControlSecret(dir), *a);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/control.secret").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = CreateControlSecret(dir);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  // The second start replaces the file's content, so a secret read before a restart no longer
  // matches.
  EXPECT_EQ(ReadControlSecret(dir), *b);
  // A missing file reads as an empty string, not as an error.
  EXPECT_EQ(ReadControlSecret(home.Join("none")), "");
}

// Another user of the machine is refused the owner's routes and held to its share of
// the connections whether its socket comes from 127.0.0.1 or from the machine's LAN
// address (a source the loopback range does not hold); the owner's own socket bound
// to the LAN address is still the owner's.
TEST_F(ControlServerTest, AnotherUserIsKnownWhateverItsSourceAddress) {
  std::string lan;
  // Skipping before the server starts leaves no thread for TearDown to join.
  if (std::string why = otherUserFromLANSkipReason(lan); !why.empty()) GTEST_SKIP() << why;
  StartServing([](ControlServer& s) {
    s.Mount(
        "", "/preview/list", false, CorsTreatment::LocalDaemon, true,
        [](const net::ServerRequest&) { return net::ServerResponse::Text(200, "the owner's command line\n"); }, true);
  });
  const int port = server->Port();
  // A whole header line with its ending, ready to be pasted into the raw requests below. The first
  // of them opens eight connections more than another user may hold and expects answers on exactly
  // the permitted number.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // The connections first, while the server holds no other.
  EXPECT_EQ(testsupport::AnsweredOfHeldConnections(port, kNobodyUID, lan, kControlConnectionsPerOtherUser + 8,
                                                   "GET /health HTTP/1.1\r\n" + host + "\r\n"),
            kControlConnectionsPerOtherUser);

  // An empty `from` leaves the socket's source address to the system; otherwise the socket is
  // bound to that address before it connects to 127.0.0.1.
  struct Case {
    const char* name;
    uid_t uid;
    std::string from;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"another user from loopback", kNobodyUID, "", "403"},
      {"another user from the LAN address", kNobodyUID, lan, "403"},
      {"the owner from the LAN address", ::geteuid(), lan, "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The socket has to be created as the given user, since the server judges by the socket's
    // owner. Only connecting happens inside the call; sending and reading follow outside it.
    auto conn = AsSocketOwner(c.uid, [&] {
      return std::make_unique<RawConn>(port, "127.0.0.1", c.from.empty() ? nullptr : c.from.c_str());
    });
    ASSERT_TRUE(conn->Connected());
    // "Connection: close" makes the server end the stream after its answer; ReadAll reads up to
    // that end.
    ASSERT_TRUE(conn->Send("GET /preview/list HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    const std::string answer = conn->ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
    // Checked in both directions: the owner gets the route's text, and a refusal must not carry
    // any of it.
    EXPECT_EQ(answer.find("the owner's command line") != std::string::npos, c.status == "200") << answer;
  }
}

// A request the server refuses is refused on its head, before any of its body: each
// head below declares a body far larger than what follows it, which never comes, and
// is answered at once all the same.
TEST_F(ControlServerTest, RefusesOnTheHeadBeforeReadingTheBody) {
  StartServing([](ControlServer& s) {
    s.Mount(
        "", "/preview/start", false, CorsTreatment::LocalDaemon, true,
        [](const net::ServerRequest&) { return net::ServerResponse::Text(200, "started\n"); }, true);
    s.Mount(
        "", "/traces/tasks/", true, CorsTreatment::Trace, false,
        [](const net::ServerRequest&) { return net::ServerResponse::Text(200, "trace\n"); }, true);
  });
  const int port = server->Port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Only the rows marked `another` need a second user, so a machine without one still runs the
  // rest instead of skipping the test.
  const bool asOther = testsupport::OtherUserSkipReason().empty();
  struct Case {
    const char* name;
    std::string head;
    std::string status;
    bool another = false;
  };
  // The refusals differ by what the head already tells: 401 for a missing or wrong secret, 403 for
  // a foreign Host even with the right one. The 413 rows carry the right secret so that the
  // declared length is what stops them.
  const std::vector<Case> cases = {
      {"shutdown without the secret", "POST /shutdown HTTP/1.1\r\nHost: " + host + "\r\n", "401"},
      {"shutdown with a wrong secret", "POST /shutdown HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer x\r\n",
       "401"},
      {"a foreign Host", "POST /shutdown HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer s3cret\r\n", "403"},
      {"shutdown with the secret and a body past its route's bound",
       "POST /shutdown HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer s3cret\r\n", "413"},
      {"a preview start with the secret and a body past the server's bound",
       "POST /preview/start HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer s3cret\r\n", "413"},
      {"another user's trace read", "GET /traces/tasks/t1 HTTP/1.1\r\nHost: " + host + "\r\n", "403", true},
      {"another user's preview start", "POST /preview/start HTTP/1.1\r\nHost: " + host + "\r\n", "401", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another && !asOther) continue;
    auto conn = AsSocketOwner(c.another ? kNobodyUID : ::geteuid(), [&] { return std::make_unique<RawConn>(port); });
    ASSERT_TRUE(conn->Connected());
    // The head declares 33554432 bytes (32 MiB) and five follow. A server that waited for the body
    // before deciding would never answer.
    ASSERT_TRUE(conn->Send(c.head + "Content-Length: 33554432\r\n\r\n{\"a\":"));
    // Reading stops at the end of the answer's head, so the test does not depend on when the
    // server closes the connection.
    const std::string answer = conn->ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
  }
  // The row with the right secret and too large a body must not have shut the server down either.
  EXPECT_FALSE(root.Done());
}

// The owner of the other end of a loopback connection, from the socket table: the
// entry whose ends are the peer's and ours in that order, not the mirror entry of our
// own socket nor a connection of another port.
TEST(PeerUserTest, TheOwnerOfThePeersEndIsRead) {
  // A table in the form of /proc/net/tcp, with ports in hexadecimal: 1F90 is 8080, the server's,
  // and D431 is 54321, a client's. Row 0 is the listener, row 1 the server's end of the connection
  // and row 2 the client's end of the same one.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
      "   3: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4 1\n";
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  // Row 2 has the peer's end as local and ours as remote, so the answer is 65534. Taking the
  // mirror entry in row 1 would give 0, the server's own user.
  EXPECT_EQ(socketTableOwner(table, lo, 0xD431, lo, 0x1F90), std::optional<uid_t>(65534));
  EXPECT_EQ(socketTableOwner(table, lo, 0xD432, lo, 0x1F90), std::optional<uid_t>(1000));
  // No row has port D433. The answer is no user at all, which must stay distinct from user 0.
  EXPECT_EQ(socketTableOwner(table, lo, 0xD433, lo, 0x1F90), std::nullopt);

  // A real connection of this process: its peer is our own user.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname below writes it back into `addr`
  // for the client to connect to.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = lo;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // This returns before accept is called, because the system completes the connection in the
  // listener's queue; one thread can therefore play both ends.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // Where the socket table cannot be read the user id is not checked, but the peer must be classed
  // as our own all the same.
  if (::access("/proc/net/tcp", R_OK) == 0) {
    EXPECT_EQ(loopbackPeerUID(served), std::optional<uid_t>(::geteuid()));
  }
  EXPECT_EQ(localPeerClass(served), ownPeerClass());
  ::close(served);
  ::close(client);
  ::close(listener);
}

// The owner of a connection's other end is read from the socket table whatever the
// address the peer's socket was bound to, and a peer whose owner cannot be told (no
// TCP socket of this machine) is a stranger, never the daemon's own user.
TEST(PeerUserTest, TheOwnerIsReadWhateverThePeersSourceAddress) {
  std::string lan;
  if (std::string why = otherUserFromLANSkipReason(lan); !why.empty()) GTEST_SKIP() << why;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  struct Case {
    const char* name;
    uid_t uid;
    std::string from;
  };
  const std::vector<Case> cases = {
      {"the owner from loopback", ::geteuid(), ""},
      {"the owner from the LAN address", ::geteuid(), lan},
      {"another user from loopback", kNobodyUID, ""},
      {"another user from the LAN address", kNobodyUID, lan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = AsSocketOwner(c.uid, [&] {
      // getsockname left the port in network byte order, while RawConn is given it as an ordinary
      // number.
      return std::make_unique<RawConn>(ntohs(addr.sin_port), "127.0.0.1", c.from.empty() ? nullptr : c.from.c_str());
    });
    ASSERT_TRUE(conn->Connected());
    // Each connection is accepted before the next is made, so `served` is the one this row opened.
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_EQ(loopbackPeerUID(served), std::optional<uid_t>(c.uid));
    // The class of a peer whose owner is known is its user id in decimal, so every user is a class
    // apart.
    EXPECT_EQ(localPeerClass(served), std::to_string(c.uid));
    ::close(served);
  }
  ::close(listener);

  // Both ends belong to this very process, yet a Unix socket has no entry in the TCP table. Being
  // unable to tell the owner must lead to the stranger's class, or an unknown peer would get the
  // owner's rights.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(loopbackPeerUID(pair[0]), std::nullopt);
  EXPECT_EQ(localPeerClass(pair[0]), kStrangerPeerClass);
  EXPECT_NE(localPeerClass(pair[0]), ownPeerClass());
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tavix::daemon
