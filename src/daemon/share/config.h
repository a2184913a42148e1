// What a member lends through the share endpoint: the workspace whose tasks may use it,
// the upstreams (API keys of model providers, or an imported Codex subscription) with
// the models each serves, the per-model limits and the member whitelist. It lives in
// `share-endpoint.json` in the profile's state directory. The file holds keys and
// subscription credentials, so it is written only with mode 0600 (its directory, when
// created, 0700) and read only when it is a regular file that no group or other
// permission bit opens, never through a symbolic link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::shareendpoint {

inline constexpr const char* kConfigFile = "share-endpoint.json";

// One upstream.
struct Provider {
  std::string Name;     // "name": shown in usage and logs; identifies an upstream without id
  std::string BaseURL;  // "base_url": API-key upstreams only; the request path is appended
  std::string Kind;     // "kind": "" or "api_key" (an API key), "codex" (a subscription)
  std::string Key;      // "key": the API key, or the Codex credential JSON (codex.h)
  std::vector<std::string> Models;  // "models": the model ids it serves
  std::string UpstreamID;           // "upstream_id": its id on the server

  bool IsCodex() const { return Kind == "codex"; }
  friend bool operator==(const Provider&, const Provider&) = default;
};

// One model's switch and limits. An absent override keeps the default; 0 lifts it.
struct ModelOverride {
  std::string Model;  // compared exactly
  bool Enabled = false;
  std::optional<std::int64_t> DailyTokenLimitOverride;
  std::optional<int> RPMOverride;
  friend bool operator==(const ModelOverride&, const ModelOverride&) = default;
};

struct Config {
  bool Enabled = false;
  std::string WorkspaceID;
  int Port = 0;  // preferred listening port; 0 lets the supplier choose
  // The address the server's offering names for reaching this supplier; it must be a
  // private IPv4 address (optionally with a port, or as an http URL).
  std::string ExplicitAddress;
  std::vector<Provider> Providers;  // in priority order
  std::int64_t DefaultDailyTokenLimit = 0;  // tokens per model per UTC day; 0: none
  int DefaultRPM = 0;                       // requests per model per minute; 0: none
  std::vector<ModelOverride> ModelOverrides;
  std::string WhitelistMode;  // "" or "all": every member; "whitelist": the listed ones
  std::vector<std::string> WhitelistUserIDs;

  // Nothing when valid, else the first rule it breaks. A disabled configuration is
  // always valid.
  Error Validate() const;
  // The daily token limit and the requests-per-minute limit of a model: the defaults,
  // replaced by the values of the model's first override.
  std::pair<std::int64_t, int> LimitFor(const std::string& model) const;
  // Every model without any override; otherwise the first override of the model decides
  // and a model without one is not shared (the overrides are an allowlist).
  bool ModelEnabled(const std::string& model) const;
  // Whether this member may use the endpoint: only "whitelist" mode restricts.
  bool Allows(const std::string& userID) const;
  // The providers that list the model, as copies, in configuration order.
  std::vector<Provider> ProvidersFor(const std::string& model) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The file's JSON: keys in field order, empty optional keys left out (providers as
// null when there are none).
OrderedJson ToJSON(const Config& c);
// Go's decoding: keys matched exactly, then ignoring case; unknown keys ignored.
Error FromJSON(const Json& j, Config& out);
Error FromJSON(const Json& j, Provider& out);
Error FromJSON(const Json& j, ModelOverride& out);

// The path of the file in a state directory.
std::string ConfigPath(const std::string& stateDir);

struct Loaded {
  Config config;
  // The read, decoding or mode failure (with an empty configuration), or else the
  // configuration's validation failure: a configuration that fails validation is
  // still returned for the caller to judge.
  Error err;
};

// A missing file loads as an empty, disabled configuration without error. A link, a
// file of another kind, or one with any group or other permission bit fails with
// "sharing configuration must be a regular 0600 file".
Loaded Load(const std::string& stateDir);

// Validates, then writes the file atomically (a temporary ".share-endpoint-*" file of
// mode 0600 renamed over it) as JSON indented by two spaces with a final newline,
// creating the state directory with mode 0700 when missing. Nothing is written when the
// configuration fails validation, and no temporary file outlives the call.
Error Save(const std::string& stateDir, const Config& config);

}  // namespace tavix::shareendpoint
