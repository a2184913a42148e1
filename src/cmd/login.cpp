/*
 * Signs the CLI in and picks a default workspace. runLogin calls runAuthLogin, which chooses
 * between a pasted token, the device flow and a browser callback; each route tries its credential
 * on /api/me before saveLogin stores it. autoWatchWorkspaces then lists the workspaces with the
 * saved login and records one, so it has to come second. Clock, sleep, browser and host name are
 * reached through LoginServices, which an invocation can replace.
 */
#include "cmd/login.h"

#include <termios.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>

#include "base/strings.h"
#include "cli/api_client.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cmd/bootstrap.h"
#include "cmdkit/flags.h"
#include "net/http_server.h"
#include "net/url.h"
#include "platform/browser.h"
#include "platform/sysinfo.h"

namespace tavix::cmd {

// Supplies the real clock, sleep, browser and host name. callbackWait and defaultCloudServerURL
// are not set here and keep the values LoginServices gives them.
LoginServices LoginServices::System() {
  LoginServices s;
  s.openBrowser = [](const std::string& url, const Env& env) {
    return platform::openBrowser(url, env);
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.sleep = [](const Context& ctx, Duration d) { return SleepContext(ctx, d); };
  s.hostname = []() -> std::string {
    char buf[256] = {};
    // The buffer is zeroed and its last byte held back, so even a name cut short ends in a null. A
    // failed call and an empty name both give "unknown".
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
    return buf;
  };
  return s;
}

namespace {

// An invocation that is a LoginInvocation brings its own services; others share one static set. A
// reference is returned, so with the first kind it must not outlive the invocation.
const LoginServices& services(cmdkit::Command& cmd) {
  static const LoginServices system = LoginServices::System();
  if (auto* li = dynamic_cast<LoginInvocation*>(&cmd.Inv())) return li->login;
  return system;
}

// The value of --token: the flag alone stands for "prompt", and it never takes the
// next word, so `login --token <token>` leaves the token as the positional argument.
class OptionalTokenValue : public cmdkit::FlagValue {
 public:
  Error Set(std::string_view text) override {
    // The bare flag arrives as "true" and is stored as "prompt", which runAuthLogin and
    // runAuthLoginToken look for. Other text is kept as the token.
    v_ = text == "true" ? "prompt" : std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string TypeName() const override { return "string[=\"prompt\"]"; }
  // Being boolean is what allows the flag to stand without a value.
  bool IsBool() const override { return true; }
  bool IsZero() const override { return v_.empty(); }

 private:
  std::string v_;
};

std::string trimSlashes(std::string_view s) { return TrimRight(s, "/"); }

std::string hostName(cmdkit::Command& cmd) {
  std::string h = services(cmd).hostname ? services(cmd).hostname() : "";
  return h.empty() ? "unknown" : h;
}

std::string jsonString(const Json& j, const char* key) { return strVal(j, key); }

// Reads a number leniently: a fraction is cut (5.9 gives 5), and a missing key, a string such as
// "900" or a reply that is not an object gives 0. The device flow replaces 0 with its own
// defaults.
std::int64_t jsonInt(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                               : it->get<std::int64_t>();
}

// The configuration is loaded first so that a file that cannot be read or parsed
// stops the login with its own error instead of being replaced.
Error saveLogin(cmdkit::Command& cmd, const cli::CLIConfigChange& change) {
  const Env& env = cmd.Inv().env;
  std::string profile = resolveProfile(cmd), path = resolveConfigPath(cmd);
  if (auto loaded = cli::LoadCLIConfigForInstance(env, profile, path); !loaded) {
    return loaded.error();
  }
  // The copy loaded above served as a check and is dropped; the change is applied by the update
  // itself.
  auto saved = cli::UpdateCLIConfigForInstance(env, profile, path, change, cmd.Inv().ctx);
  if (!saved) return Wrap(saved.error(), "failed to save config");
  return {};
}

// Looks for the flag on the command and then on each parent, and the nearest non-blank value wins.
// A blank value does not hide one set further up.
std::string callbackHostFlagValue(cmdkit::Command& cmd) {
  for (cmdkit::Command* c = &cmd; c; c = c->Parent()) {
    if (cmdkit::Flag* f = c->LookupFlag("callback-host")) {
      std::string v = TrimSpace(cmdkit::FlagString(*f));
      if (!v.empty()) return v;
    }
  }
  return "";
}

// Hands the token from the callback handler to the waiting login. Both hold it through a
// shared_ptr and lock mu around the token; an empty optional means no valid callback has come yet.
struct TokenSlot {
  std::mutex mu;
  std::optional<std::string> token;
};

// The styles and the script are inline, so the callback server needs no second route. Browsers may
// refuse to close a tab that a script did not open, in which case the text still tells the user
// what to do.
const char kSuccessPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavix — Authenticated</title>
<style>
  :root { color-scheme: light dark; --bg: #f6f7f9; --card: #ffffff; --fg: #1b1e24; --muted: #5f6672; --ok: #1f9d55; --ok-tint: rgba(31,157,85,0.12); }
  @media (prefers-color-scheme: dark) { :root { --bg: #0f1115; --card: #181b21; --fg: #e8eaee; --muted: #9aa1ad; --ok: #3ccf7c; --ok-tint: rgba(60,207,124,0.16); } }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: var(--bg); color: var(--fg); font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
  .card { background: var(--card); border-radius: 16px; padding: 40px 32px; max-width: 360px; width: calc(100% - 48px); text-align: center; box-shadow: 0 8px 30px rgba(0,0,0,0.08); }
  .check { width: 64px; height: 64px; margin: 0 auto 20px; border-radius: 50%; background: var(--ok-tint); color: var(--ok); display: flex; align-items: center; justify-content: center; font-size: 32px; }
  .mark { font-weight: 700; letter-spacing: 0.08em; color: var(--muted); font-size: 13px; margin-bottom: 8px; }
  h1 { font-size: 20px; margin: 0 0 12px; }
  p { margin: 0 0 8px; color: var(--muted); line-height: 1.5; }
  .hint { font-size: 13px; }
</style>
</head>
<body>
<div class="card">
  <div class="check" aria-hidden="true">&#10003;</div>
  <div class="mark">TAVIX</div>
  <h1>Authentication successful</h1>
  <p>You can close this tab and return to the terminal.</p>
  <p class="hint">Your CLI session is now authenticated.</p>
</div>
<script>setTimeout(function () { window.close(); }, 3000);</script>
</body>
</html>
)";

// Makes the value that ties a browser callback to this login: 16 random bytes written as 32 hex
// digits.
Result<std::string> newState() {
  unsigned char raw[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
  // for the remainder until the array is full.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(ErrnoErr(errno), "failed to generate state"));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: the byte 0x3f becomes "3f".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Fails only when the request does. A reply that is not an array counts as no workspaces.
Result<std::vector<Json>> listWorkspaces(const Context& ctx, const cli::APIClient& client) {
  Json list;
  if (Error err = client.GetJSON(ctx, "/api/workspaces", &list)) return Fail(err);
  std::vector<Json> out;
  if (list.is_array()) {
    for (const Json& w : list) out.push_back(w);
  }
  return out;
}

// Polls until the user has created a workspace in the browser. It returns the new list, an empty
// list when no app URL is known and there is nothing to open, or an error on cancellation or after
// 300 seconds. The caller treats the empty list as a quiet end.
Result<std::vector<Json>> waitForWorkspaceCreation(cmdkit::Command& cmd,
                                                   const cli::APIClient& client) {
  std::ostream& err = cmd.Err();
  const LoginServices& svc = services(cmd);
  std::string appURL = tryResolveAppURL(cmd);
  if (appURL.empty()) {
    err << "\nNo workspaces found.\n"
        << "Create a workspace in the web dashboard, then run 'tavix login' again.\n";
    return std::vector<Json>{};
  }
  std::string url = net::JoinURLPath(appURL, "/workspaces/new");
  err << "\nNo workspaces found. Opening workspace creation in your browser...\n";
  // The Error converts to true on failure. The URL is printed in either case, as a browser may
  // report success and still show nothing.
  if (svc.openBrowser(url, cmd.Inv().env)) err << "Could not open browser automatically.\n";
  err << "If the browser didn't open, visit:\n  " << url << "\n";
  err << "\nWaiting for workspace creation...\n";
  const Env& env = cmd.Inv().env;
  auto end = svc.now() + std::chrono::seconds(300);
  while (svc.now() < end) {
    // Sleeping through the command's context lets an interrupt end the wait at once. The deadline
    // is tested before the sleep, so the last poll can start up to about two seconds late.
    if (Error e = svc.sleep(cmd.Inv().ctx, std::chrono::seconds(2))) return Fail(e);
    // Each poll has its own time limit, so one hanging request cannot use up the whole wait.
    auto [ctx, cancel] = WithTimeout(cmd.Inv().ctx, cli::AtLeastAPITimeout(std::chrono::seconds(10), env));
    auto list = listWorkspaces(ctx, client);
    cancel();
    // A failed poll is handled like an empty list: the loop goes on, and a short server outage
    // does not end the wait.
    if (list && !list->empty()) return list;
  }
  return Fail(NewError("timed out waiting for workspace creation"));
}

}  // namespace

// --- decisions -----------------------------------------------------------------

bool shouldUseDeviceFlow(std::string_view os, const Env& env, bool stdinIsTTY) {
  // An SSH session or input that is not a terminal settles the question before the system is
  // looked at, since a browser on this machine may then be out of the user's reach.
  if (platform::runningInSSHSession(env)) return true;
  if (!stdinIsTTY) return true;
  // On these systems one non-blank variable of the three is enough to choose the browser. Systems
  // outside the list, such as macOS, fall through to the browser flow.
  if (os == "linux" || os == "freebsd" || os == "openbsd" || os == "netbsd") {
    bool noDisplay = true;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER"}) {
      if (!TrimSpace(env.Get(name)).empty()) noDisplay = false;
    }
    return noDisplay;
  }
  return false;
}

// Returns the URL's host when it is a private address literal. Host names are not resolved and
// give nothing, and neither do public or loopback addresses.
std::optional<std::string> urlPrivateIP(std::string_view url) {
  auto parsed = net::ParseURL(url);
  if (!parsed) return std::nullopt;
  std::string host = parsed->Hostname();
  if (host.empty()) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    // The mask covers the private block 172.16 to 172.31: a second byte of 20 (0x14) masks to 16
    // and matches, while 32 (0x20) does not. The bytes are in network order, so b[0] is the first
    // number written.
    bool priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    if (!priv) return std::nullopt;
    return host;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // The mask accepts first bytes 0xfc and 0xfd, the unique local range. A link-local address
    // starts with 0xfe and is turned away.
    if ((v6.s6_addr[0] & 0xfe) != 0xfc) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    // Written back in the standard short form, so different spellings of one address come out
    // alike.
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

// Finds the local IPv4 address this machine would use to reach the server. The result is empty
// when the URL has no host, the name does not resolve to IPv4 or there is no route.
std::optional<std::string> detectOutboundIP(const std::string& serverURL) {
  auto parsed = net::ParseURL(serverURL);
  if (!parsed) return std::nullopt;
  std::string host = parsed->Hostname(), port = parsed->Port();
  if (host.empty()) return std::nullopt;
  // Without a port in the URL the scheme decides: 443 for https, otherwise 80.
  if (port.empty()) port = parsed->Scheme == "https" ? "443" : "80";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Connecting a datagram socket sends nothing; it only picks the route and with it
    // the local address.
    if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = std::string(buf);
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return out;
}

// Returns the host for the callback URL and the address to bind. A given flag wins. If the app is
// at a private address and this machine's outbound address differs, the browser may be elsewhere,
// so the outbound address is used; if they are equal, the app runs on this machine and localhost
// will do.
std::pair<std::string, std::string> resolveCallbackBinding(std::string_view flagHost,
                                                           const std::string& serverURL,
                                                           const std::string& appURL,
                                                           const OutboundIPLookup& lookup) {
  std::string given = TrimSpace(flagHost);
  if (!given.empty()) return {given, "0.0.0.0"};
  if (auto appIP = urlPrivateIP(appURL)) {
    std::optional<std::string> outbound = lookup ? lookup(serverURL) : std::nullopt;
    // Without an outbound address the app's own address is the best remaining candidate.
    if (!outbound) return {*appIP, "0.0.0.0"};
    if (*outbound != *appIP) return {*outbound, "0.0.0.0"};
  }
  return {"localhost", "127.0.0.1"};
}

// Accepts "localhost" in any letter case, the whole 127 block, the IPv6 loopback and IPv4 loopback
// mapped into IPv6. Brackets around an IPv6 literal are removed first, and other names are not
// resolved.
bool callbackHostIsLoopback(std::string_view host) {
  std::string h = Trim(TrimSpace(host), "[]");
  if (EqualFold(h, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the one that must be
    // 127.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string browserLoginInstructions(std::string_view loginURL, std::string_view callbackHost,
                                     int port, bool sshSession) {
  std::string out = "If the browser didn't open, visit:\n  " + std::string(loginURL) + "\n";
  // Both conditions matter: over SSH a loopback callback would reach the user's own computer,
  // while another callback host needs no tunnel.
  if (sshSession && callbackHostIsLoopback(callbackHost)) {
    std::string p = std::to_string(port);
    out += "\nRemote SSH session detected. Before opening that URL on your local computer, "
           "forward the callback port in another terminal:\n  ssh -L " +
           p + ":127.0.0.1:" + p + " <user>@<remote-host>" +
           "\nThen open the URL above in your local browser.\n";
  }
  out += "\nWaiting for authentication...\n";
  return out;
}

// Prefers the app URL known here, with the code in the query, so the user need not type it.
// Without an app URL or a user code it falls back to the server's complete address, then to the
// plain one.
std::string deviceVerificationURL(std::string_view appURL, const deviceAuthStartResponse& start) {
  std::string base = TrimRight(TrimSpace(appURL), "/");
  if (!base.empty() && !start.UserCode.empty()) {
    return net::JoinURLPath(base, "/device-auth?user_code=" + net::QueryEscape(start.UserCode));
  }
  return !start.VerificationURIComplete.empty() ? start.VerificationURIComplete
                                                : start.VerificationURI;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not show how much of a guess was right. Unequal lengths return early, which reveals just the
// length.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Takes the first non-blank of the two environment variables, then the configuration. A
// configuration that cannot be loaded gives the same empty result as one without an app URL, and
// callers have to handle that.
std::string tryResolveAppURL(cmdkit::Command& cmd) {
  const Env& env = cmd.Inv().env;
  for (const char* name : {"TAVIX_APP_URL", "FRONTEND_ORIGIN"}) {
    std::string v = TrimSpace(env.Get(name));
    if (!v.empty()) return trimSlashes(v);
  }
  auto cfg = cli::LoadCLIConfigForInstance(env, resolveProfile(cmd), resolveConfigPath(cmd));
  if (cfg && !cfg->AppURL.empty()) return trimSlashes(cfg->AppURL);
  return "";
}

// --- flows ---------------------------------------------------------------------

Error finishLoginWithPAT(cmdkit::Command& cmd, const std::string& serverURL,
                         const std::string& appURL, const std::string& pat) {
  const Env& env = cmd.Inv().env;
  // The credential is tried before anything is saved, so a refused one leaves the earlier login in
  // place.
  auto client = cli::NewAPIClient(serverURL, "", pat, env);
  Json me;
  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, env);
  Error err = client->GetJSON(ctx, "/api/me", &me);
  cancel();
  if (err) {
    return cli::WithUserMessage(
        "Sign-in did not complete: the server did not accept the new credential. Run `tavix "
        "login` again.",
        err);
  }
  std::string userID = jsonString(me, "id");
  if (Error e = saveLogin(cmd, [&](cli::CLIConfig& c) -> Error {
        // The old workspace may not belong to the new account. Clearing it also lets
        // autoWatchWorkspaces choose again, since that keeps a workspace already set.
        c.WorkspaceID.clear();
        c.Token = pat;
        c.UserID = userID;
        c.ServerURL = serverURL;
        c.AppURL = appURL;
        return {};
      })) {
    return e;
  }
  cmd.Err() << "Authenticated as " << jsonString(me, "name") << " (" << jsonString(me, "email")
            << ")\nToken saved to config.\n";
  return {};
}

// Starts a local callback server, sends the browser to the login page with the callback address
// and state, and waits for the token to come back. That token is then exchanged for a longer-lived
// one, which is what gets stored.
Error runAuthLoginBrowser(cmdkit::Command& cmd) {
  const Env& env = cmd.Inv().env;
  const LoginServices& svc = services(cmd);
  std::ostream& err = cmd.Err();
  auto server = resolveServerURL(cmd);
  if (!server) return server.error();
  auto app = resolveAppURL(cmd);
  if (!app) return app.error();
  auto [callbackHost, bindHost] =
      resolveCallbackBinding(callbackHostFlagValue(cmd), *server, *app, detectOutboundIP);

  auto state = newState();
  if (!state) return state.error();

  // The wait ends early once a token arrives; the handler cancels it.
  auto [waitCtx, waitCancel] = WithTimeout(cmd.Inv().ctx, svc.callbackWait);
  // Being a child of the timed context, this one ends on a token, on the timeout and on an
  // interrupt. The slot shows afterwards whether a token came.
  auto [gotCtx, gotCancel] = WithCancel(waitCtx);
  auto slot = std::make_shared<TokenSlot>();

  net::HttpServerOptions opts;
  opts.address = bindHost;
  // Port 0 lets the system pick a free port. It is known only after Start, so the callback URL is
  // built below that call.
  opts.port = 0;
  net::HttpServer srv(opts);
  std::string want = *state;
  CancelFunc delivered = gotCancel;
  // The handler owns copies of the state and the cancel function and shares the slot, so it does
  // not lean on locals of this function.
  srv.Handle("", "/callback", [slot, want, delivered](const net::ServerRequest& req) {
    std::string token = req.Query("token");
    // A refused request gets a 400 and leaves the wait running, so a stray visit to the callback
    // does not end the login.
    if (token.empty()) return net::ServerResponse::Text(400, "missing token");
    if (!constantTimeEqual(want, req.Query("state"))) {
      return net::ServerResponse::Text(400, "invalid state parameter");
    }
    net::ServerResponse resp;
    resp.status = 200;
    resp.headers.Set("Content-Type", "text/html");
    resp.body = kSuccessPage;
    {
      std::lock_guard lock(slot->mu);
      // The first token is kept. Reloading the page brings the success page again but cannot swap
      // the token.
      if (!slot->token) slot->token = token;
    }
    // Must follow the store above: waking the login first could let it find the slot empty and
    // report a timeout.
    delivered();
    return resp;
  });
  auto port = srv.Start();
  if (!port) {
    waitCancel();
    return Wrap(port.error(),
                "could not start the local login callback server (used to receive the browser "
                "sign-in); a firewall or another process may be blocking local ports");
  }

  std::string callbackURL = "http://" + callbackHost + ":" + std::to_string(*port) + "/callback";
  std::string loginURL = net::JoinURLPath(*app, "/login?cli_callback=" + net::QueryEscape(callbackURL) +
                                                   "&cli_state=" + net::QueryEscape(*state));

  err << "Opening browser to authenticate...\n";
  if (svc.openBrowser(loginURL, env)) err << "Could not open browser automatically.\n";
  err << browserLoginInstructions(loginURL, callbackHost, *port,
                                  platform::runningInSSHSession(env));
  err.flush();

  gotCtx.Wait();
  std::optional<std::string> browserToken;
  {
    std::lock_guard lock(slot->mu);
    browserToken = slot->token;
  }
  // The server is stopped whether or not a token came, before the result is judged.
  srv.Stop();
  waitCancel();
  if (!browserToken) {
    // An interrupt and a timeout both end the wait without a token. The command's own context has
    // an error only for the first, so it is asked before the timeout is reported.
    if (Error e = cmd.Inv().ctx.Err()) return e;
    return NewError("timed out waiting for authentication");
  }

  auto client = cli::NewAPIClient(*server, "", *browserToken, env);
  Json issued;
  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, env);
  // The token asked for carries the machine's name, so the user can tell it apart from others, and
  // is requested for 90 days.
  OrderedJson body = {{"name", "CLI (" + hostName(cmd) + ")"}, {"expires_in_days", 90}};
  Error e = client->PostJSON(ctx, "/api/tokens", body, &issued);
  cancel();
  if (e) {
    return cli::WithUserMessage(
        "Sign-in did not complete: the server could not issue an access token for the CLI. Run "
        "`tavix login` again.",
        e);
  }
  return finishLoginWithPAT(cmd, *server, *app, jsonString(issued, "token"));
}

// Signs in without a local server: it asks for a code pair, shows the user code, and polls with
// the device code until the server authorizes or rejects it or time runs out.
Error runAuthLoginDevice(cmdkit::Command& cmd) {
  const Env& env = cmd.Inv().env;
  const LoginServices& svc = services(cmd);
  std::ostream& err = cmd.Err();
  auto server = resolveServerURL(cmd);
  if (!server) return server.error();
  // Optional here, unlike in the browser flow: when it is empty, the server's own verification
  // address is shown.
  std::string appURL = tryResolveAppURL(cmd);
  auto client = cli::NewAPIClient(*server, "", "", env);

  Json startJSON;
  {
    auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, env);
    OrderedJson body = {{"client_name", "tavix-cli (" + hostName(cmd) + ")"}};
    Error e = client->PostJSON(ctx, "/api/cli/device-auth", body, &startJSON);
    cancel();
    if (e) {
      return cli::WithUserMessage(
          "Could not start device sign-in. Check that the server is reachable and up to date, or "
          "use `tavix login --token <token>`.",
          e);
    }
  }
  deviceAuthStartResponse start;
  start.DeviceCode = jsonString(startJSON, "device_code");
  start.UserCode = jsonString(startJSON, "user_code");
  start.VerificationURI = jsonString(startJSON, "verification_uri");
  start.VerificationURIComplete = jsonString(startJSON, "verification_uri_complete");
  start.ExpiresIn = jsonInt(startJSON, "expires_in");
  start.Interval = jsonInt(startJSON, "interval");

  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "═";
  err << "\n"
      << rule << "\n"
      << "  Sign in on any device with a browser:\n"
      << "    " << deviceVerificationURL(appURL, start) << "\n"
      << "  Confirm the code matches: " << start.UserCode << "\n"
      << rule << "\n"
      << "Waiting for authorization... (Ctrl+C to cancel; fallback: tavix login --token "
         "<token>)\n";
  err.flush();

  // Without a positive lifetime from the server, 900 seconds are assumed. The extra 30 seconds
  // leave room for the server to report the expiry itself: a lifetime of 600 gives a deadline 630
  // seconds from now.
  std::int64_t lifetime = start.ExpiresIn > 0 ? start.ExpiresIn : 900;
  auto deadline = svc.now() + std::chrono::seconds(lifetime) + std::chrono::seconds(30);
  // Five seconds is the least pause: a server value of 2, or none, becomes 5, while 10 is kept.
  Duration interval = std::chrono::seconds(std::max<std::int64_t>(start.Interval, 5));
  Duration pollTimeout = cli::AtLeastAPITimeout(std::chrono::seconds(10), env);
  auto expired = [&] { return svc.now() > deadline; };

  for (;;) {
    // The pause comes before the first poll too, and an interrupt ends the flow here.
    if (Error e = svc.sleep(cmd.Inv().ctx, interval)) return e;
    Json poll;
    auto [ctx, cancel] = WithTimeout(cmd.Inv().ctx, pollTimeout);
    Error e = client->PostJSON(ctx, "/api/cli/device-auth/poll",
                               OrderedJson{{"device_code", start.DeviceCode}}, &poll);
    cancel();
    if (e) {
      // Each 429 lengthens the pause for good, from 5 to 10 to 15 seconds. Other errors keep the
      // pace and are retried, so a brief network failure does not lose the login.
      if (auto* h = As<cli::HTTPError>(e); h && h->StatusCode == 429) interval += std::chrono::seconds(5);
      // A server that only ever says "slow down" must not keep the flow alive past
      // the code's lifetime, so the deadline holds after a 429 as well.
      if (expired()) return Wrap(e, "timed out waiting for authorization");
      continue;
    }
    std::string status = jsonString(poll, "status");
    if (status == "pending") {
      if (expired()) {
        return NewError(
            "timed out waiting for authorization — the code has expired. Run `tavix login` "
            "again");
      }
      continue;
    }
    if (status == "authorized") {
      std::string token = jsonString(poll, "token");
      if (token.empty()) return NewError("server reported authorization but returned no token");
      return finishLoginWithPAT(cmd, *server, appURL, token);
    }
    // Other statuses are final. The server's reason is shown, or the expired code is named when it
    // gives none.
    std::string reason = jsonString(poll, "error");
    if (reason.empty()) reason = "device code expired";
    return Errorf("sign-in failed: {}. Run `tavix login` again", reason);
  }
}

// Turns terminal echo off on `fd` for its lifetime; does nothing for -1 or a
// descriptor that is not a terminal.
class EchoOff {
 public:
  // On failure fd_ becomes -1, which tells the destructor to leave the terminal alone; otherwise
  // it could write back settings that were never read.
  explicit EchoOff(int fd) : fd_(fd) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) {
      fd_ = -1;
      return;
    }
    termios quiet = saved_;
    // Just the echo bit is cleared, so line editing and Ctrl+C work as before.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) fd_ = -1;
  }
  ~EchoOff() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the terminal when it went away, while the first object still needed echo
  // off.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
};

// Signs in with a token given inline or typed at a prompt. The token's prefix is checked locally
// and then the token is tried on the server, both before it is saved.
Error runAuthLoginToken(cmdkit::Command& cmd, std::string token) {
  const Env& env = cmd.Inv().env;
  const LoginServices& svc = services(cmd);
  // The marker left by the bare flag is turned into an empty token, which leads to the prompt.
  if (token == "prompt") token.clear();
  token = TrimSpace(token);
  if (token.empty()) {
    cmd.Out() << "Enter your personal access token: ";
    cmd.Out().flush();
    std::istream* in = cmd.Inv().io.in;
    std::string line;
    {
      // A pasted token is a secret: keep it off the screen while it is typed.
      EchoOff quiet(cmd.Inv().io.inIsTerminal ? cmd.Inv().io.inFd : -1);
      // Input that ends with nothing read gives "no input", while an empty line goes on to "token
      // is required". A last line without a newline is accepted as it is.
      if (!in || !std::getline(*in, line)) {
        if (line.empty()) return NewError("no input");
      }
    }
    // The user's Enter was not echoed, so the line break is written here.
    if (cmd.Inv().io.inIsTerminal) cmd.Out() << "\n";
    // The limit is 65536 bytes, measured before blanks are trimmed.
    if (line.size() > (std::size_t{64} << 10)) return NewError("token too long");
    token = TrimSpace(line);
    if (token.empty()) return NewError("token is required");
  }
  if (Error e = validateLoginTokenPrefix(token)) return e;

  std::string serverURL = tryResolveServerURL(cmd);
  // With no server configured, the token is tried on the default cloud server, and that address is
  // saved with it.
  if (serverURL.empty()) serverURL = svc.defaultCloudServerURL;

  auto client = cli::NewAPIClient(serverURL, "", token, env);
  Json me;
  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, env);
  Error e = client->GetJSON(ctx, "/api/me", &me);
  cancel();
  if (e) {
    return cli::WithUserMessage(
        "Could not sign in with that token — make sure it is valid and not expired, then run "
        "`tavix login --token <token>` again.",
        e);
  }
  std::string cloud = svc.defaultCloudServerURL;
  if (Error se = saveLogin(cmd, [&](cli::CLIConfig& c) -> Error {
        c.WorkspaceID.clear();
        c.Token = token;
        c.ServerURL = serverURL;
        // An app URL already set is kept. An empty one is filled in only for the cloud server,
        // where one address serves both; for another server it stays empty.
        if (c.AppURL.empty() && serverURL == cloud) c.AppURL = serverURL;
        return {};
      })) {
    return se;
  }
  cmd.Err() << "Authenticated as " << jsonString(me, "name") << " (" << jsonString(me, "email")
            << ")\nToken saved to config.\n";
  return {};
}

// An explicit --token comes first, then --device, and only then does the environment decide
// between the device and browser flows.
Error runAuthLogin(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  if (cmdkit::Flag* f = cmd.Flags().Lookup("token"); f && f->changed) {
    std::string value = f->value->String();
    // In `login --token X` the flag holds "prompt" and X is the positional argument, so X is taken
    // as the value here. With `--token=X` the flag already holds it.
    if (value == "prompt" && args.size() == 1) value = args[0];
    return runAuthLoginToken(cmd, value);
  }
  if (cmdkit::Flag* f = cmd.Flags().Lookup("device"); f && cmdkit::FlagBool(*f)) {
    return runAuthLoginDevice(cmd);
  }
  if (shouldUseDeviceFlow(platform::OSName(), cmd.Inv().env, cmd.Inv().io.inIsTerminal)) {
    return runAuthLoginDevice(cmd);
  }
  return runAuthLoginBrowser(cmd);
}

// Lists the workspaces of the saved login, waits for one to be created if there are none, and
// stores the first as the default unless a default is already set.
Error autoWatchWorkspaces(cmdkit::Command& cmd) {
  const Env& env = cmd.Inv().env;
  auto server = resolveServerURL(cmd);
  if (!server) return server.error();
  auto tokenRes = resolveTokenStrict(cmd);
  // A token that cannot be resolved is treated like a missing one, and both end in "not
  // authenticated".
  std::string token = tokenRes ? *tokenRes : "";
  if (token.empty()) return NewError("not authenticated");
  auto client = cli::NewAPIClient(*server, "", token, env);

  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, env);
  auto list = listWorkspaces(ctx, *client);
  cancel();
  if (!list) return Wrap(list.error(), "list workspaces");
  std::vector<Json> workspaces = std::move(*list);
  if (workspaces.empty()) {
    auto waited = waitForWorkspaceCreation(cmd, *client);
    if (!waited) return waited.error();
    // The user has been told to create a workspace and log in again, so there is nothing to save
    // and no error.
    if (waited->empty()) return {};
    workspaces = std::move(*waited);
  }

  std::string first = jsonString(workspaces.front(), "id");
  auto saved = cli::UpdateCLIConfigForInstance(
      env, resolveProfile(cmd), resolveConfigPath(cmd),
      [&](cli::CLIConfig& c) -> Error {
        // The check sits inside the change, so it sees the configuration being updated and does
        // not overwrite a workspace set there.
        if (!c.WorkspaceID.empty()) return cli::ErrCLIConfigUnchanged;
        c.WorkspaceID = first;
        return {};
      },
      cmd.Inv().ctx);
  if (!saved) return saved.error();

  std::ostream& err = cmd.Err();
  err << "\nFound " << workspaces.size() << " workspace(s):\n";
  for (const Json& w : workspaces) {
    std::string id = jsonString(w, "id");
    // The star follows the saved configuration, which may name a workspace other than the first.
    err << (id == saved->WorkspaceID ? "* " : "  ") << jsonString(w, "name") << " (" << id
        << ")\n";
  }
  if (workspaces.size() > 1) {
    err << "\nUse 'tavix workspace switch <id|slug>' to change the default workspace.\n";
  }
  return {};
}

Error runLogin(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  if (Error e = runAuthLogin(cmd, args)) return e;
  std::ostream& err = cmd.Err();
  // The credential is already stored by now, so trouble with the workspaces is printed with the
  // manual steps and the login still succeeds.
  if (Error e = autoWatchWorkspaces(cmd)) {
    err << "\nCould not auto-configure workspaces: " << e.Message() << "\n"
        << "Run 'tavix workspace list' and 'tavix workspace watch <id>' to set up manually.\n";
  } else {
    err << "\n→ Run 'tavix daemon start' to start your local agent runtime.\n";
  }
  return {};
}

std::unique_ptr<cmdkit::Command> newLoginCmd() {
  auto login = std::make_unique<cmdkit::Command>("login", "Authenticate with Tavix");
  login->groupID = "additional";
  // The one positional argument is the token in `login --token <token>`.
  login->args = cmdkit::MaximumNArgs(1);
  login->run = runLogin;
  auto& f = login->Flags();
  auto token = std::make_unique<cmdkit::Flag>();
  token->name = "token";
  token->usage =
      "Personal access token (tavix_pat_..., legacy pellumo_pat_..., or cloud node "
      "tavix_node_pat_...); pass it inline, or give the flag alone to be prompted";
  // The flag is put together by hand because it needs OptionalTokenValue, which gives the bare
  // flag its "prompt" meaning.
  token->value = std::make_unique<OptionalTokenValue>();
  f.Add(std::move(token));
  f.String("callback-host", "",
           "Host/IP the OAuth callback URL points at when the browser can reach this CLI "
           "directly. For SSH-only machines, use the printed tunnel hint instead.");
  f.Bool("device", false,
         "Use the device authorization flow: print a URL to open in any browser instead of "
         "starting a localhost callback. Auto-selected on headless/SSH machines.");
  return login;
}

}  // namespace tavix::cmd
