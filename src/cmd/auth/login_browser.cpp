// The browser flow: a short-lived HTTP server on this machine receives the browser
// sign-in's token, which is exchanged for a personal access token.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <ostream>

#include "base/secret.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cmd/auth/login_flows.h"
#include "cmd/auth/login_internal.h"
#include "net/http_server.h"
#include "net/url.h"
#include "platform/browser.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// The callback only ever receives one small GET from the user's browser. Anyone on
// the network can reach a callback bound to all interfaces, so it takes no large
// bodies and only a handful of connections at once.
constexpr std::size_t kCallbackMaxBodyBytes = 4096;
constexpr std::size_t kCallbackMaxConnections = 8;

// What the callback server hands the waiting flow: the first token, or the failure
// that ended its serving.
struct TokenSlot {
  // The request handler and the serve-error hook write both fields under this lock, and the
  // waiting flow reads them under it.
  std::mutex mu;
  std::optional<std::string> token;
  Error serveErr;
};

// Sent as it stands: no part of the request, neither token nor state, is written into it.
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

// Made anew for each browser login, sent out in the login URL as cli_state and expected back by
// the callback, which ties an incoming token to this run.
Result<std::string> newState() {
  auto state = RandomHex(16);
  if (!state) return Fail(Wrap(state.error(), "failed to generate state"));
  return state;
}

}  // namespace

// Gives the URL's host only when it is a literal private address. Names are not resolved, so a
// name that points at a private address yields nullopt, and so does 127.0.0.1.
std::optional<std::string> urlPrivateIP(std::string_view url) {
  auto parsed = net::ParseURL(url);
  if (!parsed) return std::nullopt;
  std::string host = parsed->Hostname();
  if (host.empty()) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    bool priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    if (!priv) return std::nullopt;
    return host;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both pass, while link-local 0xfe
    // does not.
    if ((v6.s6_addr[0] & 0xfe) != 0xfc) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    // Written back from the binary form, so different spellings of one address give the same
    // string.
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

// Finds the local IPv4 address the system would use to reach the server. Every failure, from a URL
// that does not parse to a host that does not resolve, gives nullopt instead of an error.
std::optional<std::string> detectOutboundIP(const std::string& serverURL) {
  auto parsed = net::ParseURL(serverURL);
  if (!parsed) return std::nullopt;
  std::string host = parsed->Hostname(), port = parsed->Port();
  if (host.empty()) return std::nullopt;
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
      // The local address is set by connect; on an unconnected, unbound socket getsockname would
      // report only the wildcard address.
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = std::string(buf);
      }
    }
    close(fd);
  }
  // Success and failure after the lookup both come through here, so the address list is freed
  // exactly once.
  freeaddrinfo(res);
  return out;
}

std::pair<std::string, std::string> resolveCallbackBinding(std::string_view flagHost,
                                                           const std::string& serverURL,
                                                           const std::string& appURL,
                                                           const OutboundIPLookup& lookup) {
  std::string given = TrimSpace(flagHost);
  if (!given.empty()) return {given, "0.0.0.0"};
  if (auto appIP = urlPrivateIP(appURL)) {
    std::optional<std::string> outbound = lookup ? lookup(serverURL) : std::nullopt;
    // With no outbound address known, the app's own address is the remaining candidate.
    if (!outbound) return {*appIP, "0.0.0.0"};
    if (*outbound != *appIP) return {*outbound, "0.0.0.0"};
  }
  // Reached when the app's host is not a literal private address, or when that address is this
  // machine's own. The callback then accepts local connections only.
  return {"localhost", "127.0.0.1"};
}

// Decides whether the callback can be reached only from this machine. Names other than localhost
// are not resolved and count as not loopback.
bool callbackHostIsLoopback(std::string_view host) {
  // inet_pton refuses brackets, so "[::1]" has to become "::1" first.
  std::string h = Trim(TrimSpace(host), "[]");
  if (EqualFold(h, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string browserLoginInstructions(std::string_view loginURL, std::string_view callbackHost,
                                     int port, bool sshSession) {
  std::string out = "If the browser didn't open, visit:\n  " + std::string(loginURL) + "\n";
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

// Resolves both URLs before starting anything, then blocks while the server's callbacks fill the
// shared slot. What ended the wait is worked out afterwards from the slot and the session's
// context.
Error runAuthLoginBrowser(const LoginSession& s, std::string_view flagHost) {
  const LoginServices& svc = s.services;
  std::ostream& err = s.err();
  auto server = s.serverURL();
  if (!server) return server.error();
  auto app = s.appURL();
  if (!app) return app.error();
  auto [callbackHost, bindHost] =
      resolveCallbackBinding(flagHost, *server, *app, detectOutboundIP);

  auto state = newState();
  if (!state) return state.error();

  // The wait ends early once a token arrives; the handler cancels it.
  auto [waitCtx, waitCancel] = WithTimeout(s.ctx, svc.callbackWait);
  // A child of waitCtx, so the wait ends on whichever comes first: a delivery, the callbackWait
  // limit or cancellation of the session.
  auto [gotCtx, gotCancel] = WithCancel(waitCtx);
  // Shared because the server's callbacks hold it as well as this function.
  auto slot = std::make_shared<TokenSlot>();

  net::HttpServerOptions opts;
  opts.address = bindHost;
  // Port 0 lets the system pick a free one; the real number comes from Start.
  opts.port = 0;
  opts.max_body_bytes = kCallbackMaxBodyBytes;
  opts.max_connections = kCallbackMaxConnections;
  // A connection that holds a slot without sending its request is cut, so a neighbour
  // cannot keep the genuine callback out for the whole wait.
  opts.header_timeout = svc.callbackHeaderTimeout;
  opts.idle_timeout = svc.callbackHeaderTimeout;
  CancelFunc delivered = gotCancel;
  opts.on_serve_error = [slot, delivered](const Error& e) {
    {
      std::lock_guard lock(slot->mu);
      // The first failure is kept; later ones do not replace it.
      if (!slot->serveErr) slot->serveErr = e;
    }
    delivered();
  };
  net::HttpServer srv(opts);
  std::string want = *state;
  srv.Handle("", "/callback", [slot, want, delivered](const net::ServerRequest& req) {
    std::string token = req.Query("token");
    // Neither refusal below ends the wait, so a stray request does not stop the genuine callback
    // from arriving later.
    if (token.empty()) return net::ServerResponse::Text(400, "missing token");
    if (!ConstantTimeEqual(want, req.Query("state"))) {
      return net::ServerResponse::Text(400, "invalid state parameter");
    }
    net::ServerResponse resp;
    resp.status = 200;
    resp.headers.Set("Content-Type", "text/html");
    resp.body = kSuccessPage;
    {
      std::lock_guard lock(slot->mu);
      // The first token wins. A repeated callback, such as a reloaded tab, still gets the success
      // page but changes nothing.
      if (!slot->token) slot->token = token;
    }
    // Called after the slot is filled and unlocked. Ending the wait earlier could let the flow
    // find an empty slot and report a timeout.
    delivered();
    return resp;
  });
  // The route is registered before the start, so no request can arrive without its handler.
  auto port = srv.Start();
  if (!port) {
    waitCancel();
    return Wrap(port.error(),
                "could not start the local login callback server (used to receive the browser "
                "sign-in); a firewall or another process may be blocking local ports");
  }

  std::string callbackURL = "http://" + callbackHost + ":" + std::to_string(*port) + "/callback";
  // The callback is a URL inside a query value, so it is escaped; otherwise its own special
  // characters could be read as part of the login URL.
  std::string loginURL = net::JoinURLPath(*app, "/login?cli_callback=" + net::QueryEscape(callbackURL) +
                                                   "&cli_state=" + net::QueryEscape(*state));

  err << "Opening browser to authenticate...\n";
  // A true result is an error. It does not stop the login, since the URL is printed next and can
  // be opened by hand.
  if (svc.openBrowser(loginURL, s.env)) err << "Could not open browser automatically.\n";
  err << browserLoginInstructions(TerminalSafe(net::RedactURL(loginURL)), callbackHost, *port,
                                  platform::runningInSSHSession(s.env));
  // The wait below may be long, so the instructions must be visible before it starts.
  err.flush();

  gotCtx.Wait();
  std::optional<std::string> browserToken;
  Error serveErr;
  {
    // The server is still running here and a handler may be writing, so the values are copied out
    // under the lock.
    std::lock_guard lock(slot->mu);
    browserToken = slot->token;
    serveErr = slot->serveErr;
  }
  srv.Stop();
  waitCancel();
  // A token counts even when a serve error was recorded too. Without one, the causes are tried in
  // order; the time limit comes last because it belongs to the child context and does not show in
  // s.ctx.
  if (!browserToken) {
    if (serveErr) return Wrap(serveErr, "local server error");
    if (Error e = s.ctx.Err()) return e;
    return NewError("timed out waiting for authentication");
  }

  auto client = NewAPIClient(*server, "", *browserToken, s.env);
  Json issued;
  auto [ctx, cancel] = APIContext(s.ctx, s.env);
  OrderedJson body = {{"name", "CLI (" + loginHostName(s) + ")"}, {"expires_in_days", 90}};
  // The answer carries the new access token, so an error in decoding it must not quote its text.
  Error e = withoutExcerpt(client->PostJSON(ctx, "/api/tokens", body, &issued), "POST /api/tokens");
  cancel();
  if (e) {
    return WithUserMessage(
        "Sign-in did not complete: the server could not issue an access token for the CLI. Run "
        "`tavix login` again.",
        e);
  }
  // Only a non-empty string is a token; anything else would be saved as no login at all.
  std::string pat = stringMember(issued, "token");
  if (pat.empty()) {
    return NewError(
        "Sign-in did not complete: the server issued no access token for the CLI. Run `tavix "
        "login` again.");
  }
  // The issued token is what gets saved; the browser's token served only for the request above.
  return finishLoginWithPAT(s, *server, *app, pat);
}

}  // namespace tavix::cmd
