/*
 * Converts the sharing configuration between its JSON file and its structs, checks it, and answers
 * questions about one model or member. Load decodes and then validates, handing back both the
 * configuration and the verdict, while Save validates first and writes nothing on failure. The
 * lookups, such as LimitFor and ModelEnabled, neither validate nor look at the configuration's own
 * Enabled switch, so a caller has to have judged that switch and the error from Load beforehand.
 */
#include "daemon/share/config.h"

#include <algorithm>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "daemon/share/private_net.h"
#include "net/url.h"
#include "protocol/record_json.h"

namespace tavix::shareendpoint {
namespace {

using protocol::FirstError;

// Far above any real configuration (a handful of keys and credentials).
constexpr std::size_t kMaxConfigBytes = std::size_t{8} << 20;

// Members appear in the order they are assigned here, so moving a line changes the file. The name,
// base URL and key are written even when empty; the other members are left out then and read back
// as their empty defaults.
OrderedJson providerJSON(const Provider& p) {
  OrderedJson j;
  j["name"] = p.Name;
  j["base_url"] = p.BaseURL;
  if (!p.Kind.empty()) j["kind"] = p.Kind;
  j["key"] = p.Key;
  if (!p.Models.empty()) j["models"] = p.Models;
  if (!p.UpstreamID.empty()) j["upstream_id"] = p.UpstreamID;
  return j;
}

OrderedJson overrideJSON(const ModelOverride& o) {
  OrderedJson j;
  j["model"] = o.Model;
  j["enabled"] = o.Enabled;
  // Presence decides, not the value: an override of 0 is written and read back as 0, while an
  // absent one stays absent and keeps the default.
  if (o.DailyTokenLimitOverride) j["daily_token_limit_override"] = *o.DailyTokenLimitOverride;
  if (o.RPMOverride) j["rpm_override"] = *o.RPMOverride;
  return j;
}

template <class T>
Error readOptional(const Json& j, std::string_view key, std::optional<T>& out) {
  // An absent or null member leaves the optional as it was. The value is decoded into a local
  // first, so a failed read does not leave a half-set override behind.
  const Json* v = FindKey(j, key);
  if (!v || v->is_null()) return {};
  T value{};
  if (Error err = ReadField(j, key, value)) return err;
  out = value;
  return {};
}

// Only the haystack is lowered, so the needle must be given in lower case or it can never match.
bool containsFold(const std::string& haystack, std::string_view needle) {
  return ToLower(haystack).find(needle) != std::string::npos;
}

// An API-key upstream's base URL: http or https, a host, and nothing that could carry
// or hide a credential or change the request (user information, query, fragment).
bool wellFormedBaseURL(const std::string& raw, net::URL& out) {
  auto u = net::ParseURL(raw);
  if (!u) return false;
  if (u->Scheme != "https" && u->Scheme != "http") return false;
  if (u->Host.empty() || u->HasUser || !u->RawQuery.empty() || !u->Fragment.empty()) return false;
  // The output is assigned only once every test has passed; on false it keeps what the caller had
  // in it.
  out = *u;
  return true;
}

// The host of an explicit address: "ip", "ip:port" or an http(s) URL.
std::string explicitHost(const std::string& address) {
  // Only the form is judged here, and an unusable form gives an empty string; whether the host is
  // private is left to Validate.
  if (address.find("://") != std::string::npos) {
    auto u = net::ParseURL(address);
    if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->HasUser) return {};
    return u->Hostname();
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string::npos) return address;
  if (address.find(':', colon + 1) != std::string::npos) return {};  // no IPv6 here
  const std::string port = address.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return address.substr(0, colon);
}

}  // namespace

Error FromJSON(const Json& j, Provider& out) {
  if (Error err = protocol::CheckRecordJSON(j, "Provider")) return err;
  if (j.is_null()) return {};
  // The reads are arguments of FirstError, so all of them run, left to right, before an error is
  // picked. After a failure the output may therefore be partly filled and is not to be used.
  return FirstError({ReadField(j, "name", out.Name), ReadField(j, "base_url", out.BaseURL),
                     ReadField(j, "kind", out.Kind), ReadField(j, "key", out.Key),
                     ReadField(j, "models", out.Models), ReadField(j, "upstream_id", out.UpstreamID)});
}

Error FromJSON(const Json& j, ModelOverride& out) {
  if (Error err = protocol::CheckRecordJSON(j, "ModelOverride")) return err;
  if (j.is_null()) return {};
  return FirstError({ReadField(j, "model", out.Model), ReadField(j, "enabled", out.Enabled),
                     readOptional(j, "daily_token_limit_override", out.DailyTokenLimitOverride),
                     readOptional(j, "rpm_override", out.RPMOverride)});
}

OrderedJson ToJSON(const Config& c) {
  OrderedJson j;
  j["enabled"] = c.Enabled;
  j["workspace_id"] = c.WorkspaceID;
  // Zero and empty optional members are left out because the Config defaults are the same values,
  // so reading the file back restores them.
  if (c.Port != 0) j["port"] = c.Port;
  if (!c.ExplicitAddress.empty()) j["explicit_address"] = c.ExplicitAddress;
  if (c.Providers.empty()) {
    j["providers"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const Provider& p : c.Providers) list.push_back(providerJSON(p));
    j["providers"] = std::move(list);
  }
  if (c.DefaultDailyTokenLimit != 0) j["default_daily_token_limit"] = c.DefaultDailyTokenLimit;
  if (c.DefaultRPM != 0) j["default_rpm"] = c.DefaultRPM;
  if (!c.ModelOverrides.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const ModelOverride& o : c.ModelOverrides) list.push_back(overrideJSON(o));
    j["model_overrides"] = std::move(list);
  }
  if (!c.WhitelistMode.empty()) j["whitelist_mode"] = c.WhitelistMode;
  if (!c.WhitelistUserIDs.empty()) j["whitelist_user_ids"] = c.WhitelistUserIDs;
  return j;
}

// A JSON null is accepted and leaves the output untouched, which for a fresh Config means a
// disabled one.
Error FromJSON(const Json& j, Config& out) {
  if (Error err = protocol::CheckRecordJSON(j, "Config")) return err;
  if (j.is_null()) return {};
  return FirstError({ReadField(j, "enabled", out.Enabled), ReadField(j, "workspace_id", out.WorkspaceID),
                     ReadField(j, "port", out.Port), ReadField(j, "explicit_address", out.ExplicitAddress),
                     protocol::ReadRecordList(j, "providers", out.Providers),
                     ReadField(j, "default_daily_token_limit", out.DefaultDailyTokenLimit),
                     ReadField(j, "default_rpm", out.DefaultRPM),
                     protocol::ReadRecordList(j, "model_overrides", out.ModelOverrides),
                     ReadField(j, "whitelist_mode", out.WhitelistMode),
                     ReadField(j, "whitelist_user_ids", out.WhitelistUserIDs)});
}

// Rules are tested in a fixed order and the first one broken is reported, so reordering them
// changes the message a user sees for a configuration with several mistakes.
Error Config::Validate() const {
  // A disabled configuration skips every rule, which lets Save store one that is still incomplete.
  if (!Enabled) return {};
  if (Providers.empty() || TrimSpace(WorkspaceID).empty()) {
    return NewError("sharing requires a workspace and at least one upstream");
  }
  for (const Provider& p : Providers) {
    if (!p.Kind.empty() && p.Kind != "api_key" && p.Kind != "codex") {
      return NewError("sharing upstream has an unknown kind");
    }
    // Either a list of models or an upstream id satisfies the allowlist rule; only a provider with
    // neither is refused.
    const bool noAllowlist = p.Models.empty() && p.UpstreamID.empty();
    // A Codex upstream needs no base URL, so the URL rules below are skipped for it. Its key is
    // only tested for being non-blank; the credentials inside are not parsed here.
    if (p.IsCodex()) {
      if (TrimSpace(p.Name).empty() || TrimSpace(p.Key).empty()) {
        return NewError("codex sharing upstream requires a name and imported credentials");
      }
      if (noAllowlist) return NewError("sharing upstream requires an explicit model allowlist");
      continue;
    }
    net::URL u;
    if (!wellFormedBaseURL(p.BaseURL, u) || TrimSpace(p.Name).empty() || TrimSpace(p.Key).empty()) {
      return NewError("sharing upstream requires a name, valid base URL and local key");
    }
    if (noAllowlist) return NewError("sharing upstream requires an explicit model allowlist");
    const std::string host = u.Hostname();
    if (u.Scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "::1") {
      return NewError("non-local sharing upstream must use HTTPS");
    }
    // The match is on any part of the host and ignores case, so subdomains are covered too.
    if (containsFold(host, "ziverer") || containsFold(host, "quorvant")) {
      return NewError("managed gateways cannot be sharing upstreams");
    }
  }
  if (DefaultRPM < 0 || DefaultDailyTokenLimit < 0 ||
      (!WhitelistMode.empty() && WhitelistMode != "all" && WhitelistMode != "whitelist")) {
    return NewError("invalid sharing limits or whitelist mode");
  }
  // An override may only tighten its default; a default of 0 has no limit, so any
  // override lies under it.
  auto exceeds = [](std::int64_t limit, std::int64_t byDefault) {
    // With a default of 1000, an override of 1000 passes while 1001 and -1 fail; with a default of
    // 0, 5000 passes and -1 still fails.
    return limit < 0 || (byDefault > 0 && limit > byDefault);
  };
  for (const ModelOverride& o : ModelOverrides) {
    if ((o.DailyTokenLimitOverride && exceeds(*o.DailyTokenLimitOverride, DefaultDailyTokenLimit)) ||
        (o.RPMOverride && exceeds(*o.RPMOverride, DefaultRPM))) {
      return NewError("model limit exceeds default sharing limit");
    }
  }
  // The endpoint is reachable only on the local network: the address that consumers are
  // told to use must be a private one, never a public or wildcard address.
  if (!ExplicitAddress.empty() && !IsPrivateIPv4(explicitHost(TrimSpace(ExplicitAddress)))) {
    return NewError("explicit sharing address must be a private IPv4 address");
  }
  return {};
}

// The pair holds tokens first and requests second, and each is replaced on its own. With defaults
// of 100000 and 60, an override that sets only 10 requests gives 100000 and 10. A second entry for
// the same model is ignored.
std::pair<std::int64_t, int> Config::LimitFor(const std::string& model) const {
  std::pair<std::int64_t, int> limits{DefaultDailyTokenLimit, DefaultRPM};
  for (const ModelOverride& o : ModelOverrides) {
    if (o.Model != model) continue;
    if (o.DailyTokenLimitOverride) limits.first = *o.DailyTokenLimitOverride;
    if (o.RPMOverride) limits.second = *o.RPMOverride;
    break;
  }
  return limits;
}

// Adding the first override changes the answer for all other models: with a single entry for model
// A, model B goes from shared to not shared.
bool Config::ModelEnabled(const std::string& model) const {
  if (ModelOverrides.empty()) return true;
  for (const ModelOverride& o : ModelOverrides) {
    if (o.Model == model) return o.Enabled;
  }
  return false;
}

// In whitelist mode an empty list refuses everyone. The mode is compared exactly, and an unknown
// one restricts nobody here; Validate is what rejects it in an enabled configuration.
bool Config::Allows(const std::string& userID) const {
  if (WhitelistMode != "whitelist") return true;
  return std::find(WhitelistUserIDs.begin(), WhitelistUserIDs.end(), userID) != WhitelistUserIDs.end();
}

std::vector<Provider> Config::ProvidersFor(const std::string& model) const {
  std::vector<Provider> out;
  for (const Provider& p : Providers) {
    // Only the model list is consulted, by exact comparison; the provider's upstream id plays no
    // part.
    if (std::find(p.Models.begin(), p.Models.end(), model) != p.Models.end()) out.push_back(p);
  }
  return out;
}

std::string ConfigPath(const std::string& stateDir) { return JoinPath(stateDir, kConfigFile); }

Loaded Load(const std::string& stateDir) {
  const std::string path = ConfigPath(stateDir);
  auto text = ReadPrivateFile(path, kMaxConfigBytes);
  if (!text) {
    // This test has to precede the general error return, or a profile that never set up sharing
    // would report a failure.
    if (Is(text.error(), ErrNotExist)) return {};
    if (Is(text.error(), ErrNotPrivateFile)) return {{}, NewError("sharing configuration must be a regular 0600 file")};
    return {{}, text.error()};
  }
  auto doc = ParseJSON(*text);
  if (!doc) return {{}, doc.error()};
  Config config;
  // A decoding error discards the partly filled configuration, unlike a validation error, which
  // travels with the complete one.
  if (Error err = FromJSON(*doc, config)) return {{}, err};
  // Validation must finish before the return below moves the configuration away; inlined as the
  // second member, it would run on the moved-from object.
  Error invalid = config.Validate();
  return {std::move(config), std::move(invalid)};
}

// The order matters: an invalid configuration is turned away before the directory is created or
// the existing file is touched.
Error Save(const std::string& stateDir, const Config& config) {
  if (Error err = config.Validate()) return err;
  if (Error err = MkdirAll(stateDir, 0700)) return err;
  std::string text = MarshalGo(ToJSON(config), MarshalOptions{.indent = "  "});
  text.push_back('\n');
  return WriteFileAtomic(ConfigPath(stateDir), text, 0600, ".share-endpoint-*");
}

}  // namespace tavix::shareendpoint
