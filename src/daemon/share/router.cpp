// The router's sessions, the eligibility of suppliers, the reactions to their
// failures, the share-token cache, the probes and the listener.
#include "daemon/share/router.h"

#include <chrono>
#include <set>
#include <tuple>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/peer_user.h"
#include "base/secret.h"
#include "base/strings.h"
#include "daemon/share/server.h"

namespace tavix::sharerouter {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 3s;
constexpr auto kUnauthorizedCooldown = 5s;
constexpr auto kBusyCooldown = 30s;

// The task is part of the key, so a refusal or cooldown in one task leaves the supplier open to
// others; within a task, entries of the same supplier share it whatever their models.
std::string taskSupplierKey(const std::string& workspaceID, const std::string& taskID, const std::string& supplier) {
  return workspaceID + "/" + taskID + "/" + supplier;
}

// The configured model, not the mapped or the requested one: health belongs to the
// supplier and what it was asked to serve, for every task alike.
std::string healthKey(const Entry& e) { return e.SupplierUserID + "/" + e.Model; }

}  // namespace

Router::Router(TokenIssuer* issuer) : Issuer(issuer), Clock(tavix::SystemClock()) {}

Result<std::string> RewriteModel(const std::string& body, const std::string& model) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(NewError("request body is not a JSON object"));
  // Marshalling gives the name its quotes and escapes, so it can stand in for the whole old value.
  const std::string value = MarshalGo(OrderedJson(model));
  // The members are walked on the text itself, so every other byte reaches the
  // supplier as the client wrote it (numbers, order and spacing included).
  const std::string_view s = body;
  std::optional<std::vector<JSONMember>> members = JSONMembers(s);
  if (!members) return Fail(NewError("request body is not a JSON object"));
  std::string out;
  out.reserve(body.size() + value.size());
  std::size_t copied = 0;
  bool any = false;
  for (const JSONMember& m : *members) {
    if (m.key != "model") continue;
    // Each member's value is a view into the body, so the pointer difference is its offset. For
    // {"model":"a","n":1} and the new name b, the value starts at 9: the first 9 bytes are copied,
    // "b" follows with its quotes, and copying resumes at 12.
    const std::size_t valueStart = static_cast<std::size_t>(m.value.data() - s.data());
    out.append(s.substr(copied, valueStart - copied));
    out.append(value);
    copied = valueStart + m.value.size();
    any = true;
  }
  if (!any) return Fail(NewError("request body names no model"));
  out.append(s.substr(copied));
  return out;
}

Result<std::string> Router::SetSource(const std::string& workspaceID, const std::string& taskID,
                                      const std::vector<Entry>& entries) {
  if (workspaceID.empty() || taskID.empty() || entries.empty()) return Fail(NewError("missing share source"));
  for (const Entry& e : entries) {
    if (e.SupplierUserID.empty() || e.Model.empty() || e.BaseURL.empty()) {
      return Fail(NewError("incomplete share entry"));
    }
  }
  Result<std::string> random = RandomHex(32);
  if (!random) return Fail(random.error());
  std::string credential = std::string(kCredentialPrefix) + *random;
  // The checks and the random draw come before the lock, so a failure leaves the map untouched.
  // Each success adds a session under a fresh credential; an earlier one for the same task stays
  // open until it is removed.
  std::lock_guard lock(mu_);
  sessions_[credential] = session{taskID, workspaceID, credential, entries};
  return credential;
}

void Router::RemoveSource(const std::string& credential) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(credential);
  if (it == sessions_.end()) return;
  // Cooldowns are not erased here, so a session reopened for the same task still waits out a
  // supplier's pause.
  for (const Entry& e : it->second.entries) {
    const std::string key = taskSupplierKey(it->second.workspaceID, it->second.taskID, e.SupplierUserID);
    tokens_.erase(key);
    removed_.erase(key);
  }
  sessions_.erase(it);
}

void Router::InvalidateTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

std::vector<Entry> Router::Eligible(const std::string& credential, const std::string& model) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(credential);
  if (it == sessions_.end()) return {};
  return eligibleLocked(it->second, model);
}

// The caller must already hold mu_, as Eligible and handle do; the mutex is not recursive, so
// locking here would deadlock.
std::vector<Entry> Router::eligibleLocked(const session& s, const std::string& model) const {
  const SysTime now = Clock->Now();
  std::vector<Entry> out;
  for (const Entry& e : s.entries) {
    if (!e.MatchAny && e.Model != model) continue;
    const std::string key = taskSupplierKey(s.workspaceID, s.taskID, e.SupplierUserID);
    if (auto r = removed_.find(key); r != removed_.end() && r->second) continue;
    // The end time itself is outside the cooldown: an entry paused until 12:00:30 is eligible
    // again at exactly 12:00:30.
    if (auto c = cooldown_.find(key); c != cooldown_.end() && now < c->second) continue;
    const std::string health = healthKey(e);
    auto h = healthy_.find(health);
    auto at = probedAt_.find(health);
    // Only a recent failed verdict excludes. A supplier never probed passes, and one whose probe
    // failed 30 seconds ago passes again even without a newer probe. A MatchAny entry is judged by
    // its own Model, not by the one requested.
    if (h != healthy_.end() && !h->second && at != probedAt_.end() && now - at->second < kUnhealthyFor) continue;
    out.push_back(e);
  }
  return out;
}

// Turns a failed forward into a mark that eligibleLocked reads on later requests; the walk already
// under way keeps its candidate list. Forward reports 502 when no answer came or no token could be
// had, so those cases pause the supplier for 30 seconds too. Other statuses, such as 500, leave no
// mark, and the supplier is tried again on the next request.
void Router::react(const session& s, const Entry& e, int status) {
  const std::string key = taskSupplierKey(s.workspaceID, s.taskID, e.SupplierUserID);
  std::lock_guard lock(mu_);
  const SysTime now = Clock->Now();
  switch (status) {
    case 401:
      // Dropping the cached token makes the next try, once the pause is over, ask for a newly
      // issued one.
      tokens_.erase(key);
      cooldown_[key] = now + kUnauthorizedCooldown;
      break;
    case 403:
      removed_[key] = true;
      break;
    case 429:
    case 502:
    case 503:
      cooldown_[key] = now + kBusyCooldown;
      break;
    default:
      break;
  }
}

// Looks in the cache under the lock, but issues without it, so a slow issuer does not block other
// requests. Two requests that both miss may each have a token issued; each uses its own, and the
// later store stays cached.
Result<std::string> Router::token(const session& s, const Entry& e) {
  const std::string key = taskSupplierKey(s.workspaceID, s.taskID, e.SupplierUserID);
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(key);
    if (it != tokens_.end() && !it->second.empty()) return it->second;
  }
  if (!Issuer) return Fail(NewError("missing issuer"));
  Result<std::string> issued = Issuer->Issue(s.workspaceID, s.taskID, e.SupplierUserID);
  if (!issued) return Fail(issued.error());
  // Checked before the store, so a malformed token is not cached and the next request asks the
  // issuer again.
  if (issued->size() < 9 || !HasPrefix(*issued, shareendpoint::kShareTokenPrefix)) {
    return Fail(NewError("invalid share token"));
  }
  std::lock_guard lock(mu_);
  tokens_[key] = *issued;
  return *issued;
}

void Router::RecordProbe(const std::string& workspaceID, const std::string& supplierUserID,
                         const std::string& model, bool reachable, std::int64_t latencyMs) {
  {
    std::lock_guard lock(mu_);
    const std::string key = supplierUserID + "/" + model;
    healthy_[key] = reachable;
    // Stamped from the same clock that eligibleLocked compares with; both maps change under one
    // lock, so a verdict is not seen with another probe's time.
    probedAt_[key] = Clock->Now();
  }
  // The lock is released by now, so a reporter may call back into the router without deadlocking.
  if (Probe) Probe->Report(ProbeResult{workspaceID, supplierUserID, model, reachable, latencyMs});
}

void Router::ProbeEntries(const Context& ctx, const std::string& workspaceID, const std::vector<Entry>& entries) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  // Without redirects a 3xx answer stays a 3xx and counts as unreachable, since only 200 passes
  // below.
  const net::HttpClient client = Transport.WithoutRedirects();
  for (const Entry& e : entries) {
    // Entries that differ only in MappedModel or MatchAny lead to the same health request, so the
    // second is skipped.
    if (!seen.insert({e.SupplierUserID, e.Model, e.BaseURL}).second) continue;
    if (ctx.Done()) return;
    net::HttpRequest req;
    req.method = "GET";
    req.url = TrimRight(e.BaseURL, "/") + "/share/health";
    req.body_limit = 4096;
    if (!net::ParseURL(req.url)) continue;  // not even a request: no verdict
    // Latency is taken from the steady clock, which changes to the system time do not disturb.
    const auto started = std::chrono::steady_clock::now();
    auto [probeCtx, cancel] = WithTimeout(ctx, kProbeTimeout);
    Result<net::HttpResponse> resp = client.Do(probeCtx, req);
    cancel();
    const bool reachable = resp && resp->status == 200;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProbe(workspaceID, e.SupplierUserID, e.Model, reachable, elapsed.count());
  }
}

void Router::ProbeSessions(const Context& ctx) {
  // Supplier lists are copied out because each probe may take up to 3 seconds, and holding the
  // lock that long would stall requests. A session closed meanwhile is still probed from its copy.
  std::vector<std::pair<std::string, std::vector<Entry>>> snapshots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [credential, s] : sessions_) snapshots.emplace_back(s.workspaceID, s.entries);
  }
  for (const auto& [workspace, entries] : snapshots) {
    if (ctx.Done()) return;
    ProbeEntries(ctx, workspace, entries);
  }
}

Result<Listening> Listen(Router& router, int preferredPort) {
  Error first;
  for (int port = preferredPort == 0 ? kRouterFirstPort : preferredPort; port <= kRouterLastPort; ++port) {
    net::HttpServerOptions opts;
    opts.address = "127.0.0.1";
    opts.port = port;
    // One byte past the limit is still read, so that it can be refused as the
    // router's own "invalid request" rather than the HTTP server's 413.
    opts.max_body_bytes = kMaxBody + 1;
    opts.max_connections = kRouterMaxConnections;
    // The server keeps a reference to the router here and through Mount, so the router must
    // outlive the returned listener.
    opts.check_head = [&router](net::ServerRequest& head) { return router.CheckHead(head); };
    // Other users of this machine reach the port too: what they hold is capped as on
    // the control server, so that the daemon's own agents always get through.
    opts.peer_class = localPeerClass;
    opts.unlimited_peer_class = ownPeerClass();
    opts.max_connections_per_peer_class = kRouterConnectionsPerOtherUser;
    opts.max_limited_connections = kRouterConnectionsOfOtherUsers;
    auto http = std::make_unique<net::HttpServer>(opts);
    router.Mount(*http);
    Result<int> started = http->Start();
    if (started) return Listening{std::move(http), *started};
    // Only the first failure is kept, as it concerns the preferred port; later ones concern
    // fallbacks.
    if (!first) first = started.error();
  }
  // No error was stored, so the loop never ran: a preferred port of 48000, for example, already
  // exceeds 47999.
  if (!first) return Fail(NewError("no port available in sharing band"));
  return Fail(first);
}

}  // namespace tavix::sharerouter
