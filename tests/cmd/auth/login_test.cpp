// The login command through the real command line: flag wiring and the flows it
// chooses, against a temporary HOME and the fake server.
#include "cmd/auth/login.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cmd/root.h"
#include "net/url.h"
#include "platform/browser.h"
#include "cmd/auth/login_fakes.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;
using testsupport::TempHome;
using namespace std::chrono_literals;
using testing::LoginRun;

// Each test gets its own home directory and fake login world, so config files and recorded calls
// do not leak between tests. The reference members are shorthands into world; through them a test
// can change the services that run() hands to the command.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
  }

  // Drives the whole command through cmd::Run with string streams in place of the console. Streams
  // and invocation are new on each call, while home, world and ctx last for the whole test, so a
  // second run() sees the config the first one saved. Pass terminal as false to imitate piped
  // input.
  LoginRun run(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
               std::string input = "", bool terminal = true) {
    std::istringstream in(input);
    std::ostringstream out, err;
    LoginInvocation inv;
    inv.login = login;
    inv.io.in = &in;
    inv.io.out = &out;
    inv.io.err = &err;
    inv.io.inIsTerminal = terminal;
    // The extra variables go on this run's own Env object; config() and seedConfig() keep reading
    // through home.env.
    Env env = home.env;
    for (const auto& kv : extraEnv) {
      // Splits at the first '=', so "A=b=c" sets A to "b=c". Entries must contain an '='.
      auto eq = kv.find('=');
      env.Set(kv.substr(0, eq), kv.substr(eq + 1));
    }
    inv.env = env;
    inv.ctx = ctx;
    inv.workDir = "/tmp";
    // The program name takes the place of argv[0], so tests list just what follows it.
    args.insert(args.begin(), "tavix");
    int code = cmd::Run(inv, args);
    return {code, out.str(), err.str()};
  }

  std::string serverEnv() { return "TAVIX_SERVER_URL=" + server.URL(); }
  std::string appEnv() { return "TAVIX_APP_URL=" + server.URL() + "/"; }
  // Reads the saved file back instead of any in-memory state. A load error is recorded without
  // ending the test, and the empty config returned then keeps the caller from dereferencing a
  // failed result.
  cli::CLIConfig config() {
    auto c = cli::LoadCLIConfigForProfile(home.env, "");
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : cli::CLIConfig{};
  }
  // ASSERT macros need a function returning void, and a failure here leaves this helper, not the
  // calling test.
  void seedConfig(const cli::CLIConfig& c) {
    ASSERT_FALSE(cli::SaveCLIConfigForProfile(home.env, "", c));
  }
  void postDeviceStart(Json body) { server.On("POST", "/api/cli/device-auth", Reply::JSON(200, body)); }

  TempHome home;
  // Must stay above the references below: members are initialised in declaration order, and those
  // bind to parts of world.
  testing::FakeLoginWorld world;
  FakeServer& server = world.server;
  LoginServices& login = world.services;
  std::vector<long long>& sleeps = world.sleeps;
  std::vector<std::string>& opened = world.opened;
  std::function<Error(const std::string&)>& onBrowser = world.onBrowser;
  Context ctx = Context::Background();
};

// --- token flow ------------------------------------------------------------------

TEST_F(LoginTest, TokenFlowStoresTheTokenInEveryForm) {
  const std::string token = "tavix_pat_0123456789abcdef";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string prompt;  // on standard error, before anything else; nothing on standard output
  };
  // The three ways to give a token: joined with '=', as a separate argument, and typed at the
  // prompt after a bare --token. The spaces around the typed token must be gone by the time it is
  // saved, since the config check compares with the bare token.
  const std::vector<Case> cases = {
      {{"login", "--token=" + token}, "", ""},
      {{"login", "--token", token}, "", ""},
      // On a terminal the typed token is not echoed, so the prompt line ends itself.
      {{"login", "--token"}, "  " + token + "  \n", "Enter your personal access token: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Seeded again for each case, so a value left by the previous login cannot satisfy the checks.
    // UserID and Channel must survive the login, while the stale workspace must be replaced.
    cli::CLIConfig seed;
    seed.UserID = "kept-user";
    seed.WorkspaceID = "stale";
    seed.Channel = "beta";
    seedConfig(seed);
    auto r = run(c.args, {serverEnv()}, c.input);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // rfind with position 0 matches at the start or not at all, which makes this a prefix test.
    EXPECT_EQ(r.err.rfind(c.prompt + "Authenticated as Ann", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Authenticated as Ann (ann@example.test)\nToken saved to config.\n"),
              std::string::npos)
        << r.err;
    // The star marks the workspace that became current, the same w1 the config must hold.
    EXPECT_NE(r.err.find("* One (w1)\n  Two (w2)\n"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find(token), std::string::npos) << "token printed";
    auto cfg = config();
    EXPECT_EQ(cfg.Token, token);
    EXPECT_EQ(cfg.ServerURL, server.URL());
    EXPECT_EQ(cfg.UserID, "kept-user");
    EXPECT_EQ(cfg.WorkspaceID, "w1");  // cleared by the login, then the first listed
    EXPECT_EQ(cfg.Channel, "beta");
    EXPECT_EQ(cfg.AppURL, "");  // not the cloud endpoint
    auto me = server.RequestsTo("GET", "/api/me");
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(me.front().Header("Authorization"), "Bearer " + token);
  }
}

// The file is compared byte for byte after the failed run, so a login that rewrote it with a valid
// config would be caught.
TEST_F(LoginTest, UnreadableConfigurationStopsTheLoginInsteadOfBeingReplaced) {
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  ASSERT_FALSE(WriteFileAtomic(home.Join(".tavix/config.json"), "{not json", 0600));
  auto r = run({"login", "--token", "tavix_pat_abc"}, {serverEnv()});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("parse CLI config"), std::string::npos) << r.err;
  EXPECT_EQ(*ReadFile(home.Join(".tavix/config.json")), "{not json");
}

// No flag asks for the device flow here; the non-terminal input selects it. Without --token the
// positional argument is not read as a token, so the saved one must be the token from the poll
// reply.
TEST_F(LoginTest, PipedInputSelectsTheDeviceFlowAndAPositionalArgumentAloneIsIgnored) {
  postDeviceStart({{"device_code", "dc"}, {"user_code", "X"}});
  // The first poll is already authorized, so no pending round has to be played.
  server.On("POST", "/api/cli/device-auth/poll",
            Reply::JSON(200, {{"status", "authorized"}, {"token", "tavix_pat_p"}}));
  auto r = run({"login", "tavix_pat_ignored"}, {serverEnv()}, "", /*terminal=*/false);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(config().Token, "tavix_pat_p");
}

// --- browser flow ----------------------------------------------------------------

struct Callback {
  std::string url, state;
};

// The callback address is itself a URL carried as a query value, so it is read through the query
// parser and not searched for in the raw text. Expects a URL with a '?'.
Callback parseLoginURL(const std::string& loginURL) {
  auto q = net::ParseQuery(loginURL.substr(loginURL.find('?') + 1));
  return {net::QueryValue(q, "cli_callback"), net::QueryValue(q, "cli_state")};
}

TEST_F(LoginTest, BrowserFlowTimesOutWithoutCallback) {
  // No callback ever arrives, so the flow waits this long before giving up; a short wait keeps the
  // test quick.
  login.callbackWait = 1ms;
  // DISPLAY imitates a desktop session, because the device flow is chosen by itself on headless
  // machines. The spaces around the host check that it is trimmed.
  auto r = run({"login", "--callback-host", " 192.0.2.7 "}, {serverEnv(), appEnv(), "DISPLAY=:0"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("timed out waiting for authentication"), std::string::npos) << r.err;
  ASSERT_EQ(opened.size(), 1u);
  // The prefix ends at the colon, which leaves the port out of the comparison.
  EXPECT_EQ(parseLoginURL(opened[0]).url.rfind("http://192.0.2.7:", 0), 0u) << opened[0];
}

// A blank --callback-host names no host, and setup signs in with the host of its own
// flag, trimmed, as login does.
TEST_F(LoginTest, BrowserFlowCallsBackAtTheHostOfLoginOrSetup) {
  login.callbackWait = 1ms;
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string callback;  // how the callback URL starts
  };
  const std::vector<std::string> selfHost = {"setup", "self-host", "--yes", "--server-url", server.URL(),
                                             "--app-url", server.URL()};
  // Takes the base arguments by value, so selfHost stays unchanged for the cases that reuse it.
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  for (const Case& c : std::vector<Case>{
           {"login, blank", {"login", "--callback-host", "  "}, "http://localhost:"},
           {"setup, given", with(selfHost, {"--callback-host", " 192.0.2.8 "}), "http://192.0.2.8:"},
           {"setup, blank", with(selfHost, {"--callback-host="}), "http://localhost:"},
           {"setup, absent", selfHost, "http://localhost:"},
       }) {
    SCOPED_TRACE(c.name);
    // The list of opened URLs lasts across the loop; without this the size check would fail from
    // the second case on.
    opened.clear();
    auto r = run(c.args, {serverEnv(), appEnv(), "DISPLAY=:0"});
    // The timeout is the expected ending. What matters is the URL handed to the browser before it.
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("timed out waiting for authentication"), std::string::npos) << r.err;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(parseLoginURL(opened[0]).url.rfind(c.callback, 0), 0u) << opened[0];
  }
}

// --- help ------------------------------------------------------------------------

TEST_F(LoginTest, HelpShowsTheFlags) {
  auto r = run({"login", "--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* text :
       {"tavix login [flags]", "--token string[=\"prompt\"]",
        "Host/IP the OAuth callback URL points at when the browser can reach this CLI directly. "
        "For SSH-only machines, use the printed tunnel hint instead.",
        "Use the device authorization flow: print a URL to open in any browser instead of "
        "starting a localhost callback. Auto-selected on headless/SSH machines."}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  // Two positional arguments are refused although one is accepted, which leaves room for the form
  // "--token value".
  auto extra = run({"login", "a", "b"});
  EXPECT_NE(extra.code, 0);
}

}  // namespace
}  // namespace tavix::cmd
