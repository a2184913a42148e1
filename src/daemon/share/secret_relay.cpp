#include "daemon/share/secret_relay.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "daemon/share/codex.h"
#include "daemon/share/supplier.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using shareendpoint::Config;
using shareendpoint::Provider;

constexpr auto kModelListTimeout = 8s;
constexpr auto kSecretPullTimeout = 8s;
constexpr auto kDiscoveryFreshFor = 6h;
constexpr auto kDiscoveryRetryAfter = 2min;

std::string text(const Json& object, const char* key) {
  const Json* v = FindKey(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The bytes of base64url text (padding optional); nothing for anything else.
std::optional<std::string> base64URLDecode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-' || c == '+') v = 62;
    if (c == '_' || c == '/') v = 63;
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The `exp` claim of a JSON web token, when the token is one and carries it.
std::optional<double> tokenExpiry(const std::string& token) {
  const std::size_t first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto payload = base64URLDecode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = ParseJSON(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string discoveryKey(const Provider& p) { return p.UpstreamID.empty() ? p.Name : p.UpstreamID; }

}  // namespace

const std::vector<std::string>& CodexStaticModels() {
  static const std::vector<std::string> models = {
      "codex-auto-review", "gpt-5.3-codex-spark", "gpt-5.4",    "gpt-5.4-mini", "gpt-5.5",  "gpt-5.6-luna",
      "gpt-5.6-sol",       "gpt-5.6-terra",       "gpt-6-astra", "gpt-6-luna",   "gpt-6-sol"};
  return models;
}

std::vector<ShareSecret> ParseShareSecrets(const Json& answer) {
  std::vector<ShareSecret> out;
  const Json* list = answer.is_object() ? FindKey(answer, "secrets") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const Json& s : *list) {
    if (!s.is_object()) continue;
    out.push_back({text(s, "upstream_id"), text(s, "name"), text(s, "base_url"), text(s, "kind"), text(s, "key")});
  }
  return out;
}

std::vector<RemoteShareUpstream> ParseRemoteUpstreams(const Json& list) {
  std::vector<RemoteShareUpstream> out;
  if (!list.is_array()) return out;
  for (const Json& u : list) {
    if (!u.is_object()) continue;
    out.push_back({text(u, "id"), text(u, "name"), text(u, "base_url"), text(u, "kind")});
  }
  return out;
}

Provider& UpsertProvider(Config& config, const ShareSecret& secret) {
  std::string kind;
  std::string baseURL = secret.BaseURL;
  if (secret.Kind == kCodexSubscriptionKind) {
    kind = "codex";
    if (TrimSpace(baseURL).empty() || HasPrefix(baseURL, "codex://")) baseURL = kCodexPseudoBaseURL;
  }
  auto matches = [&](const Provider& p) {
    if (!secret.UpstreamID.empty() && p.UpstreamID == secret.UpstreamID) return true;
    return p.UpstreamID.empty() && p.Name == secret.Name && p.BaseURL == baseURL;
  };
  auto it = std::find_if(config.Providers.begin(), config.Providers.end(), matches);
  if (it == config.Providers.end()) {
    config.Providers.push_back(Provider{});
    it = std::prev(config.Providers.end());
  }
  it->UpstreamID = secret.UpstreamID;
  it->Name = secret.Name;
  it->BaseURL = baseURL;
  it->Kind = kind;
  it->Key = secret.Key;
  return *it;
}

bool CodexKeyNewer(const std::string& candidate, const std::string& held) {
  if (candidate == held) return false;
  auto a = shareendpoint::ParseCodexKey(candidate);
  auto b = shareendpoint::ParseCodexKey(held);
  if (!a) return false;
  if (!b) return true;
  if (a->AccessToken == b->AccessToken && a->RefreshToken == b->RefreshToken) return false;
  const auto ea = tokenExpiry(a->AccessToken);
  const auto eb = tokenExpiry(b->AccessToken);
  if (!ea || !eb) return true;
  return *ea > *eb;
}

CodexImport SourceCodexCredentials(Config& config, const std::vector<RemoteShareUpstream>& upstreams,
                                   const std::string& homeDir) {
  CodexImport result;
  const bool any = std::any_of(upstreams.begin(), upstreams.end(),
                               [](const RemoteShareUpstream& u) { return u.Kind == kCodexSubscriptionKind; });
  if (!any || homeDir.empty()) return result;
  auto content = ReadRegularFile(JoinPath(homeDir, ".codex", "auth.json"), kMaxCodexAuthBytes);
  if (!content) return result;
  const std::string credential = TrimSpace(*content);
  if (credential.empty() || !shareendpoint::ParseCodexKey(credential)) return result;
  for (const RemoteShareUpstream& u : upstreams) {
    if (u.Kind != kCodexSubscriptionKind) continue;
    auto it = std::find_if(config.Providers.begin(), config.Providers.end(),
                           [&](const Provider& p) { return p.UpstreamID == u.ID; });
    if (it == config.Providers.end()) {
      config.Providers.push_back(Provider{u.Name, kCodexPseudoBaseURL, "codex", credential, {}, u.ID});
    } else if (it->IsCodex() && CodexKeyNewer(credential, it->Key)) {
      it->Key = credential;
    } else {
      continue;
    }
    result.changed = true;
    result.lentTo.push_back(u.Name);
  }
  return result;
}

Result<std::vector<std::string>> FetchUpstreamModels(const Context& ctx, const net::HttpClient& client,
                                                     const Provider& provider) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = TrimRight(provider.BaseURL, "/") + "/v1/models";
  req.headers.Set("x-api-key", provider.Key);
  req.headers.Set("Authorization", "Bearer " + provider.Key);
  req.headers.Set("anthropic-version", "2023-06-01");
  req.headers.Set("Accept", "application/json");
  auto [timed, cancel] = WithTimeout(ctx, kModelListTimeout);
  auto resp = client.Do(timed, req);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status >= 300) return Fail(Errorf("model discovery returned status {}", resp->status));
  auto doc = DecodeFirstJSON(resp->body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(NewError("model discovery: answer is no JSON object"));
  std::set<std::string> ids;
  if (const Json* data = FindKey(*doc, "data")) {
    if (!data->is_null() && !data->is_array()) return Fail(NewError("model discovery: data is no list"));
    if (data->is_array()) {
      for (const Json& m : *data) {
        if (m.is_null()) continue;
        if (!m.is_object()) return Fail(NewError("model discovery: a model is no JSON object"));
        const Json* id = FindKey(m, "id");
        if (id && !id->is_null() && !id->is_string()) return Fail(NewError("model discovery: a model id is no text"));
        if (id && id->is_string() && !id->get<std::string>().empty()) ids.insert(id->get<std::string>());
      }
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

std::pair<std::string, bool> DiscoverProviderModels(const Context& ctx, ModelDiscoveryCache& cache, SysTime now,
                                                    Provider& provider, bool force, const net::HttpClient& client,
                                                    const Logger& logger) {
  if (provider.IsCodex()) {
    if (!shareendpoint::ParseCodexKey(provider.Key)) return {kDiscoveryFailed, false};
    if (provider.Models == CodexStaticModels()) return {kDiscoveryConnected, false};
    provider.Models = CodexStaticModels();
    return {kDiscoveryConnected, true};
  }
  const std::string key = discoveryKey(provider);
  if (!force) {
    auto failed = cache.failed.find(key);
    auto at = cache.at.find(key);
    const bool noRecentFailure = failed == cache.failed.end() || now - failed->second >= kDiscoveryRetryAfter;
    const bool recentSuccess = at != cache.at.end() && now - at->second < kDiscoveryFreshFor;
    if (noRecentFailure && recentSuccess) {
      return {provider.Models.empty() ? kDiscoveryDisabled : kDiscoveryConnected, false};
    }
  }
  auto models = FetchUpstreamModels(ctx, client, provider);
  if (!models) {
    cache.failed[key] = now;
    logger.Warn("share model discovery failed", {{"upstream", provider.Name}, {"error", models.error()}});
    return {kDiscoveryFailed, false};
  }
  cache.at[key] = now;
  cache.failed.erase(key);
  if (*models == provider.Models) return {kDiscoveryConnected, false};
  provider.Models = std::move(*models);
  return {kDiscoveryConnected, true};
}

std::set<std::string> SupplierRuntime::pullShareSecrets(const Context& ctx, const std::vector<std::string>& candidates) {
  std::set<std::string> applied;
  const Logger& log = deps_.logger;
  for (const std::string& ws : candidates) {
    Json answer;
    {
      auto [timed, cancel] = WithTimeout(ctx, kSecretPullTimeout);
      const OrderedJson empty = OrderedJson::object();
      Error err = deps_.shareRequest(timed, ws, "POST", "/api/daemon/share/offering/secrets/pull", &empty, &answer);
      cancel();
      if (err) continue;  // tried again at the next refresh
    }
    const std::vector<ShareSecret> secrets = ParseShareSecrets(answer);
    if (secrets.empty()) continue;
    shareendpoint::Loaded loaded = shareendpoint::Load(deps_.profileDir);
    if (loaded.err) {
      log.Warn("share secret merge skipped: config rejected", {{"error", loaded.err}});
      continue;
    }
    Config cfg = std::move(loaded.config);
    if (!cfg.WorkspaceID.empty() && cfg.WorkspaceID != ws) {
      log.Warn("share secret workspace mismatch", {{"file_workspace", cfg.WorkspaceID}, {"secret_workspace", ws}});
      continue;
    }
    cfg.Enabled = true;
    if (cfg.WorkspaceID.empty()) cfg.WorkspaceID = ws;
    std::vector<std::string> lent;
    for (const ShareSecret& s : secrets) {
      if (TrimSpace(s.Key).empty()) continue;
      if (TrimSpace(s.BaseURL).empty() && s.Kind != kCodexSubscriptionKind) continue;
      UpsertProvider(cfg, s);
      applied.insert(s.UpstreamID);
      lent.push_back(s.Name);
    }
    if (Error err = shareendpoint::Save(deps_.profileDir, cfg)) {
      log.Warn("share secret persist failed", {{"error", err}});
      continue;
    }
    log.Info("share supplier keys stored locally",
             {{"count", static_cast<std::int64_t>(secrets.size())}, {"workspace_id", cfg.WorkspaceID}});
    noteLent("keys", cfg.WorkspaceID, lent);
  }
  return applied;
}

}  // namespace tavix::daemon
