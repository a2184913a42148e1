#include "daemon/share/server.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "daemon/share/request_fields.h"

namespace tavix::shareendpoint {
namespace {

using namespace std::chrono_literals;

constexpr auto kCacheTTL = 60s;
constexpr auto kUpstreamTimeout = 900s;

net::ServerResponse writeJSON(int status, const OrderedJson& value) {
  net::ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = MarshalGo(value) + "\n";
  return r;
}

net::ServerResponse writeShareError(int status, const std::string& kind, const std::string& message) {
  OrderedJson inner;
  inner["type"] = kind;
  inner["message"] = message;
  OrderedJson body;
  body["type"] = "error";
  body["error"] = std::move(inner);
  return writeJSON(status, body);
}

bool withheld(const std::string& name, bool withholdAPIKey) {
  for (const char* h : {"Content-Length", "Set-Cookie", "Authorization", "Transfer-Encoding", "Connection",
                        "Keep-Alive"}) {
    if (net::EqualFoldASCII(name, h)) return true;
  }
  return withholdAPIKey && net::EqualFoldASCII(name, "x-api-key");
}

// Held 401 answers on the Codex path (retried with a refreshed token).
const Error errHeldUnauthorized = NewError("upstream answered 401 Unauthorized");

// The address of a request's peer: "ip:port" and "[ip]:port" without the port.
std::string peerAddress(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') return remote.substr(1, remote.find(']') - 1);
  return remote.substr(0, remote.rfind(':'));
}

bool isModelRoute(const net::ServerRequest& req) {
  return req.method == "POST" &&
         (req.path == "/v1/messages" || req.path == "/v1/messages/count_tokens" || req.path == "/v1/responses");
}

}  // namespace

struct Server::Auth {
  std::optional<Introspection> verdict;
  net::ServerResponse refusal;
};

RelayResult RelayAnswer(net::ResponseWriter& w, const Context& ctx, const net::HttpClient& client,
                        net::HttpRequest req, bool withholdAPIKey, bool holdUnauthorized) {
  RelayResult out;
  bool stream = false;
  std::string whole;  // a JSON answer, for its usage
  UsageMeter meter;
  Error upstreamFailed;
  const Error writeFailed = NewError("write to consumer: connection closed");
  req.head_sink = [&](int status, const net::HttpHeaders& headers) -> Error {
    out.status = status;
    if (status >= 500) {
      upstreamFailed = NewError(net::StatusText(status));
      return upstreamFailed;
    }
    if (status == 401 && holdUnauthorized) return errHeldUnauthorized;
    net::HttpHeaders relayed;
    for (const auto& [name, value] : headers) {
      if (!withheld(name, withholdAPIKey)) relayed.Add(name, value);
    }
    stream = Contains(headers.Get("Content-Type"), "text/event-stream");
    out.served = true;
    // The head leaves with the first piece of the body, or alone as soon as the
    // upstream keeps the consumer waiting (the client flushes before it waits).
    if (!w.BeginHeld(status, relayed)) return writeFailed;
    return {};
  };
  // The pieces stay in the client's read buffer until the flush that follows each read:
  // what one read of the upstream brought goes to the consumer in one write.
  req.body_sink = [&](std::string_view piece) -> Error {
    if (!w.WriteUncopied(piece)) return writeFailed;
    if (stream) {
      meter.Write(piece);
    } else {
      whole.append(piece);
    }
    return {};
  };
  req.body_flush = [&]() -> Error { return w.Flush() ? Error() : writeFailed; };
  auto resp = client.Do(ctx, req);
  if (!resp) out.err = resp.error();
  if (!out.served) return out;
  if (stream) {
    meter.Finish();
    out.usage = meter.Counted();
  } else if (resp) {
    out.usage = ParseUsageJSON(whole);
  }
  return out;
}

Server::Server(Config config, std::shared_ptr<Introspector> introspect)
    : WorkspaceID(config.WorkspaceID),
      Limits(std::make_shared<Limiter>()),
      Log(DefaultLogger()),
      Clock(tavix::SystemClock()),
      config_(std::move(config)),
      introspect_(std::move(introspect)) {}

std::string Server::TokenKey(const std::string& token) { return Sha256Hex(token); }

void Server::Mount(net::HttpServer& http) {
  auto health = [this](const net::ServerRequest& req) { return handleHealth(req); };
  http.Handle("GET", "/share/health", health);
  http.Handle("HEAD", "/share/health", health);
  for (const char* path : {"/v1/messages", "/v1/messages/count_tokens", "/v1/responses"}) {
    http.Handle("POST", path, [this](const net::ServerRequest& req) {
      net::ServerResponse r;
      // The request outlives the deferred answer (the HTTP server's contract).
      r.deferred = [this, &req](net::ResponseWriter& w) { return handleMessages(req, w); };
      return r;
    });
  }
}

net::ServerResponse Server::handleHealth(const net::ServerRequest& req) {
  OrderedJson body;
  body["ok"] = true;
  // What the endpoint serves is told only to the holder of a share token it accepted
  // within the cache's time; anyone else on the network learns that it is up and
  // nothing more. The route needs no token, so it never asks the server about one.
  const std::string token = bearerCredential(req);
  bool known = false;
  if (token.size() >= 9 && HasPrefix(token, kShareTokenPrefix)) {
    std::lock_guard lock(mu_);
    const Introspection* v = cachedLocked(TokenKey(token), Clock->Now(), Clock->Steady());
    known = v && v->Active;
  }
  if (known) {
    body["models_fingerprint"] = ModelsFingerprint();
    body["serving_count"] = servingCount();
  }
  return writeJSON(200, body);
}

const Introspection* Server::cachedLocked(const std::string& key, SysTime wallNow, SteadyTime now) const {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  const CachedIntrospection& c = it->second;
  if (!(now < c.until) || (c.result.ExpiresAt != SysTime{} && !(wallNow < c.result.ExpiresAt))) return nullptr;
  return &c.result;
}

void Server::storeLocked(const std::string& key, const Introspection& verdict, SteadyTime now) {
  // Entries past their time are of no use any more; dropping them keeps the cache to
  // the tokens of the last minute, and the bound keeps a flood of made-up tokens
  // from growing it without end.
  std::erase_if(cache_, [&](const auto& entry) { return !(now < entry.second.until); });
  if (cache_.size() >= kMaxCachedVerdicts && cache_.find(key) == cache_.end()) {
    auto first = std::min_element(cache_.begin(), cache_.end(),
                                  [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    cache_.erase(first);
  }
  cache_[key] = CachedIntrospection{verdict, now + kCacheTTL};
}

bool Server::takeCheckLocked(const std::string& peer, SteadyTime now) {
  const double perSecond = 1.0 / std::chrono::duration<double>(kIntrospectionRefill).count();
  auto refilled = [&](const PeerChecks& p) {
    const double elapsed = std::chrono::duration<double>(now - p.at).count();
    return elapsed > 0 ? std::min<double>(kIntrospectionBurst, p.tokens + elapsed * perSecond) : p.tokens;
  };
  // A peer whose budget is whole again is no different from one never seen.
  if (checks_.size() >= kMaxCachedVerdicts) {
    std::erase_if(checks_, [&](const auto& entry) { return refilled(entry.second) >= kIntrospectionBurst; });
  }
  auto [it, fresh] = checks_.try_emplace(peer);
  if (fresh) it->second.at = now;
  it->second.tokens = refilled(it->second);
  it->second.at = now;
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

Server::Auth Server::authenticate(const net::ServerRequest& req) {
  auto refuse = [](const std::string& message) {
    return Auth{std::nullopt, writeShareError(401, "authentication_error", message)};
  };
  const std::string token = bearerCredential(req);
  if (token.size() < 9 || !HasPrefix(token, kShareTokenPrefix)) return refuse("missing share token");
  const std::string key = TokenKey(token);
  const SysTime wallNow = Clock->Now();
  const SteadyTime now = Clock->Steady();
  {
    std::lock_guard lock(mu_);
    if (const Introspection* v = cachedLocked(key, wallNow, now)) {
      if (v->Active) return Auth{*v, {}};
      return refuse("share token is not active");
    }
    if (introspect_ && !takeCheckLocked(peerAddress(req.remote_addr), now)) {
      return Auth{std::nullopt, writeShareError(429, "share_rate_limited", "too many share token checks")};
    }
  }
  if (!introspect_) return refuse("token validation unavailable");
  auto got = introspect_->Introspect(token);
  if (!got) {
    Log.Warn("share endpoint: introspection failed", {{"error", got.error()}});
    return refuse("token validation failed");
  }
  Introspection verdict = *got;
  const SysTime checked = Clock->Now();
  const bool valid = verdict.Active && verdict.WorkspaceID == WorkspaceID && !verdict.ConsumerUserID.empty() &&
                     !verdict.TaskID.empty() && (verdict.ExpiresAt == SysTime{} || checked < verdict.ExpiresAt);
  if (!valid) verdict.Active = false;
  {
    std::lock_guard lock(mu_);
    storeLocked(key, verdict, Clock->Steady());
  }
  if (!valid) return refuse("share token is not active");
  return Auth{verdict, {}};
}

Server::Auth Server::admit(const net::ServerRequest& req) {
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    enabled = config_.Enabled;
  }
  if (!enabled || WorkspaceID.empty()) {
    return Auth{std::nullopt, writeShareError(503, "share_upstream_unavailable", "sharing unavailable")};
  }
  Auth auth = authenticate(req);
  if (!auth.verdict) return auth;
  if (!CurrentConfig().Allows(auth.verdict->ConsumerUserID)) {
    return Auth{std::nullopt, writeShareError(403, "share_forbidden", "supplier does not share with this member")};
  }
  return auth;
}

std::optional<net::ServerResponse> Server::CheckHead(net::ServerRequest& head) {
  if (!isModelRoute(head)) return std::nullopt;
  Auth auth = admit(head);
  if (!auth.verdict) return std::move(auth.refusal);
  head.admission = *auth.verdict;
  return std::nullopt;
}

void Server::DropCache() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

void Server::addServing(const std::string& userID, int delta) {
  std::lock_guard lock(mu_);
  int& n = serving_[userID];
  n += delta;
  if (n <= 0) serving_.erase(userID);
}

Server::ServingState Server::Serving() const {
  std::lock_guard lock(mu_);
  ServingState s;
  for (const auto& [user, n] : serving_) {
    s.count += n;
    if (n > 0) s.consumers.push_back(user);
  }
  return s;
}

int Server::servingCount() const { return Serving().count; }

std::string Server::ModelsFingerprint() const {
  std::set<std::string> models;  // ascending byte order, each once
  {
    std::lock_guard lock(mu_);
    for (const Provider& p : config_.Providers) {
      for (const std::string& m : p.Models) {
        if (config_.ModelEnabled(m)) models.insert(m);
      }
    }
  }
  std::string joined;
  for (const std::string& m : models) {
    if (!joined.empty()) joined += ',';
    joined += m;
  }
  return Sha256Hex(joined).substr(0, 16);
}

Config Server::CurrentConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

net::ServerResponse Server::handleMessages(const net::ServerRequest& req, net::ResponseWriter& w) {
  // Admitted on its head by the listener's check; served without one (a bare HTTP
  // server), the same checks run here.
  Auth auth;
  if (const auto* admitted = std::any_cast<Introspection>(&req.admission)) {
    auth.verdict = *admitted;
  } else {
    auth = admit(req);
  }
  if (!auth.verdict) return auth.refusal;
  const Introspection& who = *auth.verdict;
  const Config config = CurrentConfig();
  const std::string model = requestModel(req.body);
  if (model.empty() || !config.ModelEnabled(model)) {
    return writeShareError(403, "share_forbidden", "model is not shared");
  }
  const auto [daily, rpm] = config.LimitFor(model);
  const std::int64_t spentElsewhere = SpentToday ? SpentToday(model) : 0;
  if (Limiter::Verdict v = Limits->Allow(model, rpm, daily, spentElsewhere); !v.ok) {
    return writeShareError(429, v.reason, v.reason);
  }
  addServing(who.ConsumerUserID, +1);
  ScopeExit countOut([this, &user = who.ConsumerUserID] { addServing(user, -1); });

  Error last;
  for (const Provider& p : config.ProvidersFor(model)) {
    RelayResult r = p.IsCodex() ? forwardCodex(w, req, p) : forward(w, req, p);
    if (!r.served) {
      last = r.err;
      continue;
    }
    // What was counted is recorded and reported however the answer ended: a stream cut
    // short used the tokens it carried.
    Limits->Record(model, r.usage.Total());
    if (Report) Report->Report(who.TaskID, who.ConsumerUserID, model, p.Name, r.usage);
    net::ServerResponse end;
    end.drop_connection = static_cast<bool>(r.err);  // the consumer sees an answer cut short as such
    return end;
  }
  Log.Warn("share endpoint: every upstream failed", {{"model", model}, {"error", last ? last.Message() : ""}});
  return writeShareError(503, "share_upstream_unavailable", "no upstream available");
}

RelayResult Server::forward(net::ResponseWriter& w, const net::ServerRequest& req, const Provider& p) {
  net::HttpRequest up;
  up.method = "POST";
  up.url = TrimRight(p.BaseURL, "/") + req.path;
  up.body = req.body;
  up.headers.Set("Content-Type", "application/json");
  for (const char* h : {"Anthropic-Version", "Anthropic-Beta", "Accept"}) {
    if (std::string v = req.headers.Get(h); !v.empty()) up.headers.Set(h, v);
  }
  if (!up.headers.Has("Anthropic-Version")) up.headers.Set("Anthropic-Version", "2023-06-01");
  up.headers.Set("x-api-key", p.Key);
  // The key travels with this request only: a redirect is answered, never followed.
  return RelayAnswer(w, req.ctx, Transport.WithoutRedirects().WithTimeout(kUpstreamTimeout), std::move(up), true);
}

RelayResult Server::forwardCodex(net::ResponseWriter& w, const net::ServerRequest& req, const Provider& p) {
  auto creds = ParseCodexKey(p.Key);
  if (!creds) return RelayResult{{}, false, creds.error(), 0};
  const net::HttpClient client = Transport.WithoutRedirects().WithTimeout(kUpstreamTimeout);
  const std::string target = CodexResponsesURL.empty() ? kDefaultCodexResponsesURL : CodexResponsesURL;
  auto build = [&](const CodexCredentials& c) {
    net::HttpRequest up;
    up.method = "POST";
    up.url = target;
    up.body = ForceCodexStream(req.body);
    up.headers = CodexForwardHeaders(c);
    return up;
  };
  RelayResult first = RelayAnswer(w, req.ctx, client, build(*creds), false, true);
  if (first.served || first.status != 401) return first;
  auto fresh = refreshCodexProvider(req.ctx, p, creds->AccessToken);
  if (!fresh) return RelayResult{{}, false, Wrap(fresh.error(), "codex token refresh failed"), 0};
  Log.Info("share endpoint: codex token refreshed after 401", {{"upstream", p.Name}});
  // A second 401 is the consumer's to see.
  return RelayAnswer(w, req.ctx, client, build(*fresh), false, false);
}

Result<CodexCredentials> Server::refreshCodexProvider(const Context& ctx, const Provider& p,
                                                      const std::string& failedToken) {
  std::lock_guard refreshing(codexRefreshMu_);
  auto current = ParseCodexKey(p.Key);
  const auto [held, found] = providerKey(p.UpstreamID, p.Name);
  if (found) {
    if (auto now = ParseCodexKey(held)) {
      // Another request refreshed while this one waited: its token is the one to use,
      // and refreshing again would only spend the refresh token once more.
      if (now->AccessToken != failedToken) return *now;
      if (!current) current = now;
    }
  }
  if (!current) return Fail(current.error());
  const std::string tokenURL = CodexTokenURL.empty() ? kDefaultCodexTokenURL : CodexTokenURL;
  auto refreshed = RefreshCodexToken(ctx, Transport, tokenURL, current->RefreshToken, CodexClientID);
  if (!refreshed) return Fail(refreshed.error());
  CodexCredentials fresh = *refreshed;
  if (fresh.RefreshToken.empty()) fresh.RefreshToken = current->RefreshToken;
  fresh.AccountID = current->AccountID;
  if (Error err = updateProviderKey(p.UpstreamID, p.Name, CodexKey(fresh))) return Fail(err);
  if (PersistConfig) {
    if (Error err = PersistConfig(CurrentConfig())) return Fail(Wrap(err, "codex token persisted in memory only"));
  }
  return fresh;
}

std::pair<std::string, bool> Server::providerKey(const std::string& upstreamID, const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const Provider& p : config_.Providers) {
    if (upstreamID.empty() ? p.Name == name : p.UpstreamID == upstreamID) return {p.Key, true};
  }
  return {"", false};
}

Error Server::updateProviderKey(const std::string& upstreamID, const std::string& name, const std::string& key) {
  std::lock_guard lock(mu_);
  for (Provider& p : config_.Providers) {
    if (upstreamID.empty() ? p.Name == name : p.UpstreamID == upstreamID) {
      p.Key = key;
      return {};
    }
  }
  return NewError("codex upstream vanished from the sharing config");
}

}  // namespace tavix::shareendpoint
