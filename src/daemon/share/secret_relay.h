// What keeps a supplier's upstreams usable from one refresh to the next: the keys the
// server relays for the supplier's offering (stored in `share-endpoint.json` and only
// there), the local Codex login lent to the offering's Codex-subscription upstreams,
// and the model list of every provider (the upstream's own listing for an API key, a
// fixed list for Codex). The supplier runtime (supplier.h) runs all of it under its
// lock; the functions here hold no state of their own beyond what they are given.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "daemon/share/config.h"
#include "net/http_client.h"

namespace tavix::daemon {

// The base URL recorded for every Codex-subscription provider; its requests go to the
// endpoint's Codex address, never here.
inline constexpr const char* kCodexPseudoBaseURL = "codex://openai-chatgpt-backend";
// The server's kind of a Codex-subscription upstream.
inline constexpr const char* kCodexSubscriptionKind = "codex_subscription";
// The largest Codex login file that is read.
inline constexpr std::size_t kMaxCodexAuthBytes = std::size_t{1} << 20;

// The model ids a Codex subscription offers, in this order.
const std::vector<std::string>& CodexStaticModels();

// One relayed upstream key.
struct ShareSecret {
  std::string UpstreamID;
  std::string Name;
  std::string BaseURL;
  std::string Kind;
  std::string Key;
};
// The secrets of a pull answer (`secrets`); entries that are no objects are skipped.
std::vector<ShareSecret> ParseShareSecrets(const Json& answer);

// One upstream of the offering as the server lists it.
struct RemoteShareUpstream {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string Kind;
};
std::vector<RemoteShareUpstream> ParseRemoteUpstreams(const Json& list);

// Applies one secret to the configuration: the first provider with the secret's
// upstream id, or a local one (no upstream id) with the same name and base URL, takes
// the secret's id, name, base URL, kind and key and keeps its models; else a provider
// is appended. A Codex-subscription secret is stored with kind "codex" and, when its
// base URL is blank or a "codex://" one, the pseudo base URL.
shareendpoint::Provider& UpsertProvider(shareendpoint::Config& config, const ShareSecret& secret);

// Lends the Codex login of `homeDir` (".codex/auth.json") to the configuration's
// providers of the Codex-subscription upstreams. A provider that holds a Codex key
// already keeps it unless the file's is newer: the endpoint refreshes a lent token
// and stores it, and the file may still hold the older one (whose refresh token the
// endpoint spent). Does nothing when no such upstream is listed, or when the file is
// missing, empty, larger than kMaxCodexAuthBytes or no Codex credential.
struct CodexImport {
  bool changed = false;
  std::vector<std::string> lentTo;  // the upstreams (names) that got the login now
};
CodexImport SourceCodexCredentials(shareendpoint::Config& config, const std::vector<RemoteShareUpstream>& upstreams,
                                   const std::string& homeDir);

// Whether the access token of Codex key `candidate` is newer than that of `held`, by
// the expiry the tokens carry; when either has none to compare, a different key
// counts as newer.
bool CodexKeyNewer(const std::string& candidate, const std::string& held);

// The discovery statuses reported to the server.
inline constexpr const char* kDiscoveryConnected = "connected";
inline constexpr const char* kDiscoveryDisabled = "disabled";
inline constexpr const char* kDiscoveryFailed = "failed";

// The last success and the last failure of each provider's model listing, by its
// upstream id (or its name when it has none). Never pruned.
struct ModelDiscoveryCache {
  std::map<std::string, SysTime> at;
  std::map<std::string, SysTime> failed;
};

// GET <base URL without trailing "/">/v1/models with the key in both the Anthropic
// and the bearer form, 8 s from `ctx`: the non-empty ids of `data`, each once, in
// ascending byte order. A status of 300 or above fails with "model discovery returned
// status <code>".
Result<std::vector<std::string>> FetchUpstreamModels(const Context& ctx, const net::HttpClient& client,
                                                     const shareendpoint::Provider& provider);

// Brings one provider's `models` up to date: the status and whether the list changed.
// Codex providers take CodexStaticModels without a request; others are asked again
// unless a success younger than 6 hours stands and no failure younger than 2 minutes
// (`force` asks in any case).
std::pair<std::string, bool> DiscoverProviderModels(const Context& ctx, ModelDiscoveryCache& cache, SysTime now,
                                                    shareendpoint::Provider& provider, bool force,
                                                    const net::HttpClient& client, const Logger& logger);

}  // namespace tavix::daemon
