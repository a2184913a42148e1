// `connect` against the fake server: through the command tree in-process, where the
// authorization wait runs on the fake login clock and the daemon command is scripted,
// and through the built executable, where a real daemon is started from its copy.
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cmd/auth/login_fakes.h"
#include "cmd/connect/connect.h"
#include "cmd/root.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/start_overrides.h"
#include "net/http_server.h"
#include "cmd/daemon_instance.h"
#include "cmd/health_stand_in.h"
#include "net/url.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::cmd {
namespace {

using testsupport::Reply;

// Exercises the `connect` command from the link it is given to the final complete or fail report.
// In most tests ConnectTest arranges a free pair of ports, a profile and scripted replies, then
// run() goes through the command tree and the test reads back the requests, the output and the
// saved profile. The binary tests reuse the same arrangement but start the built executable.
// Replies, profile and daemon hooks must be set before the run, since it reads them as it goes.
const std::string kTicket = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst";
const std::string kClaim = "/api/cli/connections/claim";
// The `c1` in these paths is the id that the scripted claim reply hands out.
const std::string kResume = "/api/cli/connections/c1/resume";
const std::string kComplete = "/api/cli/connections/c1/complete";
const std::string kFail = "/api/cli/connections/c1/fail";
const std::string kPoll = "/api/cli/device-auth/poll";

// A listener on a loopback port, held until it is destroyed: the stand-in for another
// run holding an instance's lock.
class HeldPort {
 public:
  // Held() is true only if both bind and listen succeed, so a port already taken by someone else
  // shows up as false instead of passing for a held one.
  explicit HeldPort(std::int64_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing the descriptor frees the port, which lets a test release the lock by destroying the
  // object.
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

using testsupport::HealthStandIn;

struct Ran {
  int code;
  std::string out, err;
};

// One call of the scripted daemon command, kept so that tests can check the program, the arguments
// and the environment it was given.
struct DaemonCall {
  std::string program;
  std::vector<std::string> args, env;
};

// "i" and lowercase letters such that prefix, the letters and "/config.json" sum to
// `target` modulo 1000, which puts the instance's ports at that offset.
inline std::string portSpreadName(const std::string& prefix, int target) {
  // The prefix already contains the leading "i" of the name, so its value is counted here and not
  // again below.
  int base = 0;
  for (char c : prefix + "/config.json") base += static_cast<unsigned char>(c);
  // The remainder of a negative difference is negative in C++, hence the second modulo. The last
  // 1000 puts the result in 1000 to 1999, large enough for some number of lowercase letters to
  // reach it exactly.
  int need = ((target - base) % 1000 + 1000) % 1000 + 1000;
  // This is the division by 122, the value of 'z', rounded up: the fewest letters that can reach
  // the sum. For 1000 it gives 9.
  int n = (need + 121) / 122;
  std::string letters(static_cast<std::size_t>(n), 'a');
  // What is left after counting every letter as 'a' (97). For 1000 that is 1000 - 873 = 127, at
  // most 25 of which fit on one letter: five 'z', one 'c' and three 'a' add up to 1000 again.
  int rest = need - 97 * n;
  for (char& c : letters) {
    int add = std::min(25, rest);
    c = static_cast<char>('a' + add);
    rest -= add;
  }
  return "i" + letters;
}

// The world of one run: a temporary home, a fake server with replies that let every step succeed,
// and a daemon hook that records its calls. Tests replace single replies or hooks after SetUp and
// then call run(), so each one states only what differs from the successful path.
class ConnectTest : public ::testing::Test {
 public:  // the rows of a table arrange a world of their own through these
  testsupport::TempHome home;
  testing::FakeLoginWorld world;
  // A reference into world, so world has to be declared before it.
  testsupport::FakeServer& server = world.server;
  std::string configPath, dir;
  std::int64_t port = 0;
  ConnectServices services;
  std::vector<DaemonCall> daemonCalls;
  // What the scripted daemon command leaves answering on the port.
  Json startedHealth;
  std::unique_ptr<HealthStandIn> health;

  void SetUp() override {
    // An instance whose health and lock ports nobody holds. The port follows the sum of
    // the path's characters, so the name is made to reach a sum of its own per pid:
    // tests running at the same time (close pids) start from ports far apart.
    for (int i = 0; i < 500 && port == 0; ++i) {
      // The factor 37 separates neighbouring processes and the step of 11 moves on after a taken
      // port: pid 1000 tries the offsets 0, 11, 22 and pid 1001 starts at 37.
      std::string candidate = home.Join(portSpreadName(home.Join("i"), (::getpid() * 37 + i * 11) % 1000) +
                                        "/config.json");
      std::int64_t p = daemon::healthPortForInstance("", candidate);
      // The instance needs two ports, the health port and the lock port 2000 above it, so a
      // candidate counts only if both are free.
      if (testsupport::LoopbackPortFree(p) && testsupport::LoopbackPortFree(p + 2000)) {
        configPath = candidate;
        port = p;
      }
    }
    ASSERT_NE(port, 0);
    dir = PathDir(configPath);
    ASSERT_FALSE(MkdirAll(dir, 0700));
    // The user code carries `<`, `&` and `>` so that the printed line shows how they are escaped.
    // The owner u1 is the account that logins are checked against.
    server.On("POST", kClaim,
              Reply::JSON(200, {{"id", "c1"}, {"owner_id", "u1"}, {"app_url", "http://app.test"},
                                {"device_code", "dev-code"}, {"user_code", "WXYZ-<&>"}}));
    server.On("POST", kResume, Reply::JSON(200, Json::object()));
    server.On("POST", kComplete, Reply::JSON(200, Json::object()));
    server.On("POST", kFail, Reply::JSON(200, Json::object()));
    // The first poll already authorizes; tests of the waiting itself replace this reply.
    server.On("POST", kPoll, Reply::JSON(200, {{"status", "authorized"}, {"token", "tavix_pat_new"}}));
    // The two agents listed here are what the complete report counts as agent_count 2.
    startedHealth = {{"status", "running"}, {"daemon_id", "d-started"}, {"server_url", server.URL()},
                     {"agents", {"claude", "codex"}}};
    services.executable = [this]() -> Result<std::string> { return home.Join("installed-tavix"); };
    // A tiny script takes the place of the installed executable, so its copy is cheap and can be
    // compared byte for byte.
    ASSERT_FALSE(WriteFileAtomic(home.Join("installed-tavix"), "#!/bin/sh\nexit 0\n", 0755));
    services.runDaemon = [this](const Context&, const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env) -> Error {
      daemonCalls.push_back({program, args, env});
      health = std::make_unique<HealthStandIn>(port, startedHealth);
      return {};
    };
  }

  std::string link() const {
    // The server is given with a trailing slash, while the tests expect the address without it in
    // the profile and in the daemon's arguments.
    return "tavix-connect://connect?server=" + net::QueryEscape(server.URL() + "/") + "&ticket=" + kTicket;
  }
  void writeConfig(const cli::CLIConfig& c) {
    ASSERT_FALSE(cli::SaveCLIConfigForInstance(home.env, "", configPath, c));
  }
  cli::CLIConfig config() {
    auto c = cli::LoadCLIConfigForInstance(home.env, "", configPath);
    EXPECT_TRUE(c);
    // A profile that cannot be loaded has already failed the test above; the empty one only lets
    // the caller finish.
    return c ? *c : cli::CLIConfig{};
  }
  // Only builds the value: callers save it with writeConfig, often after changing a field, or use
  // it as the expected profile.
  cli::CLIConfig loggedIn() {
    cli::CLIConfig c;
    c.ServerURL = server.URL();
    c.Token = "tavix_pat_old";
    c.UserID = "u1";
    c.WorkspaceID = "w1";
    return c;
  }
  // A daemon of this instance already running for this server.
  void runningDaemon() {
    // The id in the file has to equal the daemon_id of the health reply; with different ids the
    // run takes the port for another instance's.
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "daemon.id"), "d-running\n", 0600));
    health = std::make_unique<HealthStandIn>(
        port, Json{{"status", "running"}, {"daemon_id", "d-running"}, {"server_url", server.URL() + "/"},
                   {"agents", {"claude"}}});
  }

  // Runs the command once in this process. The hooks are copied into the invocation here, so a
  // change to services made later does not reach a run already started.
  Ran run(const Context& ctx = Context::Background(), std::vector<std::string> extraEnv = {}) {
    std::istringstream in;
    std::ostringstream out, err;
    ConnectInvocation inv;
    inv.login = world.services;
    inv.connect = services;
    inv.io.in = &in;
    inv.io.out = &out;
    inv.io.err = &err;
    // The extra variables go into a copy, so they do not leak into a second run of the same test.
    Env env = home.env;
    // The split is at the first `=`, so a value may contain further ones: `A=b=c` sets A to `b=c`.
    for (const auto& kv : extraEnv) env.Set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    inv.env = env;
    inv.ctx = ctx;
    inv.workDir = "/tmp";
    int code = cmd::Run(inv, {"tavix", "connect", link(), "--config", configPath});
    return {code, out.str(), err.str()};
  }

  std::vector<std::string> failCodes() const {
    std::vector<std::string> codes;
    // A report without an error code shows up as "?" and does not go unnoticed.
    for (const auto& r : server.RequestsTo("POST", kFail)) codes.push_back(r.JSONBody().value("error_code", "?"));
    return codes;
  }

  // Every call on the connection carried the same fresh secret, and no output shows it.
  void expectSecretOnEveryCall(const Ran& r) {
    std::string secret;
    for (const auto& req : server.Requests()) {
      // The device-auth polls and the account checks lie outside this prefix and are not held to
      // the rule.
      if (!HasPrefix(req.path, "/api/cli/connections/")) continue;
      SCOPED_TRACE(req.path);
      std::string got = req.JSONBody().value("request_secret", "");
      EXPECT_TRUE(std::regex_match(got, std::regex("[0-9a-f]{64}"))) << got;
      // The first call sets the secret that all later ones are compared with.
      if (secret.empty()) secret = got;
      EXPECT_EQ(got, secret);
    }
    // Without this a run that made no connection call would pass, having compared nothing.
    ASSERT_FALSE(secret.empty());
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_FALSE(Contains(text, secret));
      EXPECT_FALSE(Contains(text, kTicket));
    }
  }
};

// The stored token and the running daemon both fit, so the run needs no poll and no daemon
// command: it claims, resumes and completes.
TEST_F(ConnectTest, AValidLoginResumesAndARunningDaemonIsKept) {
  writeConfig(loggedIn());
  runningDaemon();
  Ran r = run();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(daemonCalls.empty());
  EXPECT_TRUE(server.RequestsTo("POST", kPoll).empty());

  auto claim = server.RequestsTo("POST", kClaim);
  ASSERT_EQ(claim.size(), 1u);
  // The claim is made before any credential is used, so it carries the ticket alone and no
  // Authorization header.
  EXPECT_EQ(claim[0].Header("Authorization"), "");
  EXPECT_EQ(claim[0].JSONBody()["ticket"], kTicket);
  EXPECT_EQ(claim[0].JSONBody()["client_name"], "testhost");
  auto resume = server.RequestsTo("POST", kResume);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].Header("Authorization"), "Bearer tavix_pat_old");
  auto complete = server.RequestsTo("POST", kComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].Header("Authorization"), "Bearer tavix_pat_old");
  // The identity reported is that of the daemon already running, not of a newly started one.
  EXPECT_EQ(complete[0].JSONBody()["daemon_id"], "d-running");
  EXPECT_EQ(complete[0].JSONBody()["agent_count"], 1);
  EXPECT_TRUE(failCodes().empty());
  expectSecretOnEveryCall(r);

  // The login stays; the server is written as the link gives it, and the app URL
  // comes from the claim.
  cli::CLIConfig want = loggedIn();
  want.AppURL = "http://app.test";
  EXPECT_EQ(config(), want);
}

TEST_F(ConnectTest, ANewAuthorizationIsSavedAndStartsTheDaemonFromItsCopy) {
  cli::CLIConfig before;
  before.DeviceName = "desk";
  before.ServerURL = server.URL() + "/";
  writeConfig(before);
  // A server error and a pending answer both mean to go on polling; only the third answer ends the
  // wait.
  server.OnSequence("POST", kPoll,
                    {Reply::JSON(500, {{"error", "busy"}}), Reply::JSON(200, {{"status", "pending"}}),
                     Reply::JSON(200, {{"status", "authorized"}, {"token", "tavix_pat_new"}})});
  // Neither variable may have an effect: the server comes from the link, and the daemon's
  // environment is checked below for both prefixes.
  Ran r = run(Context::Background(), {"TAVIX_SERVER_URL=http://elsewhere.test", "PELLUMO_X=1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // HTML-significant characters of the code are escaped, as the web app expects.
  EXPECT_EQ(r.out, "{\"server\":\"" + server.URL() + "\",\"user_code\":\"WXYZ-\\u003c\\u0026\\u003e\"}\n");
  // One wait of five seconds goes before each of the three polls, and the 500 does not lengthen
  // the next. The waits are recorded by the fake clock.
  EXPECT_EQ(world.sleeps, (std::vector<long long>{5, 5, 5}));
  for (const auto& p : server.RequestsTo("POST", kPoll)) {
    EXPECT_EQ(p.JSONBody()["device_code"], "dev-code");
    EXPECT_EQ(p.Header("Authorization"), "");
  }
  // Resume is for a login that already exists; a new authorization skips it.
  EXPECT_TRUE(server.RequestsTo("POST", kResume).empty());

  ASSERT_EQ(daemonCalls.size(), 1u);
  // The daemon is started from a copy inside the instance's directory, not from the installed
  // path.
  EXPECT_EQ(daemonCalls[0].program, JoinPath(dir, "connector-daemon/tavix"));
  EXPECT_EQ(*ReadFile(daemonCalls[0].program), "#!/bin/sh\nexit 0\n");
  // Server and profile are passed as arguments, since the variables that could name them are
  // removed from the environment.
  EXPECT_EQ(daemonCalls[0].args, (std::vector<std::string>{"--server-url", server.URL(), "--config",
                                                           configPath, "daemon", "start"}));
  for (const std::string& kv : daemonCalls[0].env) {
    EXPECT_FALSE(HasPrefix(kv, "TAVIX_") || HasPrefix(kv, "PELLUMO_")) << kv;
  }
  EXPECT_NE(std::find(daemonCalls[0].env.begin(), daemonCalls[0].env.end(), "HOME=" + home.Path()),
            daemonCalls[0].env.end());

  auto complete = server.RequestsTo("POST", kComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].Header("Authorization"), "Bearer tavix_pat_new");
  EXPECT_EQ(complete[0].JSONBody()["daemon_id"], "d-started");
  EXPECT_EQ(complete[0].JSONBody()["agent_count"], 2);
  expectSecretOnEveryCall(r);

  // The device name is untouched by the run and has to survive the save; only the fields set below
  // change.
  cli::CLIConfig want = before;
  want.Token = "tavix_pat_new";
  want.ServerURL = server.URL();
  want.AppURL = "http://app.test";
  want.UserID = "u1";
  want.TokenServerURL = server.URL();  // the token is kept with the server that issued it
  EXPECT_EQ(config(), want);
  // Stored as login stores it: readable by the owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConnectTest, ARunningDaemonIsRestartedForANewCredential) {
  writeConfig(loggedIn());
  runningDaemon();
  // The new token is accepted; the old one is not.
  server.OnHandler("GET", "/api/me", [](const net::ServerRequest& req) {
    bool fresh = req.headers.Get("Authorization") == "Bearer tavix_pat_new";
    return testsupport::Answer(fresh ? Reply::JSON(200, {{"id", "u1"}}) : Reply::JSON(401, {{"error", "expired"}}),
                               req);
  });
  services.runDaemon = [this](const Context&, const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) -> Error {
    daemonCalls.push_back({program, args, env});
    return {};
  };
  Ran r = run();
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(daemonCalls.size(), 1u);
  // Only the last two arguments are compared; what matters is `restart` where a first start has
  // `start`.
  EXPECT_EQ(std::vector<std::string>(daemonCalls[0].args.end() - 2, daemonCalls[0].args.end()),
            (std::vector<std::string>{"daemon", "restart"}));
  EXPECT_EQ(config().Token, "tavix_pat_new");
  ASSERT_EQ(server.RequestsTo("POST", kComplete).size(), 1u);
}

// A fresh world for each row of a table.
class OneCase : public ConnectTest {
  // The test framework leaves TestBody pure virtual, so it needs a body before the class can be
  // created by hand.
  void TestBody() override {}
};

// Each step that fails after the claim ends the run with its sentence and reports
// the stage it reached, with the credential the run held at that moment.
TEST_F(ConnectTest, EachFailingStepSendsItsFailReport) {
  // One row: how the world is changed before the run, and the sentence, error code and header
  // expected from it. The rows roughly follow the order of the run's steps.
  struct Case {
    std::string name;
    std::function<void(ConnectTest&)> arrange;
    std::string error;
    std::string code;
    std::string failAuth = "";  // the fail report's Authorization header
    bool saved = false;         // the failure comes after the credential was saved
  };
  auto withLogin = [](ConnectTest& t) { t.writeConfig(t.loggedIn()); };
  const std::vector<Case> cases = {
      {"unreadable profile",
       [](ConnectTest& t) { ASSERT_FALSE(WriteFileAtomic(t.configPath, "{not json", 0600)); },
       "cannot read selected profile", "startup"},
      {"another service",
       [](ConnectTest& t) {
         cli::CLIConfig c = t.loggedIn();
         c.ServerURL = "https://other.test";
         t.writeConfig(c);
       },
       "this profile belongs to another service; select another profile in Tavix Connect", "profile_conflict"},
      {"token without server",
       [](ConnectTest& t) {
         // A token whose server is unknown cannot be matched to the link's service, so it is
         // refused like one from another service.
         cli::CLIConfig c;
         c.Token = "tavix_pat_old";
         t.writeConfig(c);
       },
       "this profile belongs to another service; select another profile in Tavix Connect", "profile_conflict"},
      {"another daemon on the port",
       [](ConnectTest& t) {
         t.writeConfig(t.loggedIn());
         ASSERT_FALSE(WriteFileAtomic(JoinPath(t.dir, "daemon.id"), "d-mine\n", 0600));
         t.health = std::make_unique<HealthStandIn>(t.port, Json{{"status", "running"}, {"daemon_id", "d-other"}});
       },
       "the health port belongs to another daemon instance; choose or repair the selected profile", "profile_conflict"},
      {"running daemon without a login",
       [](ConnectTest& t) {
         ASSERT_FALSE(WriteFileAtomic(JoinPath(t.dir, "daemon.id"), "d-mine\n", 0600));
         // A daemon that is still starting already counts as present, and with no login in the
         // profile nothing ties it to this account.
         t.health = std::make_unique<HealthStandIn>(
             t.port, Json{{"status", "starting"}, {"daemon_id", "d-mine"}, {"server_url", t.server.URL()}});
       },
       "running daemon belongs to a different or unknown profile; choose another profile", "profile_conflict"},
      {"running daemon for another server",
       [](ConnectTest& t) {
         t.writeConfig(t.loggedIn());
         ASSERT_FALSE(WriteFileAtomic(JoinPath(t.dir, "daemon.id"), "d-mine\n", 0600));
         t.health = std::make_unique<HealthStandIn>(
             t.port, Json{{"status", "running"}, {"daemon_id", "d-mine"}, {"server_url", "https://other.test"}});
       },
       "running daemon belongs to a different or unknown profile; choose another profile", "profile_conflict"},
      {"pid file that is no number",
       [](ConnectTest& t) { ASSERT_FALSE(WriteFileAtomic(JoinPath(t.dir, "daemon.pid"), "12ab", 0644)); },
       "a daemon process may still be running but its health endpoint is unavailable; repair the existing instance "
       "before retrying",
       "profile_conflict"},
      {"pid file of a live process",
       [](ConnectTest& t) {
         // The test's own pid is sure to be alive, while nothing answers on the health port.
         ASSERT_FALSE(WriteFileAtomic(JoinPath(t.dir, "daemon.pid"), std::to_string(::getpid()) + "\n", 0644));
       },
       "a daemon process may still be running but its health endpoint is unavailable; repair the existing instance "
       "before retrying",
       "profile_conflict"},
      {"login of another account",
       [](ConnectTest& t) {
         t.writeConfig(t.loggedIn());
         // The stored login is accepted by the server but belongs to u2, and the claim names u1.
         t.server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u2"}}));
       },
       "this profile belongs to another account; select another profile", "profile_conflict"},
      {"expired login of an unknown owner",
       [](ConnectTest& t) {
         cli::CLIConfig c = t.loggedIn();
         // An expired token alone does not stop a run: with the owner u1 on record it asks for a
         // new authorization. Without a recorded owner there is nothing to compare the account
         // with.
         c.UserID.clear();
         t.writeConfig(c);
         t.server.On("GET", "/api/me", Reply::JSON(401, {{"error", "expired"}}));
       },
       "cannot verify the owner of expired credentials; select an empty profile or repair it with manual login",
       "profile_conflict"},
      {"unreachable check of the login",
       [](ConnectTest& t) {
         t.writeConfig(t.loggedIn());
         // Unlike a 401, a 503 says nothing about the token, so the run stops and does not replace
         // a login that may still be good.
         t.server.On("GET", "/api/me", Reply::JSON(503, {{"error", "down"}}));
       },
       "cannot verify existing credentials; retry when the service is reachable", "profile_conflict"},
      {"stored owner differs",
       [](ConnectTest& t) {
         // There is no token here, only the recorded owner, and that alone is enough to refuse the
         // profile.
         cli::CLIConfig c;
         c.ServerURL = t.server.URL();
         c.UserID = "u2";
         t.writeConfig(c);
       },
       "this profile belongs to another account; select another profile", "profile_conflict"},
      {"resume refused",
       [&](ConnectTest& t) {
         withLogin(t);
         t.server.On("POST", kResume, Reply::JSON(409, {{"error", "gone"}}));
       },
       "cannot reuse this connection; retry in the browser", "profile_conflict", "Bearer tavix_pat_old"},
      {"authorization denied",
       [](ConnectTest& t) { t.server.On("POST", kPoll, Reply::JSON(200, {{"status", "denied"}})); },
       "authorization cancelled or expired; retry in the browser", "authorization"},
      {"authorized without a token",
       [](ConnectTest& t) { t.server.On("POST", kPoll, Reply::JSON(200, {{"status", "authorized"}})); },
       "authorization cancelled or expired; retry in the browser", "authorization"},
      {"new credential of another account",
       [](ConnectTest& t) { t.server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u9"}})); },
       "authorization returned a credential for an unexpected account; reconnect in the browser", "authorization"},
      {"profile changed during authorization",
       [](ConnectTest& t) {
         // The profile is rewritten while the run waits for this reply, so the change falls
         // between its first read and its save.
         t.server.OnHandler("POST", kPoll, [&t](const net::ServerRequest& req) {
           cli::CLIConfig c;
           c.Token = "tavix_pat_other_login";
           c.ServerURL = t.server.URL();
           // EXPECT and not ASSERT, because ASSERT returns without a value and this handler has to
           // return a reply.
           EXPECT_FALSE(cli::SaveCLIConfigForInstance(t.home.env, "", t.configPath, c));
           return testsupport::Answer(Reply::JSON(200, {{"status", "authorized"}, {"token", "tavix_pat_new"}}), req);
         });
       },
       "profile changed during authorization; retry without overwriting it", "profile_conflict"},
      {"no installed executable",
       [](ConnectTest& t) { t.services.executable = [] { return Result<std::string>(Fail(NewError("gone"))); }; },
       "cannot locate installed CLI", "startup", "", true},
      {"daemon command fails",
       [](ConnectTest& t) {
         // The credential is already saved when the daemon command fails, so the row is marked as
         // saved.
         t.services.runDaemon = [](const Context&, const std::string&, const std::vector<std::string>&,
                                   const std::vector<std::string>&) { return NewError("exit status 1"); };
       },
       "daemon could not start; retry or use the manual CLI diagnostics", "startup", "", true},
      {"daemon not ready",
       [](ConnectTest& t) { t.startedHealth = {{"status", "running"}, {"daemon_id", ""}}; },
       "daemon has not become ready", "startup", "", true},
      {"completion refused",
       [&](ConnectTest& t) {
         withLogin(t);
         t.server.On("POST", kComplete, Reply::JSON(500, {{"error", "oops"}}));
       },
       "connection could not complete; retry in the browser", "startup", "Bearer tavix_pat_old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework does not run this object, so SetUp is called by hand; the destructors at the
    // end of each round free the ports and the home for the next row.
    OneCase t;
    t.SetUp();
    c.arrange(t);
    // Taken after arrange, so it holds the row's own starting profile; a missing file reads as
    // empty both here and afterwards.
    const std::string before = ReadFile(t.configPath).value_or("");
    Ran r = t.run();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    // Comparing the whole list also proves that the failure is reported exactly once.
    EXPECT_EQ(t.failCodes(), std::vector<std::string>{c.code});
    auto fail = t.server.RequestsTo("POST", kFail);
    // A missing report has been recorded by the check above; the guard keeps the index from
    // reading an empty list.
    if (!fail.empty()) {
      EXPECT_EQ(fail[0].Header("Authorization"), c.failAuth);
    }
    // Reaching the complete call is allowed only in rows that fail at the startup stage.
    EXPECT_TRUE(t.server.RequestsTo("POST", kComplete).empty() || c.code == "startup");
    t.expectSecretOnEveryCall(r);
    // Until the save, a failed run leaves the profile as it found it.
    if (c.saved) {
      EXPECT_EQ(t.config().UserID, "u1");
    } else if (c.name == "profile changed during authorization") {
      EXPECT_EQ(t.config().Token, "tavix_pat_other_login");  // the other writer's login stays
    } else {
      EXPECT_EQ(ReadFile(t.configPath).value_or(""), before);
    }
  }
}

TEST_F(ConnectTest, AFailedClaimEndsTheRunWithoutAReport) {
  server.On("POST", kClaim, Reply::JSON(410, {{"error", "ticket used"}}));
  Ran r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "connection expired or unavailable; create a new connection in the browser\n");
  // The one request is the claim itself. Its refusal brings no connection id, so there is no
  // connection to send a fail report for.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ConnectTest, ARedirectedClaimIsNotFollowed) {
  // A 307 asks the client to repeat the same method and body, so following it would hand the
  // ticket and the secret to another address.
  server.On("POST", kClaim, Reply::Status(307).WithHeader("Location", "/elsewhere"));
  server.On("", "/elsewhere", Reply::JSON(200, {{"id", "conn-1"}}));
  Ran r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(server.RequestsTo("", "/elsewhere").empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ConnectTest, CancellingTheAuthorizationWaitStillReportsTheFailure) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture is needed because cancel is a structured binding. Cancelling from inside the
  // handler makes sure that the run is already in its wait.
  server.OnHandler("POST", kPoll, [cancel = cancel](const net::ServerRequest& req) {
    cancel();
    return testsupport::Answer(Reply::JSON(200, {{"status", "pending"}}), req);
  });
  Ran r = run(ctx);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "authorization timed out; retry in the browser\n");
  // The report arrives although the run's context is cancelled, so it must not depend on that
  // context.
  EXPECT_EQ(failCodes(), std::vector<std::string>{"authorization"});
  // The profile stays empty: a cancelled wait saves nothing.
  EXPECT_EQ(config(), cli::CLIConfig{});
}

TEST_F(ConnectTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> extra;
    std::string link;
    std::string error;
  };
  const std::string ok = link();
  // The rows give the ticket twice, shorten it by one character (51 in place of 52), use plain
  // HTTP for a host that is not local, and select a desktop profile by name or by directory.
  std::vector<Case> cases = {
      {{}, ok + "&ticket=" + kTicket, "invalid connection parameters"},
      {{}, "tavix-connect://connect?server=" + net::QueryEscape(server.URL()) + "&ticket=" + kTicket.substr(1),
       "invalid connection ticket"},
      {{}, "tavix-connect://connect?server=http%3A%2F%2Fexample.test&ticket=" + kTicket, "connection requires HTTPS"},
      {{"--profile", "desktop-main"}, ok, "desktop profiles cannot be connected from the browser"},
      {{"--config", home.Join("desktop-x/config.json")}, ok, "desktop profiles cannot be connected from the browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::istringstream in;
    std::ostringstream out, err;
    // The daemon hooks are left unset, since each of these runs has to end before it needs them.
    ConnectInvocation inv;
    inv.login = world.services;
    inv.io = {&in, &out, &err};
    inv.env = home.env;
    std::vector<std::string> argv = {"tavix", "connect", c.link};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(cmd::Run(inv, argv), 1);
    EXPECT_EQ(err.str(), c.error + "\n");
    EXPECT_EQ(out.str(), "");
  }
  // Checked once after the loop, so it covers all rows: no ticket was spent on a refused link.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ConnectTest, OneRunPerInstanceAtATime) {
  // Another run holds the instance's lock port.
  auto other = std::make_unique<HeldPort>(port + 2000);
  ASSERT_TRUE(other->Held());
  Ran r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "another local connection is in progress; retry after it finishes\n");
  // The lock is taken before the claim, so the losing run does not use up its ticket.
  EXPECT_TRUE(server.Requests().empty());
  other.reset();
  // Once it is free, the run goes ahead.
  writeConfig(loggedIn());
  runningDaemon();
  EXPECT_EQ(run().code, 0);
}

TEST_F(ConnectTest, APidFileOfAnEndedProcessLetsTheRunGoOn) {
  auto child = Subprocess::Start({.program = "true"});
  ASSERT_TRUE(child);
  const pid_t pid = child->Pid();
  // Waiting also reaps the child; until then an ended process keeps its pid as a zombie.
  ASSERT_TRUE(child->Wait(Context::Background()));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "daemon.pid"), std::to_string(pid), 0644));
  Ran r = run();
  EXPECT_EQ(r.code, 0) << r.err;
  // The leftover file does not count as a running daemon, so one is started.
  EXPECT_EQ(daemonCalls.size(), 1u);
}

// The built executable in a temporary HOME: a real daemon is started from the copy
// of the executable and the connection completes with its identity.
class ConnectBinaryTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    // The fake agent goes into the directory that env() puts first on PATH, which is why the
    // complete report counts one agent.
    testsupport::InstallFakeAgent(home.Join("bin"), "claude");
    // The daemon's preflight: a workspace-less account, so it registers nothing.
    server.On("POST", "/api/tokens/current/renew", Reply::JSON(200, {{"expires_at", ""}, {"renewed", false}}));
    server.On("GET", "/api/workspaces", Reply::JSON(200, Json::array()));
  }
  // The real daemon outlives the connect command and has to be ended here, before the home is
  // removed. It is killed only if the health endpoint reports the pid in the file, so a stale file
  // cannot hit an unrelated process.
  void TearDown() override {
    if (auto pid = daemon::readPIDFile(JoinPath(dir, "daemon.pid"))) {
      Json h = daemon::probeDaemonHealth(port, std::chrono::seconds(1));
      if (daemon::healthPID(h) == *pid) ::kill(*pid, SIGKILL);
    }
  }
  // The complete environment of the child: nothing from the test's own, such as a real profile or
  // an installed agent, reaches it.
  std::vector<std::string> env() const {
    return {"HOME=" + home.Path(), "PATH=" + home.Join("bin") + ":/usr/bin:/bin", "SHELL=/bin/sh",
            "TMPDIR=" + home.Path()};
  }
};

TEST_F(ConnectBinaryTest, ReachesCompleteWithARealDaemon) {
  writeConfig(loggedIn());
  // The daemon's copy of the program, as an earlier run left it: a regular file is
  // used as it is. A hard link to the build spares copying the large test build
  // (where the file systems differ, the run makes its own copy); the copy itself is
  // tested on a small file.
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "connector-daemon"), 0700));
  (void)::link(TAVIX_BINARY, JoinPath(dir, "connector-daemon/tavix").c_str());
  ProcessSpec spec;
  spec.program = TAVIX_BINARY;
  spec.args = {"connect", link(), "--config", configPath};
  spec.env = env();
  spec.timeout = std::chrono::seconds(90);
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out, "");

  auto complete = server.RequestsTo("POST", kComplete);
  ASSERT_EQ(complete.size(), 1u);
  auto id = ReadFile(JoinPath(dir, "daemon.id"));
  ASSERT_TRUE(id);
  // The file ends in a newline that the reported id does not have.
  EXPECT_EQ(complete[0].JSONBody()["daemon_id"], TrimSpace(*id));
  EXPECT_EQ(complete[0].JSONBody()["agent_count"], 1);
  EXPECT_TRUE(failCodes().empty());
  EXPECT_TRUE(PathExists(JoinPath(dir, "connector-daemon/tavix")));
  Json h = daemon::probeDaemonHealth(port, std::chrono::seconds(2));
  EXPECT_TRUE(daemon::daemonAlive(h));
  expectSecretOnEveryCall({r->exitCode, r->out, r->err});
  // Nor does the daemon ever see the connection's secrets.
  const std::string secret = complete[0].JSONBody().value("request_secret", "");
  for (const char* log : {"daemon.log", "daemon.err.log"}) {
    // A log that does not exist reads as empty and passes.
    std::string text = ReadFile(JoinPath(dir, log)).value_or("");
    EXPECT_FALSE(Contains(text, secret)) << log;
    EXPECT_FALSE(Contains(text, kTicket)) << log;
  }
}

TEST_F(ConnectBinaryTest, ASignalDuringTheAuthorizationWaitReportsIt) {
  // The answer stays pending for good, so only the signal can end the wait.
  server.On("POST", kPoll, Reply::JSON(200, {{"status", "pending"}}));
  SubprocessSpec spec;
  spec.program = TAVIX_BINARY;
  spec.args = {"connect", link(), "--config", configPath};
  spec.env = env();
  spec.stderrMode = Stdio::Null();
  auto child = Subprocess::Start(spec);
  ASSERT_TRUE(child) << child.error().Message();
  // The code line is written just before the wait starts.
  std::string out;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  while (!Contains(out, "\n")) {
    char buf[256];
    auto n = child->ReadStdout(ctx, buf, sizeof buf);
    // Zero bytes mean that the program closed its output early; the test then fails at once and
    // does not loop until the timeout.
    ASSERT_TRUE(n && *n > 0) << out;
    out.append(buf, *n);
  }
  cancel();
  EXPECT_EQ(out, "{\"server\":\"" + server.URL() + "\",\"user_code\":\"WXYZ-\\u003c\\u0026\\u003e\"}\n");
  ASSERT_FALSE(child->Signal(SIGINT));
  auto st = child->Wait(Context::Background());
  ASSERT_TRUE(st);
  // An exit status, not a death by signal: the program catches the interrupt, sends its report and
  // then exits on its own.
  EXPECT_EQ(st->String(), "exit status 1");
  EXPECT_EQ(failCodes(), std::vector<std::string>{"authorization"});
}

}  // namespace
}  // namespace tavix::cmd
