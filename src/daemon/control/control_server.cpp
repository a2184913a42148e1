/*
 * Runs the daemon's HTTP server on the loopback address and decides who gets an answer from it.
 * Listen mounts the two built-in routes and binds the port; from then on requests are accepted but
 * wait at a gate until Serve opens it. Each mounted route is checked twice with the same flags, by
 * HeadRefusal on the request's head and by Dispatch, which then waits at the gate, runs the
 * handler and adds the CORS headers. Serve blocks until the root context ends and then stops the
 * server. The free functions work out the allowed browser origins, and write and read the file
 * that holds the control secret.
 */
#include "daemon/control/control_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/peer_user.h"
#include "base/secret.h"
#include "base/strings.h"
#include "cli/config_file.h"

namespace tavix::daemon {
namespace {

// The local development servers of the web app. Any page served on one of these ports
// (by whatever program) could otherwise read traces and previews, so they are allowed
// only on request.
const std::vector<std::string>& DevTraceOrigins() {
  static const std::vector<std::string> origins = {"http://localhost:3000", "http://localhost:5173",
                                                   "http://localhost:5174"};
  return origins;
}

// Letter case does not matter ("TRUE" counts), but blanks are not trimmed, and any other text, or
// none, leaves the development origins off.
bool devOriginsEnabled(const Env& env) {
  std::string v = env.Get(kDevOriginsEnv);
  for (char& c : v) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

net::ServerResponse TextError(int status, std::string_view msg) {
  net::ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(msg) + "\n";
  return r;
}

net::ServerResponse JsonReply(const OrderedJson& v) {
  net::ServerResponse r;
  r.headers.Set("Content-Type", "application/json");
  r.body = MarshalGo(v) + "\n";
  return r;
}

// Compares without stopping at the first differing byte, so the time taken tells
// nothing of how much of a guess was right.
}  // namespace

net::ServerResponse ControlTextError(int status, std::string_view msg) { return TextError(status, msg); }
net::ServerResponse ControlJSONReply(const OrderedJson& value) { return JsonReply(value); }

std::string NormalizeOrigin(std::string_view raw) {
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string s = Trimmed(raw);
  if (s.empty()) return "";
  size_t sep = s.find("://");
  // The "null" that browsers send for an opaque origin has no "://" and ends here, so it never
  // matches an allowed origin.
  if (sep == std::string::npos || sep == 0) return "";
  std::string scheme = s.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter; digits, "+", "-" and "." may only follow it.
    if (!alpha && (i == 0 || !other)) return "";
    if (c >= 'A' && c <= 'Z') scheme[i] = static_cast<char>(c - 'A' + 'a');
  }
  std::string rest = s.substr(sep + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty() || host.find_first_of(" \t") != std::string::npos) return "";
  return scheme + "://" + host;
}

std::vector<std::string> SplitOrigins(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  for (const std::string& piece : Split(raw, ",")) {
    std::string o = NormalizeOrigin(piece);
    if (!o.empty()) out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> TraceAllowedOrigins(const ControlServerOptions& opts) {
  std::vector<std::string> out;
  auto add = [&out](const std::vector<std::string>& pieces) {
    for (const std::string& p : pieces) {
      // A linear search keeps the first occurrence and the order of the sources.
      bool seen = false;
      for (const std::string& o : out) seen = seen || o == p;
      if (!seen) out.push_back(p);
    }
  };
  for (const char* name : {"CORS_ALLOWED_ORIGINS", "FRONTEND_ORIGIN", "TAVIX_APP_URL"}) {
    add(SplitOrigins(Trimmed(opts.env.Get(name))));
  }
  // A configuration that cannot be loaded just adds nothing; the origins of the environment still
  // count.
  if (auto cfg = cli::LoadCLIConfigForInstance(opts.env, opts.profile, opts.configPath)) {
    add(SplitOrigins(cfg->AppURL));
  }
  if (devOriginsEnabled(opts.env)) {
    for (const std::string& o : DevTraceOrigins()) add(SplitOrigins(o));
  }
  return out;
}

bool IsAllowedTraceOrigin(const ControlServerOptions& opts, std::string_view origin) {
  std::string o = NormalizeOrigin(origin);
  // Without this test, an unusable origin would go on to be compared as an empty string.
  if (o.empty()) return false;
  // The list is built again for each call, which reads the CLI configuration anew, so a change
  // there takes effect without a restart.
  for (const std::string& allowed : TraceAllowedOrigins(opts)) {
    if (NormalizeOrigin(allowed) == o) return true;
  }
  return false;
}

void ApplyCORS(const ControlServerOptions& opts, CorsTreatment treatment, const net::ServerRequest& req,
               net::ServerResponse& resp) {
  if (treatment == CorsTreatment::None) return;
  std::string origin = Trimmed(req.headers.Get("Origin"));
  if (origin.empty() || !IsAllowedTraceOrigin(opts, origin)) return;
  // The browser compares this value with its own origin, so the header is sent back as it came,
  // less the outer blanks, and not in normalized form. Vary keeps a cache from giving this answer
  // to a page of another origin.
  resp.headers.Set("Access-Control-Allow-Origin", origin);
  resp.headers.Set("Vary", "Origin");
  resp.headers.Set("Access-Control-Allow-Methods",
                   treatment == CorsTreatment::LocalDaemon ? "GET, POST, OPTIONS" : "GET, OPTIONS");
  resp.headers.Set("Access-Control-Allow-Headers", "Content-Type");
  // Browsers that guard local networks ask this in the preflight and go on only if the answer
  // grants it.
  if (req.headers.Get("Access-Control-Request-Private-Network") == "true") {
    resp.headers.Set("Access-Control-Allow-Private-Network", "true");
  }
}

// A negative time counts as 0, and hours do not roll over into days. 3723 seconds give h = 1, m =
// 62 % 60 = 2 and sec = 3, so "1h2m3s"; 90000 give "25h0m0s".
std::string FormatUptime(std::chrono::seconds up) {
  std::int64_t s = up.count() < 0 ? 0 : up.count();
  std::int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

ControlServer::ControlServer(ControlServerOptions opts)
    : opts_(std::move(opts)), server_([this] {
        net::HttpServerOptions o;
        o.address = "127.0.0.1";
        o.port = static_cast<int>(opts_.port);
        o.max_connections = kControlMaxConnections;
        o.header_timeout = kControlHeaderTimeout;
        o.idle_timeout = kControlIdleTimeout;
        // Other users of this machine may reach the port too: what they hold is capped,
        // so the daemon's own command line and agents always find a connection.
        o.peer_class = localPeerClass;
        o.unlimited_peer_class = ownPeerClass();
        o.max_connections_per_peer_class = kControlConnectionsPerOtherUser;
        o.max_limited_connections = kControlConnectionsOfOtherUsers;
        // Bodies are small JSON records, and every route checks its head (Host, secret,
        // owner) before a byte of one is read; what is read in all is bounded too.
        o.max_body_bytes = kControlMaxBodyBytes;
        o.max_body_bytes_in_flight = kControlBodyBytesInFlight;
        return o;
      }()) {}

// Stops the server before any member goes away: mu_, cv_ and shutdownWatches_ are declared after
// server_ and would otherwise be destroyed first, while handler threads may still use them.
ControlServer::~ControlServer() { server_.Stop(); }

Result<std::unique_ptr<ControlServer>> ControlServer::Listen(ControlServerOptions opts) {
  // Kept for the error message, because `opts` is moved from on the next line.
  std::int64_t port = opts.port;
  std::unique_ptr<ControlServer> s(new ControlServer(std::move(opts)));
  // Both routes are mounted before Start, so they exist when the first connection comes in. The
  // handlers hold the raw pointer, which stays valid when the unique_ptr is handed to the caller.
  s->Mount(
      "", "/health", false, CorsTreatment::None, false,
      [raw = s.get()](const net::ServerRequest& r) { return raw->Health(r); }, false, kControlSmallBodyBytes);
  s->Mount(
      "", "/shutdown", false, CorsTreatment::None, true,
      [raw = s.get()](const net::ServerRequest& r) { return raw->Shutdown(r); }, false, kControlSmallBodyBytes);
  auto bound = s->server_.Start();
  if (!bound) {
    // Returning here destroys `s`, so nothing of the half-built server remains.
    return Fail(Wrapf(bound.error(), "another daemon is already running on 127.0.0.1:{}", port));
  }
  return s;
}

void ControlServer::Mount(std::string method, std::string path, bool prefix, CorsTreatment cors,
                          bool stateChanging, net::Handler handler, bool ownerOnly, std::size_t maxBodyBytes) {
  // The route's flags are copied into both lambdas, so that the head check and Dispatch apply the
  // same rules to it.
  auto h = [this, cors, stateChanging, ownerOnly, handler = std::move(handler)](const net::ServerRequest& req) {
    return Dispatch(req, cors, stateChanging, ownerOnly, handler);
  };
  net::RouteOptions route;
  route.max_body_bytes = maxBodyBytes;
  route.check_head = [this, cors, stateChanging, ownerOnly](net::ServerRequest& head) {
    return HeadRefusal(head, cors, stateChanging, ownerOnly);
  };
  if (prefix) {
    server_.HandlePrefix(std::move(method), std::move(path), std::move(h), std::move(route));
  } else {
    server_.Handle(std::move(method), std::move(path), std::move(h), std::move(route));
  }
}

// Holds a handler thread until Serve opens the gate or the request's context ends. False means
// that the context ended first, and Dispatch answers 503.
bool ControlServer::WaitServing(const net::ServerRequest& req) {
  // Registered before mu_ is taken, since the callback locks mu_ itself. That lock also keeps the
  // wake-up from falling between the waiter's test of the condition and its sleep, where it would
  // be lost.
  auto wake = req.ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return serving_ || req.ctx.Done(); });
  return serving_;
}

bool ControlServer::BearsSecret(const net::ServerRequest& req) {
  std::string secret;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock, because SetSecret may replace it while early requests are being
    // checked.
    secret = opts_.secret;
  }
  const std::string auth = req.headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // An empty secret matches nothing, so until one is set no request can pass as bearing it, not
  // even one with an empty token.
  return !secret.empty() && auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
         ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), secret);
}

std::optional<net::ServerResponse> ControlServer::HeadRefusal(const net::ServerRequest& head, CorsTreatment cors,
                                                              bool stateChanging, bool ownerOnly) {
  if (!HostAllowed(head)) return TextError(403, "forbidden: unexpected Host header");
  // The secret is set before the server serves; a request that comes earlier still (no
  // client can know the secret yet) is left to the checks after the serving gate.
  bool secretKnown = false;
  {
    std::lock_guard lk(mu_);
    secretKnown = !opts_.secret.empty();
  }
  std::optional<net::ServerResponse> refusal;
  // The secret is asked for first: a POST without it to a route that is both state-changing and
  // owner-only gets 401, not 403.
  if (stateChanging && head.method == "POST" && secretKnown && !BearsSecret(head)) {
    refusal = TextError(401, "unauthorized: missing or wrong daemon control secret");
  } else if (ownerOnly && head.method != "OPTIONS" && head.peer_class != ownPeerClass() && !BearsSecret(head)) {
    refusal = TextError(403, "forbidden: this route answers only the daemon's own user");
  }
  // Refusals carry the CORS headers too, so that a page of an allowed origin can read why it was
  // refused. The refusal of a foreign Host above goes out without them.
  if (refusal) ApplyCORS(opts_, cors, head, *refusal);
  return refusal;
}

bool ControlServer::HostAllowed(const net::ServerRequest& req) const {
  const std::string host = req.headers.Get("Host");
  const std::string port = std::to_string(Port());
  // Host names compare without regard to ASCII case (a Unicode fold would let
  // "localhoſt" through); the port must match exactly.
  const auto asciiFold = [](std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes must be equal before std::equal runs, as it reads as many characters of `b` as `a`
    // has. On port 4100, "LOCALHOST:4100" passes, while "localhost" without a port does not.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  };
  return host == "127.0.0.1:" + port || asciiFold(host, "localhost:" + port);
}

net::ServerResponse ControlServer::Dispatch(const net::ServerRequest& req, CorsTreatment cors,
                                            bool stateChanging, bool ownerOnly, const net::Handler& handler) {
  if (!HostAllowed(req)) return TextError(403, "forbidden: unexpected Host header");
  // The checks below have to come after this wait: the secret is set before Serve opens the gate,
  // so from here on a POST that reached HeadRefusal before the secret was known can be judged.
  if (!WaitServing(req)) return TextError(503, "daemon is stopping");
  net::ServerResponse resp;
  if (stateChanging && req.method == "POST" && !BearsSecret(req)) {
    resp = TextError(401, "unauthorized: missing or wrong daemon control secret");
    ApplyCORS(opts_, cors, req, resp);
    return resp;
  }
  // Another local user reads nothing of the owner's (command lines, directories,
  // logs, traces), nor keeps a preview from idle collection. A preflight carries no
  // credentials and tells nothing: it is answered as usual.
  if (ownerOnly && req.method != "OPTIONS" && req.peer_class != ownPeerClass() && !BearsSecret(req)) {
    resp = TextError(403, "forbidden: this route answers only the daemon's own user");
    ApplyCORS(opts_, cors, req, resp);
    return resp;
  }
  resp = handler(req);
  ApplyCORS(opts_, cors, req, resp);
  return resp;
}

net::ServerResponse ControlServer::Health(const net::ServerRequest&) {
  // Called without holding mu_, so the callback may take its time or its own locks. Without a
  // callback the defaults are reported, with "starting" as the status.
  HealthState st = opts_.health ? opts_.health() : HealthState{};
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard lk(mu_);
    start = start_;
  }
  // The steady clock keeps the uptime right when the system's time is changed.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  OrderedJson v = OrderedJson::object();
  v["status"] = st.ready ? "running" : "starting";
  v["pid"] = static_cast<std::int64_t>(::getpid());
#ifdef __APPLE__
  v["os"] = "darwin";
#else
  v["os"] = "linux";
#endif
  v["uptime"] = FormatUptime(up);
  v["daemon_id"] = opts_.daemonID;
  v["device_name"] = opts_.deviceName;
  v["server_url"] = opts_.serverURL;
  v["cli_version"] = opts_.cliVersion;
  v["active_task_count"] = st.activeTasks;
  // Present only while claiming is paused; skipped_agents is likewise left out when empty, whereas
  // agents is written even as [].
  if (!st.claimsPaused.empty()) v["claims_paused"] = st.claimsPaused;
  v["agents"] = OrderedJson::array();
  for (const std::string& a : st.agents) v["agents"].push_back(a);
  if (!st.skippedAgents.empty()) {
    OrderedJson skipped = OrderedJson::object();
    for (const auto& [k, reason] : st.skippedAgents) skipped[k] = reason;
    v["skipped_agents"] = skipped;
  }
  if (st.workspaces) {
    OrderedJson ws = OrderedJson::array();
    for (const HealthWorkspace& w : *st.workspaces) {
      OrderedJson e = OrderedJson::object();
      e["id"] = w.id;
      // null says that no runtimes are registered, [] that the list exists but is empty; the
      // workspaces value below makes the same distinction.
      e["runtimes"] = nullptr;
      if (w.runtimes) {
        e["runtimes"] = OrderedJson::array();
        for (const std::string& r : *w.runtimes) e["runtimes"].push_back(r);
      }
      ws.push_back(e);
    }
    v["workspaces"] = ws;
  } else {
    v["workspaces"] = nullptr;
  }
  return JsonReply(v);
}

net::ServerResponse ControlServer::Shutdown(const net::ServerRequest& req) {
  // The route is mounted without a method, so the handler itself turns the others away.
  if (req.method != "POST") return TextError(405, "method not allowed");
  OrderedJson v = OrderedJson::object();
  v["status"] = "shutting down";
  // The stop it starts only cancels the root context; Serve, not this handler,
  // closes the server. It starts once this answer has been written (the request's
  // context ends then), so that closing the server cannot cut the answer off.
  if (opts_.shutdown) {
    std::lock_guard lk(mu_);
    // The watch is stored in a member so that it outlives this handler. Each accepted POST adds
    // one, so opts_.shutdown may be called more than once and has to bear that.
    shutdownWatches_.push_back(req.ctx.OnDone([this] { opts_.shutdown(); }));
  }
  return JsonReply(v);
}

void ControlServer::SetSecret(std::string secret) {
  std::lock_guard lk(mu_);
  opts_.secret = std::move(secret);
}

void ControlServer::Serve(const Context& root, std::chrono::steady_clock::time_point start) {
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as serving_, so a handler that gets through the gate finds the real
    // start time in Health.
    start_ = start;
    serving_ = true;
  }
  cv_.notify_all();
  opts_.log.Info("health server listening", {{"addr", Address()}});
  root.Wait();
  // Runs on Serve's own thread and not in a handler, so the server does not have to wait for the
  // very request that stops it.
  server_.Stop();
}

bool ControlServer::OriginAllowed(std::string_view origin) const { return IsAllowedTraceOrigin(opts_, origin); }

// Asks the server and not opts_.port, which may be 0 when a free port was to be picked.
int ControlServer::Port() const { return server_.Port(); }
std::string ControlServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

// The random bytes come first, so if they fail, the directory and an older secret file stay
// untouched. The file gets a line feed that the returned secret lacks; ReadControlSecret trims it
// off again.
Result<std::string> CreateControlSecret(const std::string& stateDir) {
  auto random = RandomHex(32);
  if (!random) return Fail(Wrap(random.error(), "generate daemon control secret"));
  const std::string& secret = *random;
  if (Error err = MkdirAll(stateDir, 0700)) return Fail(Wrap(err, "create daemon state directory"));
  // The atomic write lets a client that reads at this moment see the old secret or the new one,
  // but not a part of one.
  if (Error err = WriteFileAtomic(JoinPath(stateDir, kControlSecretFile), secret + "\n", 0600)) {
    return Fail(Wrap(err, "write daemon control secret"));
  }
  return secret;
}

std::string ReadControlSecret(const std::string& stateDir) {
  auto data = ReadFile(JoinPath(stateDir, kControlSecretFile));
  // A missing file and an unreadable one look the same to the caller; the "" returned would not be
  // accepted by BearsSecret.
  if (!data) return "";
  return Trimmed(*data);
}

}  // namespace tavix::daemon
