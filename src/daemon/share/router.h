// The share router: the consumer's loopback HTTP server through which the agent
// program of a shared-billing task sends its model requests. Each task has a session
// under a credential of its own, with the ordered list of suppliers (teammates' share
// endpoints) that may serve it. For every request the router checks the credential,
// picks the eligible suppliers in order, has a share token issued for the task and
// supplier, forwards the request with the model rewritten, relays the answer as it
// arrives while counting its tokens, and reports the usage. A supplier that fails is
// cooled down or removed for that task and the next one is tried; background probes of
// the suppliers' health routes keep a health table shared by every task.
//
// The router knows nothing of the server: tokens, probe verdicts and usage go through
// the three interfaces below, which the daemon implements.
//
// Threads: requests are served concurrently, each on its connection's thread. `mu_`
// guards every map and is never held during I/O: a session is copied out before
// forwarding, tokens are issued and probes and reports made without it. The public
// settings are set before the router serves and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "base/token_usage.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace tavix::sharerouter {

// One supplier that a task may use.
struct Entry {
  std::string SupplierUserID;  // required
  std::string Model;           // the model this entry serves; required
  std::string MappedModel;     // when set, the model name sent upstream instead of Model
  std::string BaseURL;         // the supplier's share endpoint, no trailing "/"; required
  bool MatchAny = false;       // serves whatever model the client asks for
};

struct ProbeResult {
  std::string WorkspaceID;
  std::string SupplierUserID;
  std::string Model;
  bool Reachable = false;
  std::int64_t LatencyMs = 0;
};

// The tokens one forwarded request consumed; Model is the name sent upstream.
struct Usage {
  std::string WorkspaceID;
  std::string TaskID;
  std::string SupplierUserID;
  std::string Model;
  TokenUsage Tokens;  // an upstream reports no cache writes: that count stays 0
};

class TokenIssuer {
 public:
  virtual ~TokenIssuer() = default;
  virtual Result<std::string> Issue(const std::string& workspaceID, const std::string& taskID,
                                    const std::string& supplierUserID) = 0;
};

class ProbeReporter {
 public:
  virtual ~ProbeReporter() = default;
  virtual void Report(const ProbeResult& result) = 0;
};

class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  virtual void ReportUsage(const Usage& usage) = 0;
};

// What every router credential begins with; 64 hexadecimal digits follow.
inline constexpr std::string_view kCredentialPrefix = "tavix-share-";
// The band of ports the router takes on 127.0.0.1; the first is the default.
inline constexpr int kRouterFirstPort = 47820;
inline constexpr int kRouterLastPort = 47999;
// Request bodies are read whole (they are rewritten); a longer one is refused.
inline constexpr std::size_t kMaxBody = std::size_t{20} << 20;
// How long a failed probe keeps a supplier out.
inline constexpr Duration kUnhealthyFor = std::chrono::seconds(30);

class Router {
 public:
  // NewRouter: the issuer, empty maps, the system clock, the default transport; no
  // probe or usage reporter. The reporters and the issuer are not owned: they outlive
  // the router (the daemon's share state owns both).
  explicit Router(TokenIssuer* issuer);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Settings, set before the router serves. A missing issuer fails every forward; a
  // missing reporter only skips its reports.
  TokenIssuer* Issuer = nullptr;
  ProbeReporter* Probe = nullptr;
  UsageReporter* Usage = nullptr;
  // Upstream requests and probes go through copies of it that follow no redirect.
  net::HttpClient Transport;
  std::shared_ptr<tavix::Clock> Clock;

  // The routes (the Handler): POST /v1/messages, /v1/messages/count_tokens and
  // /v1/responses.
  void Mount(net::HttpServer& http);
  // The HTTP server's head check: a request without the credential of an open session
  // is refused (401 "invalid router credential") before its body is read.
  std::optional<net::ServerResponse> CheckHead(net::ServerRequest& head) const;

  // Opens a session and returns its new credential. Fails with "missing share source"
  // for an empty workspace, task or entry list, with "incomplete share entry" for an
  // entry without supplier, model or address, and with the random source's error.
  Result<std::string> SetSource(const std::string& workspaceID, const std::string& taskID,
                                const std::vector<Entry>& entries);
  // Closes a session (its cached tokens and removal marks go with it); a credential
  // without a session is ignored.
  void RemoveSource(const std::string& credential);
  // Forgets every cached share token of every session.
  void InvalidateTokens();
  // Probes the suppliers of every open session, stopping once the context ends.
  void ProbeSessions(const Context& ctx);
  // Probes each distinct supplier, model and address of the list once, on this thread.
  void ProbeEntries(const Context& ctx, const std::string& workspaceID, const std::vector<Entry>& entries);
  // Stores a probe verdict for the supplier and model, and reports it.
  void RecordProbe(const std::string& workspaceID, const std::string& supplierUserID, const std::string& model,
                   bool reachable, std::int64_t latencyMs);

  // The entries of the session that may serve `model` now, in session order (for the
  // daemon's tests and its own use; the handler computes it once per request).
  std::vector<Entry> Eligible(const std::string& credential, const std::string& model) const;

 private:
  struct session {
    std::string taskID;
    std::string workspaceID;
    std::string credential;
    std::vector<Entry> entries;
  };
  struct forwardResult {
    int status = 0;
    bool written = false;
    net::ServerResponse answer;  // what the handler returns once written
  };

  net::ServerResponse handle(const net::ServerRequest& req, net::ResponseWriter& w);
  forwardResult forward(const net::ServerRequest& req, net::ResponseWriter& w, const session& s, const Entry& e);
  std::vector<Entry> eligibleLocked(const session& s, const std::string& model) const;
  void react(const session& s, const Entry& e, int status);
  Result<std::string> token(const session& s, const Entry& e);

  mutable std::mutex mu_;
  std::map<std::string, session> sessions_;   // credential to session
  std::map<std::string, bool> healthy_;       // health key to the last verdict
  std::map<std::string, SysTime> probedAt_;   // health key to the last probe's time
  std::map<std::string, SysTime> cooldown_;   // task-supplier key to the end of its cooldown
  std::map<std::string, bool> removed_;       // task-supplier key: refused the task
  std::map<std::string, std::string> tokens_; // task-supplier key to its share token
};

// Connections of other local users than the daemon's own: at most this many each, and
// this many of them together, so that the daemon's agents always find a connection.
inline constexpr std::size_t kRouterMaxConnections = 256;
inline constexpr std::size_t kRouterConnectionsPerOtherUser = 16;
inline constexpr std::size_t kRouterConnectionsOfOtherUsers = 48;

// The router's listener: an HTTP server on 127.0.0.1 serving `router`, on the first
// port from the preferred one (kRouterFirstPort when 0) up to kRouterLastPort that
// binds, which checks each request's credential on its head and caps the connections
// of other local users. Fails with the first attempt's error when none binds, and with
// "no port available in sharing band" when the preferred port lies above the band.
struct Listening {
  std::unique_ptr<net::HttpServer> http;
  int port = 0;
};
Result<Listening> Listen(Router& router, int preferredPort);

// The model named in `body` replaced by `model` (a JSON string), every other byte
// kept: every top-level "model" member is rewritten. Fails on a body that is no JSON
// object or has no "model" member.
Result<std::string> RewriteModel(const std::string& body, const std::string& model);

}  // namespace tavix::sharerouter
