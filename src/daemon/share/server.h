// The share endpoint: the supplier's HTTP server on the local network through which
// teammates' tasks use the model access the supplier lends. Each model request carries
// a share token that the server issued for one task; the endpoint has the server check
// it, checks the member and the model against the configuration and the limits,
// forwards the request to the first upstream that serves the model (an API key, or a
// Codex subscription), relays the answer as it arrives while counting its tokens, and
// reports the usage. A health route tells routers the endpoint is up.
//
// A model request is admitted on its head, before any byte of its body is read (the
// listener's head check): a peer without a valid share token for a member the supplier
// shares with never makes the endpoint hold a body. Token checks with the server are
// bounded per peer address, so made-up tokens cost the server little.
//
// Threads: every request runs on its connection's thread. `mu_` guards the in-flight
// counts, the token cache, the peers' introspection budgets and the configuration
// (whose Codex keys a refresh replaces); it is never held during I/O. `codexRefreshMu_` is held for a whole token refresh and
// is taken before `mu_`, never after. The limiter has its own lock. The public settings
// are set before the endpoint serves and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "daemon/share/codex.h"
#include "daemon/share/config.h"
#include "daemon/share/limits.h"
#include "daemon/share/usage.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace tavix::shareendpoint {

// What the server puts in front of every share token it issues (nine characters
// ending in a hyphen); anything else is no share token.
inline constexpr const char* kShareTokenPrefix = "tvxshare-";

// The largest request body taken; a longer one is refused by the HTTP server (413).
inline constexpr std::size_t kMaxRequestBody = std::size_t{20} << 20;
// The token verdicts kept at most (refusals too); past it the one that lapses first
// goes.
inline constexpr std::size_t kMaxCachedVerdicts = 4096;
// Token checks with the server that one peer address may set off: this many at once,
// then one more per kIntrospectionRefill.
inline constexpr int kIntrospectionBurst = 30;
inline constexpr auto kIntrospectionRefill = std::chrono::seconds(1);

// The server's verdict on a share token.
struct Introspection {
  bool Active = false;
  std::string WorkspaceID;
  std::string ConsumerUserID;
  std::string TaskID;
  SysTime ExpiresAt{};  // the zero time: no expiry
};

// Asks the server about a share token: an error when no verdict was had, else the
// verdict as the server gave it.
class Introspector {
 public:
  virtual ~Introspector() = default;
  virtual Result<Introspection> Introspect(const std::string& token) = 0;
};

// Receives the usage of every relayed answer, once per request, on the request's
// thread (the request ends when it returns).
class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  virtual void Report(const std::string& taskID, const std::string& consumerUserID, const std::string& model,
                      const std::string& upstreamName, const Usage& usage) = 0;
};

// One upstream attempt: the usage counted, whether the consumer's answer was begun,
// and the failure.
struct RelayResult {
  Usage usage;
  bool served = false;
  Error err;
  int status = 0;  // the upstream's status, when one came
};

class Server {
 public:
  // NewServer: the configuration's workspace, a new limiter, empty caches, the system
  // clock and the default logger.
  Server(Config config, std::shared_ptr<Introspector> introspect);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, set before the endpoint serves.
  std::string WorkspaceID;          // the workspace whose share tokens are accepted
  std::shared_ptr<Limiter> Limits;  // required
  std::shared_ptr<UsageReporter> Report;
  // Tokens spent on a model today outside this endpoint; 0 when unset.
  std::function<std::int64_t(const std::string& model)> SpentToday;
  // Stores a whole configuration after a Codex token refresh; unset: memory only.
  std::function<Error(const Config&)> PersistConfig;
  std::string CodexResponsesURL;  // empty: kDefaultCodexResponsesURL
  std::string CodexTokenURL;      // empty: kDefaultCodexTokenURL
  std::string CodexClientID = kCodexOAuthClientID;
  // Every upstream call goes through copies of it that never follow a redirect.
  net::HttpClient Transport;
  Logger Log;
  std::shared_ptr<tavix::Clock> Clock;

  // The routes: GET (and HEAD) /share/health; POST /v1/messages,
  // /v1/messages/count_tokens and /v1/responses.
  void Mount(net::HttpServer& http);
  // The HTTP server's head check: a model request is refused unless sharing is on, its
  // share token is valid and its member is shared with; the verdict goes to the
  // handler as the request's admission. The health route needs nothing.
  std::optional<net::ServerResponse> CheckHead(net::ServerRequest& head);

  // Forgets every cached token verdict.
  void DropCache();

  struct ServingState {
    int count = 0;
    std::vector<std::string> consumers;  // members with a request in flight, any order
  };
  ServingState Serving() const;

  // 16 lower-case hexadecimal digits over the enabled models that some provider lists.
  std::string ModelsFingerprint() const;

  // A copy of the configuration in memory (with any refreshed Codex keys).
  Config CurrentConfig() const;

  // The cache key of a token: its SHA-256 as 64 lower-case hexadecimal digits.
  static std::string TokenKey(const std::string& token);

 private:
  struct Auth;
  // The cache's minute and the checks' refill are intervals, on the steady reading; a
  // token's own expiry is a time the server reported, on the wall clock.
  struct CachedIntrospection {
    Introspection result;
    SteadyTime until;
  };

  // A peer's budget of token checks with the server.
  struct PeerChecks {
    double tokens = kIntrospectionBurst;
    SteadyTime at;
  };

  net::ServerResponse handleHealth(const net::ServerRequest& req);
  net::ServerResponse handleMessages(const net::ServerRequest& req, net::ResponseWriter& w);
  // Sharing on, the token valid and its member shared with: the verdict, or the refusal.
  Auth admit(const net::ServerRequest& req);
  Auth authenticate(const net::ServerRequest& req);
  // The cached verdict of a token that still counts, if any (caller holds mu_).
  const Introspection* cachedLocked(const std::string& key, SysTime wallNow, SteadyTime now) const;
  void storeLocked(const std::string& key, const Introspection& verdict, SteadyTime now);
  // Takes one of the peer's token checks; false when it has none left (caller holds mu_).
  bool takeCheckLocked(const std::string& peer, SteadyTime now);
  void addServing(const std::string& userID, int delta);
  int servingCount() const;

  RelayResult forward(net::ResponseWriter& w, const net::ServerRequest& req, const Provider& p);
  RelayResult forwardCodex(net::ResponseWriter& w, const net::ServerRequest& req, const Provider& p);
  Result<CodexCredentials> refreshCodexProvider(const Context& ctx, const Provider& p, const std::string& failedToken);
  std::pair<std::string, bool> providerKey(const std::string& upstreamID, const std::string& name) const;
  Error updateProviderKey(const std::string& upstreamID, const std::string& name, const std::string& key);

  Config config_;
  std::shared_ptr<Introspector> introspect_;
  mutable std::mutex mu_;  // guards config_, serving_ and cache_
  std::map<std::string, int> serving_;
  std::map<std::string, CachedIntrospection> cache_;
  std::map<std::string, PeerChecks> checks_;  // peer address to its token checks
  std::mutex codexRefreshMu_;  // one Codex token refresh at a time
};

// Sends one upstream request and relays its answer to the consumer: an answer of 500 or
// above is not relayed (the next upstream may serve) and fails with its status text;
// any other is begun with its status and headers, less Content-Length, Set-Cookie,
// Authorization (and, when `withholdAPIKey`, x-api-key), and its body relayed piece by
// piece, each flushed at once. An event stream is counted as it passes (UsageMeter), a
// JSON answer once whole. With `holdUnauthorized`, a 401 is not relayed either but
// returned unserved with its status, for a retry with fresh credentials. The usage
// counted is returned also when the relay fails part way.
RelayResult RelayAnswer(net::ResponseWriter& w, const Context& ctx, const net::HttpClient& client,
                        net::HttpRequest req, bool withholdAPIKey, bool holdUnauthorized = false);

}  // namespace tavix::shareendpoint
