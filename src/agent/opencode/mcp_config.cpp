// OpenCode reads MCP servers only from its own configuration, and refuses the whole
// configuration over one malformed entry, possibly long after the run started. So the
// run's configuration is translated and checked here against the shapes OpenCode
// accepts, and a wrong entry refuses the run before anything is started, with a
// message that names the server and the key.
#include <initializer_list>
#include <string>

#include "agent/opencode/opencode.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

constexpr std::string_view kPrefix = "opencode mcp_config: ";

// `Any` skips the type check and is used for `oauth`, which has a validator of its own.
enum class fieldType { String, StringArray, StringMap, Bool, Int, Any };

struct field {
  std::string_view key;
  fieldType type;
};

// These names appear only in error messages, as the expected type.
const char* typeName(fieldType t) {
  switch (t) {
    case fieldType::String: return "string";
    case fieldType::StringArray: return "[]string";
    case fieldType::StringMap: return "map[string]string";
    case fieldType::Bool: return "bool";
    case fieldType::Int: return "int";
    case fieldType::Any: return "any";
  }
  return "any";
}

// Numbers carry their value, so that the message shows what was written, for example "number 5".
std::string jsonKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + MarshalGo(v);
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool fits(const Json& v, fieldType t) {
  if (v.is_null()) return true;  // a null leaves a field unset
  switch (t) {
    case fieldType::String: return v.is_string();
    case fieldType::Bool: return v.is_boolean();
    // A fractional number such as 1.5 is refused here, so checkTimeout and the port check can read
    // the value as an integer.
    case fieldType::Int: return v.is_number_integer();
    case fieldType::StringArray:
      if (!v.is_array()) return false;
      for (const Json& e : v) {
        // Null elements pass, in line with null fields; the map case below does the same.
        if (!e.is_string() && !e.is_null()) return false;
      }
      return true;
    case fieldType::StringMap:
      if (!v.is_object()) return false;
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string() && !e.is_null()) return false;
      }
      return true;
    case fieldType::Any: return true;
  }
  return false;
}

// One JSON object decoded into a record that knows only `fields`: any other key, or a
// value of the wrong type, is an error naming the key. Keys match ignoring case, as
// the program's own decoder matches them.
tavix::Error strictDecode(const Json& v, std::initializer_list<field> fields) {
  // Walks the keys that are present, not the expected ones, so a missing field is not noticed
  // here. Callers must check required fields themselves, and should do so afterwards, when the
  // types are known.
  if (!v.is_object()) return Errorf("json: cannot unmarshal {} into a record", jsonKind(v));
  for (const auto& [key, value] : v.items()) {
    const field* f = nullptr;
    for (const field& candidate : fields) {
      if (EqualFold(candidate.key, key)) {
        f = &candidate;
        break;
      }
    }
    if (!f) return Errorf("json: unknown field {}", Quote(key));
    if (!fits(value, f->type)) {
      return Errorf("json: cannot unmarshal {} into field {} of type {}", jsonKind(value), Quote(key),
                    typeName(f->type));
    }
  }
  return {};
}

// Treats an explicit null like an absent key. Where a null must be told apart, the code uses
// FindKey directly.
const Json* member(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// A "timeout" that is present must be a positive integer.
tavix::Error checkTimeout(const Json& entry) {
  // Relies on strictDecode having run first: a present, non-null value is then known to be an
  // integer, which the typed read below needs. 0 and -5 are refused, 1 is the smallest accepted.
  const Json* t = member(entry, "timeout");
  if (!t) return {};
  const std::int64_t n = t->get<std::int64_t>();
  if (n < 1) return Errorf("`timeout` must be a positive integer, got {}", n);
  return {};
}

// Accepts `false` or an object; `true` is refused. No field is required, so an empty object
// passes.
tavix::Error validateOpenCodeOAuth(const Json& v) {
  if (v.is_boolean() && !v.get<bool>()) return {};
  if (!v.is_object()) return Errorf("must be an object or `false`, got {}", MarshalGo(v));
  if (tavix::Error err = strictDecode(v, {{"clientId", fieldType::String},
                                          {"clientSecret", fieldType::String},
                                          {"scope", fieldType::String},
                                          {"redirectUri", fieldType::String},
                                          {"callbackPort", fieldType::Int}})) {
    return err;
  }
  if (const Json* port = member(v, "callbackPort")) {
    const std::int64_t n = port->get<std::int64_t>();
    // Both ends are allowed: 1 and 65535 pass, 0 and 65536 are refused.
    if (n < 1 || n > 65535) return Errorf("`callbackPort` must be in 1..65535, got {}", n);
  }
  return {};
}

// A value of another type looks the same as an absent one: both give "".
std::string stringMember(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Copies the value whatever its type, null included; judging it is left to the validation that
// follows translation.
void copyIfPresent(const Json& from, Json& to, std::string_view key) {
  if (const Json* v = FindKey(from, key)) to[std::string(key)] = *v;
}

// An absent key gives an empty optional, while an empty array gives a present, empty list. A null
// value or a null element is an error here, unlike in `fits`.
tavix::Result<std::optional<std::vector<std::string>>> stringSliceField(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  if (!v) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(Errorf("{} must be an array", key));
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) return Fail(Errorf("{} must contain only strings", key));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Builds the single argument list OpenCode expects from either common form. The string "npx" with
// args ["-y", "x"] becomes ["npx", "-y", "x"]. The string is not split at spaces, and an array is
// taken as the full command without looking at `args`.
tavix::Result<std::vector<std::string>> openCodeCommand(const Json& server) {
  const Json* cmd = FindKey(server, "command");
  // An empty list is not an error yet; translateMCPServerForOpenCode reports it together with the
  // missing url.
  if (!cmd) return std::vector<std::string>{};
  if (cmd->is_array()) {
    std::vector<std::string> out;
    for (const Json& e : *cmd) {
      if (!e.is_string()) return Fail(NewError("command array must contain only strings"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  if (!cmd->is_string()) return Fail(NewError("command must be a string or string array"));
  std::vector<std::string> out{cmd->get<std::string>()};
  auto args = stringSliceField(server, "args");
  if (!args) return Fail(args.error());
  if (*args) out.insert(out.end(), (*args)->begin(), (*args)->end());
  return out;
}

}  // namespace

// Returns the entry unchanged when it is acceptable. In each typed branch strictDecode runs before
// the checks on single values, because those assume the types are right.
tavix::Result<Json> validateOpenCodeNativeMCPEntry(const std::string& name, const Json& entry) {
  // Each refusal passes through here, so that its message names the server.
  auto fail = [&](tavix::Error cause) {
    return Fail(Wrapf(std::move(cause), "{}server {}", kPrefix, Quote(name)));
  };
  if (!entry.is_object()) return fail(NewError("entry must be a JSON object"));
  const Json* typeValue = member(entry, "type");
  if (typeValue && !typeValue->is_string()) {
    return fail(Errorf("`type` must be a string, got {}", TrimSpace(MarshalGo(*typeValue))));
  }
  const std::string type = typeValue ? typeValue->get<std::string>() : "";
  if (type.empty()) {
    // Without a type, the only accepted entry is one whose sole key is a non-null boolean
    // `enabled`. With `url` or `command` also present, the decode fails and the message asks for
    // `type` instead of naming that key.
    if (strictDecode(entry, {{"enabled", fieldType::Bool}}) || !member(entry, "enabled")) {
      return fail(NewError(
          "missing required field `type` (must be \"local\" or \"remote\", or use bare {\"enabled\": bool} to "
          "override an inherited server)"));
    }
  } else if (type == "local") {
    if (tavix::Error err = strictDecode(entry, {{"type", fieldType::String},
                                                {"command", fieldType::StringArray},
                                                {"environment", fieldType::StringMap},
                                                {"enabled", fieldType::Bool},
                                                {"timeout", fieldType::Int}})) {
      return fail(err);
    }
    const Json* cmd = member(entry, "command");
    // After the strict decode a non-null command is an array, so this refuses both a missing
    // command and [].
    if (!cmd || cmd->empty()) return fail(NewError("local server missing required field `command`"));
    if (tavix::Error err = checkTimeout(entry)) return fail(err);
  } else if (type == "remote") {
    if (tavix::Error err = strictDecode(entry, {{"type", fieldType::String},
                                                {"url", fieldType::String},
                                                {"headers", fieldType::StringMap},
                                                {"oauth", fieldType::Any},
                                                {"enabled", fieldType::Bool},
                                                {"timeout", fieldType::Int}})) {
      return fail(err);
    }
    if (stringMember(entry, "url").empty()) return fail(NewError("remote server missing required field `url`"));
    if (tavix::Error err = checkTimeout(entry)) return fail(err);
    // FindKey instead of member, so that an explicit null reaches the validator and is refused
    // rather than taken as absent.
    if (const Json* oauth = FindKey(entry, "oauth")) {
      if (tavix::Error err = validateOpenCodeOAuth(*oauth)) return fail(Wrap(err, "`oauth`"));
    }
  } else {
    // The comparison is exact, so "Local" ends up here although key names are matched ignoring
    // case.
    return fail(Errorf("invalid type {} (must be \"local\" or \"remote\")", Quote(type)));
  }
  return entry;
}

// Turns a common-style server into OpenCode's shape without judging most values; the caller must
// validate the result. A non-empty string `url` decides for "remote", even if a command is given
// too; an empty or non-string one falls through to the command.
tavix::Result<Json> translateMCPServerForOpenCode(const std::string& name, const Json& server) {
  Json entry = Json::object();
  auto copyEnabled = [&] {
    // A value that is not a boolean is left out of the entry, so the later validation does not see
    // it.
    if (const Json* e = FindKey(server, "enabled"); e && e->is_boolean()) entry["enabled"] = *e;
  };
  if (std::string url = stringMember(server, "url"); !url.empty()) {
    entry["type"] = "remote";
    entry["url"] = url;
    copyEnabled();
    copyIfPresent(server, entry, "headers");
    copyIfPresent(server, entry, "oauth");
    copyIfPresent(server, entry, "timeout");
    return entry;
  }
  auto command = openCodeCommand(server);
  if (!command) return Fail(Wrapf(command.error(), "server {}", Quote(name)));
  if (command->empty()) return Fail(Errorf("server {} has neither url nor command", Quote(name)));
  entry["type"] = "local";
  entry["command"] = *command;
  copyEnabled();
  // The key is renamed to the one OpenCode uses. If a server has both spellings, `env` wins and
  // `environment` is not read.
  if (const Json* env = FindKey(server, "env")) {
    entry["environment"] = *env;
  } else if (const Json* env2 = FindKey(server, "environment")) {
    entry["environment"] = *env2;
  }
  copyIfPresent(server, entry, "timeout");
  return entry;
}

// Merges both sections into one map from server name to checked entry. The first error refuses the
// whole configuration; no partial map is returned.
tavix::Result<std::map<std::string, Json>> translateMCPConfigForOpenCode(std::string_view raw) {
  auto parsed = ParseJSON(raw);
  auto parseFail = [](tavix::Error cause) {
    return Fail(Wrapf(std::move(cause), "{}parse mcp_config", kPrefix));
  };
  if (!parsed) return parseFail(parsed.error());
  std::map<std::string, Json> out;
  // A JSON null means no servers, so the result is an empty map, not an error.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return parseFail(Errorf("json: cannot unmarshal {} into the configuration", jsonKind(*parsed)));
  const Json* native = member(*parsed, "mcp");
  const Json* common = member(*parsed, "mcpServers");
  if (native && !native->is_object()) {
    return parseFail(Errorf("json: cannot unmarshal {} into field \"mcp\" of type object", jsonKind(*native)));
  }
  if (common && !common->is_object()) {
    return parseFail(Errorf("json: cannot unmarshal {} into field \"mcpServers\" of type object", jsonKind(*common)));
  }
  // The shape of each common server is checked before any single entry is validated, so a server
  // given as a string is reported ahead of a bad native entry.
  if (common) {
    for (const auto& [name, server] : common->items()) {
      if (!server.is_object() && !server.is_null()) {
        return parseFail(Errorf("json: cannot unmarshal {} into field \"mcpServers.{}\" of type object",
                                jsonKind(server), name));
      }
    }
  }
  if (native) {
    for (const auto& [name, entry] : native->items()) {
      auto checked = validateOpenCodeNativeMCPEntry(name, entry);
      if (!checked) return Fail(checked.error());
      // Native entries are stored first, so a common server of the same name replaces the native
      // one in the loop below.
      out[name] = std::move(*checked);
    }
  }
  if (common) {
    for (const auto& [name, server] : common->items()) {
      // A null server becomes an empty object, so it is refused with the "neither url nor command"
      // message that names it.
      auto translated = translateMCPServerForOpenCode(name, server.is_null() ? Json::object() : server);
      if (!translated) return Fail(translated.error());
      // Checked in its encoded form, as OpenCode will read it.
      auto reread = ParseJSON(MarshalGo(*translated));
      if (!reread) {
        return Fail(Wrapf(reread.error(), "{}server {}: marshal translated entry", kPrefix, Quote(name)));
      }
      auto checked = validateOpenCodeNativeMCPEntry(name, *reread);
      if (!checked) return Fail(checked.error());
      out[name] = std::move(*checked);
    }
  }
  return out;
}

// Returns "" when there is nothing to configure: blank text, a JSON null or no servers in either
// section. Otherwise the result is one JSON object, for example
// {"mcp":{"files":{"command":["npx"],"type":"local"}}}.
tavix::Result<std::string> buildOpenCodeMCPConfigContent(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::string();
  auto servers = translateMCPConfigForOpenCode(raw);
  if (!servers) return Fail(servers.error());
  if (servers->empty()) return std::string();
  Json mcp = Json::object();
  // Moves the entries out of the map, which is not used again after this.
  for (auto& [name, entry] : *servers) mcp[name] = std::move(entry);
  return MarshalGo(Json{{"mcp", std::move(mcp)}});
}

}  // namespace tavix::agent
