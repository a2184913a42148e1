// The sign-in flows driven with options records against a temporary HOME and the
// fake server, with the browser, clock and host name replaced.
#include "cmd/auth/login_flows.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/browser.h"
#include "cmd/auth/login_fakes.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::cmd {
using namespace cli;
namespace {

using testsupport::FakeServer;
using testsupport::Reply;
using testsupport::TempHome;
using namespace std::chrono_literals;
using testing::LoginRun;

// A token of "prompt" makes the flow read the token from the input stream; other values are
// checked as the token itself.
LoginOptions tokenOption(std::string token) {
  LoginOptions o;
  o.tokenGiven = true;
  o.token = std::move(token);
  return o;
}

// Asks for the device flow outright. Default options leave the choice between device and browser
// to the environment and the terminal.
LoginOptions deviceOption() {
  LoginOptions o;
  o.device = true;
  return o;
}

// Runs one sign-in per call of run() and keeps what tests adjust between calls: URLs, services,
// environment and context. The temporary home and the fake server belong to the fixture, so a
// second run() in the same test sees the configuration file and the requests left by the first.
class LoginFlowTest : public ::testing::Test {
 protected:
  // The server is known by default and the app URL is not. Tests that need the browser flow set
  // appURL themselves.
  LoginFlowTest() {
    serverURL = server.URL();
  }

  // The command's resolvers, reduced to what the flows rely on: a known server and app
  // URL, or the hint and the end of the command when there is none.
  LoginRun run(const LoginOptions& opts, std::vector<std::string> extraEnv = {},
               std::string input = "", bool terminal = true, std::istream* stream = nullptr) {
    // The streams and the session live only for this call. The lambdas below capture by reference,
    // which holds because runLogin returns before any of it goes out of scope.
    std::istringstream in(input);
    std::ostringstream out, err;
    LoginSession s;
    // A stream passed by the test takes the place of `input`, so that the test can see afterwards
    // how far it was read.
    s.io.in = stream ? stream : &in;
    s.io.out = &out;
    s.io.err = &err;
    s.io.inIsTerminal = terminal;
    s.env = home.env;
    // The variable carries a trailing slash that the resolver below does not return. The tests
    // expect URLs built from the form without it.
    if (!appURL.empty()) s.env.Set("TAVIX_APP_URL", appURL + "/");
    for (const auto& kv : extraEnv) {
      // Splits at the first '=', so a value may contain more of them: "DISPLAY=:0" sets DISPLAY to
      // ":0". An entry must contain '='. Entries are applied after the app URL and can therefore
      // replace it.
      auto eq = kv.find('=');
      s.env.Set(kv.substr(0, eq), kv.substr(eq + 1));
    }
    s.ctx = ctx;
    // Changes to the services, such as a shorter callbackWait, have to be made before run() is
    // called.
    s.services = login;
    s.serverURL = [&]() -> Result<std::string> {
      if (serverURL.empty()) return Fail(NewError("No server configured."));
      return serverURL;
    };
    s.appURL = [&]() -> Result<std::string> {
      if (appURL.empty()) return Fail(NewError("No app URL configured."));
      return appURL;
    };
    // Unlike serverURL above, an unknown server is an empty string here and not an error. This
    // lets the token flow fall back to the built-in cloud address.
    s.serverURLIfKnown = [&]() -> Result<std::string> { return serverURL; };
    s.hasCommand = hasCommand;
    // Reads the file anew on each call, from the plain home environment without the extra entries.
    // A file that cannot be read counts as having no token.
    s.token = [&]() -> Result<std::string> {
      auto cfg = LoadCLIConfigForProfile(home.env, "");
      return cfg ? cfg->Token : "";
    };
    // The fixture's callbackHost overwrites the one in `opts`, so a test sets the member and not
    // the option.
    LoginOptions withHost = opts;
    withHost.callbackHost = callbackHost;
    Error e = runLogin(s, withHost);
    std::string errText = err.str();
    // The final error is appended to the printed text, so one search in `err` covers both what the
    // flow printed and why it ended.
    if (e) errText += e.Message();
    return {e ? ExitCodeFor(e) : 0, out.str(), errText};
  }

  // Reads back what a run saved. A failed load is recorded as a test failure and gives an empty
  // record, so the remaining checks still run.
  CLIConfig config() {
    auto c = LoadCLIConfigForProfile(home.env, "");
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : CLIConfig{};
  }
  void seedConfig(const CLIConfig& c) { ASSERT_FALSE(SaveCLIConfigForProfile(home.env, "", c)); }
  void postDeviceStart(Json body) { server.On("POST", "/api/cli/device-auth", Reply::JSON(200, body)); }

  TempHome home;
  testing::FakeLoginWorld world;
  // References into `world`, which must stay declared above them because members are initialised
  // in declaration order. A change through either name reaches the next run().
  FakeServer& server = world.server;
  std::string serverURL, appURL, callbackHost;
  // Empty unless a test sets it. The daemon hint is still printed then, so an empty function
  // counts as the command being there.
  std::function<bool(std::string_view)> hasCommand;
  LoginServices& login = world.services;
  std::vector<long long>& sleeps = world.sleeps;
  std::vector<std::string>& opened = world.opened;
  std::function<Error(const std::string&)>& onBrowser = world.onBrowser;
  Context ctx = Context::Background();
};

// With no server known, both saved URLs are the built-in address, here pointed at the fake server.
// The token also shows that a tavix_node_pat_ prefix is accepted.
TEST_F(LoginFlowTest, TokenFlowWithoutServerUsesTheCloudEndpoint) {
  login.defaultCloudServerURL = server.URL();
  serverURL.clear();
  auto r = run(tokenOption("tavix_node_pat_x"));
  ASSERT_EQ(r.code, 0) << r.err;
  auto cfg = config();
  EXPECT_EQ(cfg.ServerURL, server.URL());
  EXPECT_EQ(cfg.AppURL, server.URL());
}

TEST_F(LoginFlowTest, TokenFlowFailuresLeaveTheConfigurationAlone) {
  struct Case {
    std::string token;
    std::string input;
    std::string err;
  };
  // The last two cases differ in what was read: input that ends at once is "no input", while a
  // line of blanks is read, trimmed to nothing and refused as a missing token.
  const std::vector<Case> cases = {
      {"ghp_nope", "", "invalid token format: must start with"},
      {"prompt", "", "no input"},
      {"prompt", "   \n", "token is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(tokenOption(c.token), {}, c.input);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Format and prompt errors must be found locally: a malformed token is never sent anywhere.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));

  // This token has a valid prefix, so it passes the local check and is turned down by the server.
  // The file is written only after the server has accepted the token, so a 401 leaves none behind.
  server.On("GET", "/api/me", Reply::JSON(401, {{"error", "bad token"}}));
  auto r = run(tokenOption("tavix_pat_rejected"));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Could not sign in with that token"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));
}

TEST_F(LoginFlowTest, UnreadableConfigurationStopsEveryFlowBeforeAnyRequest) {
  const std::string file = home.Join(".tavix/config.json");
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  ASSERT_FALSE(WriteFileAtomic(file, "{not json", 0600));
  // The server URL in the file is unknown: a token must not go to the built-in cloud
  // address instead (here the fake server stands in for it).
  login.defaultCloudServerURL = server.URL();
  serverURL.clear();
  appURL = server.URL();
  onBrowser = [](const std::string&) { return NewError("no browser"); };
  // The empty options record leads to the browser flow because the run below has a terminal and a
  // display.
  const std::vector<std::pair<std::string, LoginOptions>> flows = {
      {"token", tokenOption("tavix_pat_abc")}, {"device", deviceOption()}, {"browser", {}}};
  for (const auto& [name, opts] : flows) {
    SCOPED_TRACE(name);
    // On Linux a display variable keeps default options from falling into the device flow. It
    // makes no difference to the other two flows, which are chosen by their options.
    auto r = run(opts, {"DISPLAY=:0"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("parse CLI config " + file + ": "), std::string::npos) << r.err;
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(opened.empty());
    // A failed sign-in must leave the damaged file byte for byte as it was, not replace it with a
    // fresh configuration.
    EXPECT_EQ(*ReadFile(file), "{not json");
  }
}

TEST_F(LoginFlowTest, TokenPromptReadsOneBoundedLine) {
  // A line of exactly the limit is read (and then checked like any token); one byte
  // more is refused without reading on.
  auto full = run(tokenOption("prompt"), {}, std::string(kMaxTokenLine, 'a') + "\nrest");
  // The line has no valid prefix, so a complaint about the format shows it was accepted by length.
  // "token too long" here would mean the limit is off by one.
  EXPECT_NE(full.err.find("invalid token format"), std::string::npos) << full.err.substr(0, 200);

  // 10 MiB without a line break, so only the length limit can stop the reader.
  std::istringstream flood(std::string(10u << 20, 'a'));
  auto r = run(tokenOption("prompt"), {}, "", true, &flood);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("token too long"), std::string::npos) << r.err.substr(0, 200);
  // One byte past the limit is enough to know that the line is too long. If the reader had run
  // into the end of the stream, tellg() would give -1, which becomes a huge number in the cast and
  // fails this check too.
  EXPECT_LE(static_cast<std::size_t>(flood.tellg()), kMaxTokenLine + 1);
}

// --- device flow -----------------------------------------------------------------

TEST_F(LoginFlowTest, DeviceFlowCompletesAfterPendingAndSlowDownAnswers) {
  // The verification address points elsewhere on purpose: with an app URL set, the printed link is
  // built from that instead. The blank in the user code has to come out as '+' in the link but
  // stay a blank in the line to compare.
  postDeviceStart({{"device_code", "dc-1"}, {"user_code", "AB CD"},
                   {"verification_uri", "https://elsewhere/verify"},
                   {"expires_in", 600}, {"interval", 2}});
  appURL = server.URL();
  // Each poll comes after a wait, and the interval of 2 is raised to 5. The run goes: wait 5,
  // pending; wait 5, 429, interval now 10; wait 10, pending; wait 10, authorized.
  server.OnSequence("POST", "/api/cli/device-auth/poll",
                    {Reply::JSON(200, {{"status", "pending"}}), Reply::Status(429, "slow down"),
                     Reply::JSON(200, {{"status", "pending"}}),
                     Reply::JSON(200, {{"status", "authorized"}, {"token", "tavix_pat_dev"}})});
  auto r = run(deviceOption());
  ASSERT_EQ(r.code, 0) << r.err;
  // At least 5 s between polls, 5 s more from the 429 on.
  EXPECT_EQ(sleeps, (std::vector<long long>{5, 5, 10, 10}));
  EXPECT_NE(r.err.find("    " + server.URL() + "/device-auth?user_code=AB+CD\n"
                       "  Confirm the code matches: AB CD\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Waiting for authorization... (Ctrl+C to cancel; fallback: tavix login "
                       "--token <token>)\n"),
            std::string::npos);
  auto start = server.RequestsTo("POST", "/api/cli/device-auth");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].JSONBody()["client_name"], "tavix-cli (testhost)");
  // The poll identifies itself by the device code from the start answer, not by the user code
  // shown in the terminal.
  EXPECT_EQ(server.RequestsTo("POST", "/api/cli/device-auth/poll")[0].JSONBody()["device_code"],
            "dc-1");
  // The polled token is saved as it is, without the exchange the browser flow makes. Of the two
  // workspaces listed, the first becomes the default.
  auto cfg = config();
  EXPECT_EQ(cfg.Token, "tavix_pat_dev");
  EXPECT_EQ(cfg.UserID, "u1");
  EXPECT_EQ(cfg.AppURL, server.URL());
  EXPECT_EQ(cfg.ServerURL, server.URL());
  EXPECT_EQ(cfg.WorkspaceID, "w1");
}

TEST_F(LoginFlowTest, DeviceFlowStopsAtItsDeadlineWhenTheServerOnlySaysSlowDown) {
  postDeviceStart({{"device_code", "dc"}, {"user_code", "X"}, {"expires_in", 60}, {"interval", 5}});
  // The same answer to every poll: a 429 lengthens the interval but must not move the deadline, or
  // this flow would never end.
  server.On("POST", "/api/cli/device-auth/poll", Reply::Status(429, "slow down"));
  auto r = run(deviceOption());
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("timed out waiting for authorization: "), std::string::npos) << r.err;
  // Deadline 60 s + 30 s; the waits grow 5, 10, 15, ... and the poll at 105 s is the
  // first one past it.
  EXPECT_EQ(sleeps, (std::vector<long long>{5, 10, 15, 20, 25, 30}));
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));
}

TEST_F(LoginFlowTest, DeviceFlowEndings) {
  struct Case {
    Json poll;
    std::string err;
  };
  // Besides refusals by the server, an "authorized" answer whose token is absent or not a string
  // is a failure as well. The last case checks that control characters in the server's error are
  // written out as text and do not reach the terminal.
  const std::vector<Case> cases = {
      {{{"status", "denied"}, {"error", "access denied"}},
       "sign-in failed: access denied. Run `tavix login` again"},
      {{{"status", "expired"}}, "sign-in failed: device code expired. Run `tavix login` again"},
      {{{"status", "authorized"}}, "server reported authorization but returned no token"},
      {{{"status", "authorized"}, {"token", 123}}, "server reported authorization but returned no token"},
      {{{"status", "denied"}, {"error", "no\x1b[2J"}}, "sign-in failed: no\\x1b[2J. Run"},
  };
  // Zero stands for the defaults: a lifetime of 900 s, which with 30 s of grace gives the 930 s
  // below, and 5 s between polls.
  postDeviceStart({{"device_code", "dc"}, {"user_code", "X"}, {"expires_in", 0}, {"interval", 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    server.On("POST", "/api/cli/device-auth/poll", Reply::JSON(200, c.poll));
    auto r = run(deviceOption());
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Pending until the 930 s deadline of an answer without a lifetime.
  sleeps.clear();
  // The deadline itself is not yet past it: 186 waits of 5 s make exactly 930 s, so a 187th wait
  // follows before the flow gives up.
  server.On("POST", "/api/cli/device-auth/poll", Reply::JSON(200, {{"status", "pending"}}));
  auto r = run(deviceOption());
  EXPECT_NE(r.err.find("the code has expired"), std::string::npos) << r.err;
  EXPECT_EQ(sleeps.size(), 187u);  // 5 s apart: the first poll past 930 s is at 935 s
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));
}

TEST_F(LoginFlowTest, DeviceFlowHoldsTheServersNumbersWithinBounds) {
  struct Case {
    const char* name;
    Json start;
    std::vector<Reply> polls;
    std::vector<long long> sleeps;
    bool succeeds;
  };
  const Reply pending = Reply::JSON(200, {{"status", "pending"}});
  const Reply authorized = Reply::JSON(200, {{"status", "authorized"}, {"token", "tavix_pat_d"}});
  // Traces: the huge floats become 86400 each, so the deadline is 86430; the first poll at 86400
  // is in time and the second, at 172800, is not. In the last case the 429 raises 86398 to 86403,
  // which is cut to 86400, and the next poll at 172798 is past 86430. Negative or fractional
  // intervals below 5 become 5, and both integer maxima are cut to a day before they can overflow
  // the clock arithmetic.
  const std::vector<Case> cases = {
      // At most a day between polls and a day of lifetime, plus the 30 s of grace.
      {"huge floats", {{"expires_in", 1e300}, {"interval", 1e300}}, {pending}, {86400, 86400}, false},
      {"largest integers",
       {{"expires_in", std::numeric_limits<std::int64_t>::max()}, {"interval", -3}},
       {pending, authorized}, {5, 5}, true},
      {"unsigned", {{"expires_in", 18446744073709551615ull}, {"interval", 2.5}}, {authorized}, {5}, true},
      // Each 429 adds 5 s, up to the day.
      {"slow down", {{"expires_in", 86400}, {"interval", 86398}}, {Reply::Status(429, "slow")},
       {86398, 86400}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the record of waits is cleared. The fake clock runs on from case to case, so each
    // deadline has to be measured from the start of its own run.
    sleeps.clear();
    Json start = c.start;
    start["device_code"] = "dc";
    start["user_code"] = "X";
    postDeviceStart(start);
    server.OnSequence("POST", "/api/cli/device-auth/poll", c.polls);
    auto r = run(deviceOption());
    EXPECT_EQ(r.code == 0, c.succeeds) << r.err;
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

// --- browser flow ----------------------------------------------------------------

struct Callback {
  // The address of the local callback server, and the value a callback must bring back to be
  // accepted.
  std::string url, state;
};

// Takes apart the URL handed to the browser. The callback address is percent-encoded inside the
// query, and comes out decoded, ready to be called.
Callback parseLoginURL(const std::string& loginURL) {
  auto q = net::ParseQuery(loginURL.substr(loginURL.find('?') + 1));
  return {net::QueryValue(q, "cli_callback"), net::QueryValue(q, "cli_state")};
}

// Plays the browser's part with a plain request. On a transport failure it records a test failure
// and returns an empty response, so callers can read the status without a check of their own.
net::HttpResponse get(const std::string& url) {
  net::HttpClient client(5s);
  net::HttpRequest req;
  req.url = url;
  auto resp = client.Do(Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::HttpResponse{};
}

TEST_F(LoginFlowTest, BrowserFlowSavesOnlyOnTheRightState) {
  appURL = server.URL();
  server.On("POST", "/api/tokens", Reply::JSON(200, {{"token", "tavix_pat_issued"}}));
  std::vector<std::pair<int, std::string>> refusals;
  std::string successType, successBody;
  // This runs inside the flow's call to open the browser and gets its answers before returning.
  // The callback server must therefore already be serving, on another thread, when the URL is
  // handed out.
  onBrowser = [&](const std::string& loginURL) -> Error {
    Callback cb = parseLoginURL(loginURL);
    EXPECT_TRUE(HasPrefix(cb.url, "http://localhost:")) << cb.url;
    EXPECT_EQ(cb.state.size(), 32u);
    // The token is checked before the state: a right state without a token is "missing token",
    // while a token with a wrong or absent state is refused for the state.
    for (const std::string& query : std::vector<std::string>{
             "?state=" + cb.state, "?token=browser-tok&state=wrong", "?token=browser-tok"}) {
      auto resp = get(cb.url + query);
      refusals.emplace_back(resp.status, TrimSpace(resp.body));
      // Checked after each refusal, since a token that arrives with the wrong state must not be
      // exchanged.
      EXPECT_TRUE(server.RequestsTo("POST", "/api/tokens").empty());
    }
    // Sent to the same server after three refusals: a bad callback does not end the wait or use up
    // the state.
    auto ok = get(cb.url + "?token=browser-tok&state=" + cb.state);
    EXPECT_EQ(ok.status, 200);
    successType = ok.headers.Get("Content-Type");
    successBody = ok.body;
    return {};
  };
  auto r = run({}, {"DISPLAY=:0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(refusals, (std::vector<std::pair<int, std::string>>{
                          {400, "missing token"},
                          {400, "invalid state parameter"},
                          {400, "invalid state parameter"}}));
  EXPECT_EQ(successType, "text/html");
  EXPECT_NE(successBody.find("<title>Tavix — Authenticated</title>"), std::string::npos);
  EXPECT_NE(successBody.find("Authentication successful"), std::string::npos);

  ASSERT_EQ(opened.size(), 1u);
  // The prefix stops at the encoded colon because the port differs from run to run.
  EXPECT_TRUE(HasPrefix(opened[0], server.URL() + "/login?cli_callback=http%3A%2F%2Flocalhost%3A"));
  EXPECT_NE(r.err.find("Opening browser to authenticate...\nIf the browser didn't open, visit:\n  " +
                       opened[0] + "\n\nWaiting for authentication...\n"),
            std::string::npos)
      << r.err;
  auto issued = server.RequestsTo("POST", "/api/tokens");
  ASSERT_EQ(issued.size(), 1u);
  // The token from the callback serves only to ask for the lasting one. What ends up in the
  // configuration below is the issued token.
  EXPECT_EQ(issued[0].Header("Authorization"), "Bearer browser-tok");
  EXPECT_EQ(issued[0].JSONBody(), Json({{"name", "CLI (testhost)"}, {"expires_in_days", 90}}));
  auto cfg = config();
  EXPECT_EQ(cfg.Token, "tavix_pat_issued");
  EXPECT_EQ(cfg.UserID, "u1");
  EXPECT_EQ(cfg.AppURL, server.URL());
  EXPECT_EQ(cfg.WorkspaceID, "w1");
}

TEST_F(LoginFlowTest, BrowserFlowNeedsAStringTokenFromTheExchange) {
  appURL = server.URL();
  onBrowser = [&](const std::string& loginURL) -> Error {
    Callback cb = parseLoginURL(loginURL);
    // The browser sees success in each of these cases. The failed exchange shows up only in the
    // terminal and the exit code.
    EXPECT_EQ(get(cb.url + "?token=browser-tok&state=" + cb.state).status, 200);
    return {};
  };
  // The last answer is broken JSON holding part of a token. It must fail like the others, and the
  // fragment must not appear in the error message, which is checked below.
  const std::vector<std::pair<std::string, Reply>> answers = {
      {"no token", Reply::JSON(200, Json::object())},
      {"number", Reply::JSON(200, {{"token", 12}})},
      {"empty", Reply::JSON(200, {{"token", ""}})},
      {"null", Reply::JSON(200, {{"token", nullptr}})},
      {"cut short", Reply::Text(200, R"({"token": "tavix_pat_half)")},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    server.On("POST", "/api/tokens", answer);
    auto r = run({}, {"DISPLAY=:0"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("Sign-in did not complete"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Authenticated as"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tavix_pat_half"), std::string::npos) << r.err;
    // Without a usable token the flow stops before it asks who the user is.
    EXPECT_TRUE(server.RequestsTo("GET", "/api/me").empty());
    EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));
  }
}

// A raw connection to the callback server, for what a browser would never send.
struct RawConnection {
  // A failed connect is only kept in `connected`; callers must look at it before they draw
  // conclusions from closedWithin.
  explicit RawConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Owns the descriptor, yet the type can still be copied, and a copy would close it a second
  // time. Hold these through a pointer when they go into a container that may move its elements.
  ~RawConnection() { ::close(fd); }
  // Whether the server closed the connection within `ms` (without sending anything).
  bool closedWithin(int ms) const {
    // The socket becomes readable both when data arrives and when the peer closes, so the read
    // below has to tell the two apart.
    pollfd p{fd, POLLIN, 0};
    // A timeout and a failed poll both count as still open.
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    // 0 is an orderly close and -1 a reset; a byte received means the server answered, which is
    // not what is asked.
    return ::recv(fd, &c, 1, 0) <= 0;
  }
  int fd = -1;
  bool connected = false;
};

// Gives 0 for a URL that does not parse. The port has to be spelled out in the URL, as std::stoi
// throws when there are no digits.
int portOf(const std::string& url) {
  auto u = net::ParseURL(url);
  return u ? std::stoi(u->Port()) : 0;
}

TEST_F(LoginFlowTest, CallbackServerTakesNoFloodOfBodiesOrConnections) {
  appURL = server.URL();
  // The cut of a silent connection, shortened from its 10 s so the test need not wait,
  // yet long enough that a loaded machine still sees the held connections open first.
  login.callbackHeaderTimeout = 1500ms;
  server.On("POST", "/api/tokens", Reply::JSON(200, {{"token", "tavix_pat_issued"}}));
  int bodyStatus = 0;
  bool extraClosed = false, idleKeptAtFirst = false, idleCut = false;
  onBrowser = [&](const std::string& loginURL) -> Error {
    Callback cb = parseLoginURL(loginURL);
    net::HttpClient client(5s);
    net::HttpRequest big;
    big.method = "POST";
    big.url = cb.url;
    // 64 KiB, more than the callback server takes; it answers 413. A status of -1 below stands for
    // no answer at all.
    big.body = std::string(64 << 10, 'x');
    auto resp = client.Do(Context::Background(), big);
    bodyStatus = resp ? resp->status : -1;
    // A neighbour opens connections and sends nothing: past a handful they are cut
    // at once, and those it holds are cut when their request head is overdue.
    std::vector<std::unique_ptr<RawConnection>> idle;
    // These eight must be open before `extra` connects, so that it is the ninth and the one over
    // the limit.
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(portOf(cb.url)));
    RawConnection extra(portOf(cb.url));
    // Looked at first and without waiting: the check of `extra` below may take up to 2000 ms,
    // longer than the 1500 ms after which silent connections are cut.
    idleKeptAtFirst = idle.front()->connected && !idle.front()->closedWithin(0);
    extraClosed = extra.connected && extra.closedWithin(2000);
    idleCut = true;
    // Once one connection has stayed open, the && skips the remaining checks, so a failure costs
    // one wait of 5 s and not eight.
    for (const auto& c : idle) idleCut = idleCut && c->closedWithin(5000);
    // The neighbour still holds its sockets; the genuine callback gets through anyway.
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Retried because a place comes free only when the server has dealt with a cut connection,
      // which may be shortly after the client sees the close. The pauses add up to 2 s at most.
      net::HttpRequest req;
      req.url = cb.url + "?token=browser-tok&state=" + cb.state;
      auto ok = client.Do(Context::Background(), req);
      if (ok && ok->status == 200) return {};
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the callback never got through";
    return {};
  };
  auto r = run({}, {"DISPLAY=:0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(bodyStatus, 413);
  EXPECT_TRUE(extraClosed);
  EXPECT_TRUE(idleKeptAtFirst);
  EXPECT_TRUE(idleCut);
  EXPECT_EQ(config().Token, "tavix_pat_issued");
}

TEST_F(LoginFlowTest, ServerTextIsEscapedAndHintsNameTheWorkspaceCommands) {
  // These answers replace the defaults of the fake world. Each \x escape is followed by a
  // character that is not a hex digit; otherwise C++ would read that digit as part of the escape.
  server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}, {"name", "Ann\x1b[2J"}, {"email", "a\x07@x"}}));
  server.On("GET", "/api/workspaces",
            Reply::JSON(200, Json::array({{{"id", "w1"}, {"name", "One\x1b]0;t\x07"}},
                                          {{"id", "w2"}, {"name", "Two"}}})));
  // With no command available the daemon hint has to go, while the hint for switching workspaces
  // stays.
  hasCommand = [](std::string_view) { return false; };
  auto r = run(tokenOption("tavix_pat_a"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Authenticated as Ann\\x1b[2J (a\\x07@x)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("* One\\x1b]0;t\\x07 (w1)"), std::string::npos) << r.err;
  // The escaped form contains a backslash and letters, so a single raw escape byte anywhere in the
  // output is a leak.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find("daemon start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nUse 'tavix workspace switch <id|slug>' to change the default workspace.\n"),
            std::string::npos)
      << r.err;
}

// The hint to start the daemon is for a user who signs in alone; a setup that starts
// the daemon itself right after does not tell them to.
TEST_F(LoginFlowTest, TheDaemonHintIsLeftOutWhenTheCallerStartsTheDaemon) {
  server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}, {"name", "Ann"}, {"email", "a@x"}}));
  server.On("GET", "/api/workspaces", Reply::JSON(200, Json::array({{{"id", "w1"}, {"name", "One"}}})));
  const std::string hint = "Run 'tavix daemon start' to start your local agent runtime.";
  for (bool follows : {false, true}) {
    LoginOptions opts = tokenOption("tavix_pat_a");
    opts.daemonStartFollows = follows;
    auto r = run(opts);
    ASSERT_EQ(r.code, 0) << r.err;
    // One comparison for both directions: the hint must be missing when `follows` is true and
    // present when it is false.
    EXPECT_EQ(r.err.find(hint) == std::string::npos, follows) << r.err;
  }
}

TEST_F(LoginFlowTest, BrowserFlowWithOnlyAWrongStateChangesNothing) {
  appURL = server.URL();
  // The context is cancelled from inside the browser callback below, which ends the wait at once
  // instead of after callbackWait.
  auto cancelable = WithCancel(Context::Background());
  ctx = cancelable.first;
  CancelFunc cancel = cancelable.second;
  int status = 0;
  onBrowser = [&](const std::string& loginURL) -> Error {
    status = get(parseLoginURL(loginURL).url + "?token=forged&state=0123").status;
    cancel();  // the user gives up
    // A browser that fails to open is only reported. The flow would go on waiting for the user to
    // visit the URL by hand, so it is the cancel above that ends it.
    return NewError("no browser");
  };
  auto r = run({}, {"DISPLAY=:0"});
  EXPECT_EQ(status, 400);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Could not open browser automatically.\n"), std::string::npos);
  EXPECT_TRUE(server.RequestsTo("POST", "/api/tokens").empty());
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));
}

// The listening socket of this process bound to `port`, or -1.
// A callback server that can no longer accept ends the wait with its failure, long
// before the wait's own end.
TEST_F(LoginFlowTest, BrowserFlowEndsWhenTheCallbackServerFails) {
  appURL = server.URL();
  // Long enough that ending by timeout would be noticed, and it would give a different message
  // from the one checked below.
  login.callbackWait = 60s;
  std::string port;
  onBrowser = [&](const std::string& loginURL) -> Error {
    const std::string cb = parseLoginURL(loginURL).url;  // http://localhost:<port>/callback
    port = cb.substr(cb.rfind(':') + 1, cb.rfind('/') - cb.rfind(':') - 1);
    // A listener shut down under the server accepts nothing ever again.
    const int fd = testsupport::ListenerOnPort(std::stoi(port));
    EXPECT_GE(fd, 0) << "no listener on " << port;
    if (fd >= 0) {
      // Shut down, not closed: the descriptor still belongs to the server. Closing it here would
      // let the number be reused while the server goes on using it.
      EXPECT_EQ(::shutdown(fd, SHUT_RD), 0);
    }
    return {};
  };
  auto r = run({}, {"DISPLAY=:0"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("local server error: accept tcp 127.0.0.1:" + port + ": "), std::string::npos) << r.err;
  EXPECT_TRUE(server.RequestsTo("POST", "/api/tokens").empty());
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));
}

TEST_F(LoginFlowTest, BrowserFlowTimesOutWithoutCallback) {
  appURL = server.URL();
  login.callbackWait = 1ms;
  // An address from the range reserved for documentation. It only has to show up in the callback
  // URL, since no callback is ever sent.
  callbackHost = "192.0.2.7";
  auto r = run({}, {"DISPLAY=:0"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("timed out waiting for authentication"), std::string::npos) << r.err;
  // The fake browser notes the URL before it reports failure, so the address can be checked even
  // though nothing was opened.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(parseLoginURL(opened[0]).url.rfind("http://192.0.2.7:", 0), 0u) << opened[0];
}

// --- workspaces ------------------------------------------------------------------

TEST_F(LoginFlowTest, AccountWithoutWorkspaces) {
  // With no app URL there is no page to open, so the flow gives advice and ends well without
  // waiting.
  server.On("GET", "/api/workspaces", Reply::JSON(200, Json::array()));
  auto r = run(tokenOption("tavix_pat_a"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\nNo workspaces found.\nCreate a workspace in the web dashboard, then run "
                       "'tavix login' again.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(config().WorkspaceID, "");

  // With an app URL it opens the creation page and waits until one exists.
  appURL = server.URL();
  // The first list is empty and opens the page. Then come 2 s and another empty list, and 2 s and
  // the new workspace: three lists, two waits.
  server.OnSequence("GET", "/api/workspaces",
                    {Reply::JSON(200, Json::array()), Reply::JSON(200, Json::array()),
                     Reply::JSON(200, Json::array({{{"id", "w9"}, {"name", "New"}}}))});
  sleeps.clear();
  r = run(tokenOption("tavix_pat_a"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(opened.back(), server.URL() + "/workspaces/new");
  EXPECT_EQ(sleeps, (std::vector<long long>{2, 2}));
  EXPECT_NE(r.err.find("\nFound 1 workspace(s):\n* New (w9)\n"), std::string::npos) << r.err;
  EXPECT_EQ(config().WorkspaceID, "w9");

  // A failing list is a hint, not a failure of the login.
  appURL.clear();
  server.On("GET", "/api/workspaces", Reply::Status(500, "boom"));
  r = run(tokenOption("tavix_pat_a"));
  // The token was accepted, so the exit code stays 0; only the choice of a workspace is left to
  // the user.
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("\nCould not auto-configure workspaces: list workspaces: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Run 'tavix workspace list' and 'tavix workspace watch <id>' to set up "
                       "manually.\n"),
            std::string::npos);
}

// --- decisions ------------------------------------------------------------------

TEST(LoginDecisionTest, DeviceFlowChoice) {
  struct Case {
    std::string os;
    std::vector<std::string> env;
    bool tty;
    bool want;
  };
  // No terminal or an SSH session means the device flow, and so does Linux without a display.
  // Variables holding only blanks count as unset: a blank SSH_CONNECTION does not force the device
  // flow, and a blank BROWSER does not prevent it.
  const std::vector<Case> cases = {
      {"darwin", {}, true, false},
      {"darwin", {"SSH_TTY=/dev/pts/1"}, true, true},
      {"darwin", {"SSH_CONNECTION=  "}, true, false},
      {"darwin", {}, false, true},
      {"linux", {}, true, true},
      {"linux", {"WAYLAND_DISPLAY=wayland-0"}, true, false},
      {"freebsd", {"BROWSER= "}, true, true},
      {"windows", {}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldUseDeviceFlow(c.os, Env::FromList(c.env), c.tty), c.want)
        << c.os << " " << (c.env.empty() ? "" : c.env[0]) << " tty=" << c.tty;
  }
}

TEST(LoginDecisionTest, CallbackBinding) {
  using Pair = std::pair<std::string, std::string>;
  // Takes the place of the lookup of this machine's outbound address, so the results do not depend
  // on the network of the test machine.
  auto lookup = [](std::optional<std::string> ip) {
    return [ip](const std::string&) { return ip; };
  };
  const std::string srv = "http://10.0.0.5:8080";
  // A given host is trimmed and wins over the address that the lookup would have found.
  EXPECT_EQ(resolveCallbackBinding(" cb.local ", srv, "http://10.0.0.5:3000", lookup("10.0.0.9")),
            Pair("cb.local", "0.0.0.0"));
  // If the lookup finds nothing, the private address from the URLs is used.
  EXPECT_EQ(resolveCallbackBinding("", srv, "http://10.0.0.5:3000", lookup(std::nullopt)),
            Pair("10.0.0.5", "0.0.0.0"));
  // The app is on a private address that is not this machine's, so the browser is sent to this
  // machine's own address, 192.168.1.7.
  EXPECT_EQ(resolveCallbackBinding("", srv, "http://192.168.1.2", lookup("192.168.1.7")),
            Pair("192.168.1.7", "0.0.0.0"));
  // The outbound address equals the app's: the app runs on this machine, and loopback is enough.
  EXPECT_EQ(resolveCallbackBinding("", srv, "http://172.16.3.4", lookup("172.16.3.4")),
            Pair("localhost", "127.0.0.1"));
  EXPECT_EQ(resolveCallbackBinding("", srv, "https://app.example.test", lookup("10.1.1.1")),
            Pair("localhost", "127.0.0.1"));
  EXPECT_EQ(resolveCallbackBinding("", srv, "http://172.32.0.1", lookup("10.1.1.1")),
            Pair("localhost", "127.0.0.1"));
  EXPECT_EQ(urlPrivateIP("http://[fd00::1]:80/x"), std::optional<std::string>("fd00::1"));
  // The route to a loopback server leaves from a loopback address.
  EXPECT_EQ(detectOutboundIP("http://127.0.0.1:9"), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(detectOutboundIP("not a url"), std::nullopt);
}

TEST(LoginDecisionTest, Instructions) {
  const std::string plain = "If the browser didn't open, visit:\n  U\n\nWaiting for authentication...\n";
  // Port forwarding is explained only when both hold: an SSH session and a loopback callback host.
  // The first two calls each lack one of them.
  EXPECT_EQ(browserLoginInstructions("U", "localhost", 4321, false), plain);
  EXPECT_EQ(browserLoginInstructions("U", "10.0.0.2", 4321, true), plain);
  EXPECT_EQ(browserLoginInstructions("U", "[::1]", 4321, true),
            "If the browser didn't open, visit:\n  U\n\nRemote SSH session detected. Before "
            "opening that URL on your local computer, forward the callback port in another "
            "terminal:\n  ssh -L 4321:127.0.0.1:4321 <user>@<remote-host>\nThen open the URL "
            "above in your local browser.\n\nWaiting for authentication...\n");
  for (const char* h : {"localhost", " 127.0.0.2 ", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(callbackHostIsLoopback(h)) << h;
  }
  for (const char* h : {"10.0.0.1", "example.test", ""}) EXPECT_FALSE(callbackHostIsLoopback(h)) << h;

  deviceAuthStartResponse start{"dc", "A&B", "https://v", "https://v?c=1", 0, 0};
  // The app URL loses its blanks and its trailing slash. The '&' must be encoded, or the user code
  // would end at "A" and "B" would become a parameter of its own.
  EXPECT_EQ(deviceVerificationURL(" http://app/ ", start), "http://app/device-auth?user_code=A%26B");
  // Without an app URL the server's complete address is preferred, as it already carries the code.
  EXPECT_EQ(deviceVerificationURL("", start), "https://v?c=1");
  start.VerificationURIComplete.clear();
  // With no user code there is nothing to put into the app's link, so the server's plain address
  // is used even though an app URL is given.
  EXPECT_EQ(deviceVerificationURL("http://app", {"dc", "", "https://v", "", 0, 0}), "https://v");
}

TEST(BrowserTest, LaunchersAndFailures) {
  auto linux = platform::browserCommandsForOS("linux", "http://x");
  ASSERT_TRUE(linux);
  EXPECT_EQ(*linux, (std::vector<platform::browserCommand>{{"xdg-open", {"http://x"}}}));
  auto mac = platform::browserCommandsForOS("darwin", "http://x");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->front().program, "open");
  auto win = platform::browserCommandsForOS("windows", "http://x/it's");
  ASSERT_TRUE(win);
  ASSERT_EQ(win->size(), 3u);
  // PowerShell writes a quote inside a single-quoted string as two quotes. Left single, it would
  // end the string in the middle of the URL.
  EXPECT_EQ(win->at(2).args.back(), "Start-Process -FilePath 'http://x/it''s'");
  auto other = platform::browserCommandsForOS("plan9", "u");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unsupported platform: plan9");

  std::vector<std::string> started;
  // Takes the place of starting a process: it notes the program and reports failure, so the test
  // launches nothing.
  auto failing = [&](const platform::browserCommand& c) {
    started.push_back(c.program);
    return NewError("boom");
  };
  // The launchers are tried in order, and when all have failed, the message names each with its
  // own reason.
  Error err = platform::openBrowser("http://x", Env{}, "windows", failing);
  EXPECT_EQ(err.Message(), "failed to open browser (rundll32: boom; cmd: boom; powershell: boom)");
  started.clear();
  auto secondWorks = [&](const platform::browserCommand& c) -> Error {
    started.push_back(c.program);
    return c.program == "cmd" ? Error() : NewError("boom");
  };
  EXPECT_FALSE(platform::openBrowser("http://x", Env{}, "windows", secondWorks));
  // The first success ends the search, so powershell is not tried.
  EXPECT_EQ(started, (std::vector<std::string>{"rundll32", "cmd"}));
  // Over SSH nothing is started: the URL is printed for the user's own machine.
  started.clear();
  // An error is returned here although nothing was tried, which tells the caller that the user has
  // to open the URL.
  EXPECT_TRUE(platform::openBrowser("http://x", Env::FromList({"SSH_CLIENT=1.2.3.4 5 22"}),
                                    "linux", secondWorks));
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace tavix::cmd
