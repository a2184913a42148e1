// The JSON form of the CLI configuration file.
#include <string_view>

#include "base/json.h"
#include "base/quote.h"
#include "cli/config_file.h"

namespace tavix::cli {

namespace {

// Members with empty values are left out, as the file has always been written.
void putString(OrderedJson& obj, const char* key, const std::string& value) {
  // An empty string and an absent key are one state in the file. A field that must tell the two
  // apart cannot go through here, which is why agent_timeout is written separately.
  if (!value.empty()) obj[key] = value;
}

// An empty map leaves no key behind, so it cannot be told from a map that was never set.
template <class Map>
void putStringMap(OrderedJson& obj, const char* key, const Map& values) {
  if (values.empty()) return;
  OrderedJson m = OrderedJson::object();
  for (const auto& [k, v] : values) m[k] = v;  // std::map iterates in byte order
  obj[key] = std::move(m);
}

// With both paths empty this gives an object without members, and EncodeCLIConfig still stores it.
// An override that is present but empty thus stays present in the file.
OrderedJson encodeOpenClaw(const OpenClawOverride& o) {
  OrderedJson obj = OrderedJson::object();
  putString(obj, "binary_path", o.BinaryPath);
  putString(obj, "state_dir", o.StateDir);
  return obj;
}

// A disabled provider without a manifest path becomes an empty object; its name still stands as a
// key in the map.
OrderedJson encodeProvider(const LocalRunProviderConfig& p) {
  OrderedJson obj = OrderedJson::object();
  putString(obj, "manifest_path", p.ManifestPath);
  if (p.Enabled) obj["enabled"] = true;
  return obj;
}

std::string_view jsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// For example, "openclaw": 5 is reported as: json: cannot unmarshal number into field "openclaw"
// of type OpenClawOverride.
Error mismatch(const Json& v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", jsonTypeName(v), Quote(key),
                type);
}

// The member `key` when it is present and not null.
const Json* member(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// A failure on state_dir can leave `out` with its binary path already filled. decodeBackends
// therefore passes a local record and moves it on only after success.
Error decodeOpenClaw(const Json& v, OpenClawOverride& out) {
  if (!v.is_object()) return mismatch(v, "openclaw", "OpenClawOverride");
  if (Error err = ReadField(v, "binary_path", out.BinaryPath)) return err;
  return ReadField(v, "state_dir", out.StateDir);
}

// An object without "openclaw", or with a null there, succeeds and leaves OpenClaw unset. The
// caller still records that the backends member was present.
Error decodeBackends(const Json& v, BackendOverrides& out) {
  if (!v.is_object()) return mismatch(v, "backends", "BackendOverrides");
  if (const Json* oc = member(v, "openclaw")) {
    OpenClawOverride o;
    if (Error err = decodeOpenClaw(*oc, o)) return err;
    out.OpenClaw = std::move(o);
  }
  return {};
}

// Writes straight into the caller's map, so entries before a bad one stay there. That does no harm
// because DecodeCLIConfig discards the whole configuration on an error.
Error decodeProviders(const Json& v, std::map<std::string, LocalRunProviderConfig>& out) {
  if (!v.is_object()) return mismatch(v, "localrun_providers", "map[string]LocalRunProviderConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    LocalRunProviderConfig p;  // a null entry is the zero record
    if (!it->is_null()) {
      // The error names the enclosing member, not the provider: {"x": 3} is reported as a number
      // in field "localrun_providers".
      if (!it->is_object()) return mismatch(*it, "localrun_providers", "LocalRunProviderConfig");
      if (Error err = ReadField(*it, "manifest_path", p.ManifestPath)) return err;
      if (Error err = ReadField(*it, "enabled", p.Enabled)) return err;
    }
    out[it.key()] = std::move(p);
  }
  return {};
}

// Expects a fresh `cfg` and stops at the first error. Fields are read in the order of this
// function, not of the file: when both max_concurrent_tasks and channel have the wrong type,
// channel is the one reported.
Error decodeInto(const Json& obj, CLIConfig& cfg) {
  struct StringField {
    const char* key;
    std::string CLIConfig::*field;
  };
  // A new plain string setting needs a row here and a putString call in EncodeCLIConfig. Without
  // the row its value is dropped on load, and the next update, which rewrites the whole file from
  // the loaded record, erases it from disk.
  static constexpr StringField kStrings[] = {
      {"user_id", &CLIConfig::UserID},
      {"server_url", &CLIConfig::ServerURL},
      {"app_url", &CLIConfig::AppURL},
      {"workspace_id", &CLIConfig::WorkspaceID},
      {"token", &CLIConfig::Token},
      {"token_server_url", &CLIConfig::TokenServerURL},
      {"update_manifest_url", &CLIConfig::UpdateManifestURL},
      {"channel", &CLIConfig::Channel},
      {"device_name", &CLIConfig::DeviceName},
      {"runtime_name", &CLIConfig::RuntimeName},
      {"poll_interval", &CLIConfig::PollInterval},
      {"heartbeat_interval", &CLIConfig::HeartbeatInterval},
      {"codex_semantic_inactivity_timeout", &CLIConfig::CodexSemanticInactivityTimeout},
      {"codex_handshake_timeout", &CLIConfig::CodexHandshakeTimeout},
      {"auto_update_check_interval", &CLIConfig::AutoUpdateCheckInterval},
  };
  for (const auto& f : kStrings) {
    if (Error err = ReadField(obj, f.key, cfg.*f.field)) return err;
  }
  if (Error err = ReadField(obj, "max_concurrent_tasks", cfg.MaxConcurrentTasks)) return err;
  // Presence is tested first because a plain string cannot tell "" from absent. A missing or null
  // member leaves AgentTimeout unset, while "" sets it to an empty string, which is written back
  // as such.
  if (member(obj, "agent_timeout") != nullptr) {
    std::string s;
    if (Error err = ReadField(obj, "agent_timeout", s)) return err;
    cfg.AgentTimeout = std::move(s);
  }
  if (Error err = ReadField(obj, "disable_auto_update", cfg.DisableAutoUpdate)) return err;
  // An empty object here sets Backends without any override and is written back as an empty
  // object; a null leaves it unset, so the key disappears at the next save.
  if (const Json* v = member(obj, "backends")) {
    BackendOverrides b;
    if (Error err = decodeBackends(*v, b)) return err;
    cfg.Backends = std::move(b);
  }
  if (Error err = ReadField(obj, "profile_command_overrides", cfg.ProfileCommandOverrides))
    return err;
  if (const Json* v = member(obj, "localrun_providers")) {
    if (Error err = decodeProviders(*v, cfg.LocalRunProviders)) return err;
  }
  return ReadField(obj, "localrun_last_projects", cfg.LocalRunLastProjects);
}

}  // namespace

// The order of the assignments below is the order of members in the file, so a new field's place
// here is visible to users. Keys that CLIConfig has no field for are lost when a loaded file is
// saved again.
std::string EncodeCLIConfig(const CLIConfig& cfg) {
  OrderedJson obj = OrderedJson::object();
  putString(obj, "user_id", cfg.UserID);
  putString(obj, "server_url", cfg.ServerURL);
  putString(obj, "app_url", cfg.AppURL);
  putString(obj, "workspace_id", cfg.WorkspaceID);
  putString(obj, "token", cfg.Token);
  putString(obj, "token_server_url", cfg.TokenServerURL);
  putString(obj, "update_manifest_url", cfg.UpdateManifestURL);
  putString(obj, "channel", cfg.Channel);
  putString(obj, "device_name", cfg.DeviceName);
  putString(obj, "runtime_name", cfg.RuntimeName);
  // Zero stands for not set: a file that says 0 explicitly loses the key at its next save. A
  // negative number is written as it is.
  if (cfg.MaxConcurrentTasks != 0) obj["max_concurrent_tasks"] = cfg.MaxConcurrentTasks;
  putString(obj, "poll_interval", cfg.PollInterval);
  putString(obj, "heartbeat_interval", cfg.HeartbeatInterval);
  if (cfg.AgentTimeout) obj["agent_timeout"] = *cfg.AgentTimeout;  // present even when ""
  putString(obj, "codex_semantic_inactivity_timeout", cfg.CodexSemanticInactivityTimeout);
  putString(obj, "codex_handshake_timeout", cfg.CodexHandshakeTimeout);
  if (cfg.DisableAutoUpdate) obj["disable_auto_update"] = true;
  putString(obj, "auto_update_check_interval", cfg.AutoUpdateCheckInterval);
  if (cfg.Backends) {
    OrderedJson b = OrderedJson::object();
    if (cfg.Backends->OpenClaw) b["openclaw"] = encodeOpenClaw(*cfg.Backends->OpenClaw);
    obj["backends"] = std::move(b);
  }
  putStringMap(obj, "profile_command_overrides", cfg.ProfileCommandOverrides);
  // Each value needs encodeProvider first, so this map is built here by hand instead of through
  // putStringMap.
  if (!cfg.LocalRunProviders.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [name, p] : cfg.LocalRunProviders) m[name] = encodeProvider(p);
    obj["localrun_providers"] = std::move(m);
  }
  putStringMap(obj, "localrun_last_projects", cfg.LocalRunLastProjects);
  std::string text = MarshalGo(obj, MarshalOptions{.indent = "  ", .escapeHTML = true});
  text.push_back('\n');
  return text;
}

// All or nothing: the record is handed out only once every field has decoded, so callers never see
// a partly filled configuration. Valid JSON of another kind is refused too; a top-level [] is
// reported as an array that does not fit CLIConfig.
Result<CLIConfig> DecodeCLIConfig(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  CLIConfig cfg;
  if (parsed->is_null()) return cfg;  // JSON null decodes to nothing, as it always has
  if (!parsed->is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into value of type CLIConfig", jsonTypeName(*parsed)));
  }
  if (Error err = decodeInto(*parsed, cfg)) return Fail(err);
  return cfg;
}

}  // namespace tavix::cli
