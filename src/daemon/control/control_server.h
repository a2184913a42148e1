// The daemon's local control server: a small HTTP API on 127.0.0.1 at the health
// port, for the command line of this machine, the agents the daemon runs and browser
// pages of allowed origins. Binding the port is the single-instance guard.
//
// Every request must name this server in its Host header (127.0.0.1:<port> or
// localhost:<port>), so that a page of a foreign site whose name was rebound to the
// loopback address cannot reach it. Routes that change state also require the
// instance's control secret as a bearer token. Routes that read the owner's data
// (previews, traces) answer only peers that the system's socket table shows to be of
// the daemon's own user, or requests that bear the control secret. All of it is
// checked on the request's head, before its body is read.
//
// Shared state: the serving gate (mu_, cv_, serving_, start_) is read by handler
// threads of the HTTP server and set once by Serve; the secret is set before Serve and
// read by handlers only after they passed the gate; mu_ also guards shutdownWatches_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "net/http_server.h"

namespace tavix::daemon {

struct HealthWorkspace {
  std::string id;
  std::optional<std::vector<std::string>> runtimes;  // nullopt: none registered
};

// What /health reports of the daemon, read afresh for every request.
struct HealthState {
  bool ready = false;
  std::int64_t activeTasks = 0;
  std::string claimsPaused;  // why no task is claimed now; empty while claiming
  std::vector<std::string> agents;
  std::map<std::string, std::string> skippedAgents;
  std::optional<std::vector<HealthWorkspace>> workspaces;  // nullopt: none watched
};

// The settings the server reports and the origins it allows.
struct ControlServerOptions {
  std::int64_t port = 0;  // 0 picks a free port (tests)
  std::string daemonID;
  std::string deviceName;
  std::string serverURL;
  std::string cliVersion;
  std::string profile;
  std::string configPath;
  Env env;  // CORS_ALLOWED_ORIGINS, FRONTEND_ORIGIN, TAVIX_APP_URL and the CLI configuration
  // Required as "Authorization: Bearer <secret>" on state-changing routes.
  std::string secret;
  std::function<HealthState()> health;
  // Starts the daemon's stop; must not wait for it.
  std::function<void()> shutdown;
  Logger log;
};

enum class CorsTreatment { None, LocalDaemon, Trace };

// The allowed browser origins: CORS_ALLOWED_ORIGINS, FRONTEND_ORIGIN, TAVIX_APP_URL,
// then the app_url of the instance's CLI configuration; the local development servers'
// origins only when kDevOriginsEnv is set to a true value. Built anew on every call.
std::vector<std::string> TraceAllowedOrigins(const ControlServerOptions& opts);
inline constexpr std::string_view kDevOriginsEnv = "TAVIX_DAEMON_DEV_ORIGINS";
bool IsAllowedTraceOrigin(const ControlServerOptions& opts, std::string_view origin);
std::vector<std::string> SplitOrigins(std::string_view raw);
std::string NormalizeOrigin(std::string_view raw);

// Sets the CORS answer headers when the request's origin is allowed; never rejects.
void ApplyCORS(const ControlServerOptions& opts, CorsTreatment treatment, const net::ServerRequest& req,
               net::ServerResponse& resp);

// The answers of every route of the control server: the message and a line feed as
// "text/plain; charset=utf-8", or one JSON value and a line feed as "application/json".
net::ServerResponse ControlTextError(int status, std::string_view msg);
net::ServerResponse ControlJSONReply(const OrderedJson& value);

// "h m s" with the lower units always written once a larger one is: 0s, 59s, 4m0s, 1h2m3s.
std::string FormatUptime(std::chrono::seconds up);

// The control server's connections: all of them, and what the other users of this
// machine (peers not of the daemon's own uid) may hold, each and together; a request
// head must arrive within the header time-out and a kept-alive connection is closed
// after the idle time-out.
inline constexpr std::size_t kControlMaxConnections = 256;
inline constexpr std::size_t kControlConnectionsPerOtherUser = 16;
inline constexpr std::size_t kControlConnectionsOfOtherUsers = 48;
inline constexpr Duration kControlHeaderTimeout = std::chrono::seconds(5);
inline constexpr Duration kControlIdleTimeout = std::chrono::seconds(15);
// Request bodies: the largest a route takes, the bound of the routes that need none
// to speak of (/health, /shutdown), and the bytes of all bodies being read or held.
inline constexpr std::size_t kControlMaxBodyBytes = std::size_t{1} << 20;
inline constexpr std::size_t kControlSmallBodyBytes = 4096;
inline constexpr std::size_t kControlBodyBytesInFlight = std::size_t{8} << 20;

class ControlServer {
 public:
  // Binds 127.0.0.1:<port>. Failure: "another daemon is already running on
  // 127.0.0.1:<port>: <bind error>". Requests that arrive before Serve wait for it.
  static Result<std::unique_ptr<ControlServer>> Listen(ControlServerOptions opts);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Later routes (traces, previews, checkout) are mounted here before Serve.
  // `stateChanging` routes require the control secret on POST; `ownerOnly` routes
  // refuse every request but a preflight from a peer that is not of the daemon's own
  // user (another user, or one whose owner cannot be told) without it. Both are checked
  // on the request's head, with the Host, before a byte of its body is read; a body
  // longer than `maxBodyBytes` (at most kControlMaxBodyBytes) is refused 413.
  void Mount(std::string method, std::string path, bool prefix, CorsTreatment cors, bool stateChanging,
             net::Handler handler, bool ownerOnly = false, std::size_t maxBodyBytes = kControlMaxBodyBytes);

  // The control secret when it could only be made after the port was bound (so that
  // a second daemon that fails to bind never replaces the running one's secret).
  // Called before Serve.
  void SetSecret(std::string secret);

  // Answers requests from `start` on and returns once `root` has ended and the server
  // has closed every connection.
  void Serve(const Context& root, std::chrono::steady_clock::time_point start);

  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  // Whether a browser origin is one this server allows (IsAllowedTraceOrigin).
  bool OriginAllowed(std::string_view origin) const;

 private:
  explicit ControlServer(ControlServerOptions opts);
  net::ServerResponse Dispatch(const net::ServerRequest& req, CorsTreatment cors, bool stateChanging,
                               bool ownerOnly, const net::Handler& handler);
  // The answer that refuses a request at its head (a foreign Host, a missing secret, a
  // peer not of the owner's user on an owner's route), if any.
  std::optional<net::ServerResponse> HeadRefusal(const net::ServerRequest& head, CorsTreatment cors,
                                                 bool stateChanging, bool ownerOnly);
  bool HostAllowed(const net::ServerRequest& req) const;
  bool BearsSecret(const net::ServerRequest& req);
  bool WaitServing(const net::ServerRequest& req);
  net::ServerResponse Health(const net::ServerRequest& req);
  net::ServerResponse Shutdown(const net::ServerRequest& req);

  ControlServerOptions opts_;
  net::HttpServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  std::chrono::steady_clock::time_point start_;
  // Each accepted shutdown request's watch, which fires once its answer is written.
  std::vector<ContextRegistration> shutdownWatches_;
};

// The instance's control secret: created with fresh random bytes in "control.secret"
// (mode 0600) in `stateDir` at every daemon start, replacing an older one.
Result<std::string> CreateControlSecret(const std::string& stateDir);
// The secret a client of the instance sends; "" when there is none.
std::string ReadControlSecret(const std::string& stateDir);
inline constexpr std::string_view kControlSecretFile = "control.secret";

}  // namespace tavix::daemon
