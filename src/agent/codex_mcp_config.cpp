// The managed mcp_servers block of a Codex home's config.toml.
#include "agent/codex_mcp_config.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/toml_string.h"

namespace tavix::agent {

namespace {

// The lazy match stops at the first end marker, so text between two managed blocks survives.
// Taking the trailing newlines along keeps blank lines from piling up with repeated writes. The
// markers are quoted because they are literal text, not patterns.
const re2::RE2& blockRe() {
  static const re2::RE2 re("(?ms)^" + re2::RE2::QuoteMeta(kCodexMcpBlockBegin) + ".*?^" +
                           re2::RE2::QuoteMeta(kCodexMcpBlockEnd) + "\\n*");
  return re;
}

// Matches a whole line such as [mcp_servers.a], [mcp_servers.a.env] or [ mcp_servers."a b" ] #
// note. A plain [mcp_servers] does not match.
const re2::RE2& userTableHeaderRe() {
  static const re2::RE2 re(R"re(^\s*\[\s*mcp_servers\s*\.\s*(?:"[^"]*"|[^\]\s]+)\s*\]\s*(?:#.*)?$)re");
  return re;
}

// The unsigned char parameter matters: std::isalnum is undefined for negative values, which bytes
// above 127 can be as plain char.
bool bareKey(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// Whole numbers print without a fraction, so a port of 8080.0 becomes 8080 and TOML reads an
// integer; 2.5 stays 2.5. The range test must come before the cast, which is undefined outside
// long long, and its upper bound is exclusive because 2^63 itself does not fit.
std::string plainNumber(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<long long>(d));
  }
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string typeName(const Json& v) { return std::string(v.type_name()); }

}  // namespace

// TOML text must be valid UTF-8, so invalid bytes become U+FFFD before quoting instead of making
// the file unreadable.
std::string codexTOMLBasicString(std::string_view s) { return TOMLBasicString(ToValidUTF8(s, "\xEF\xBF\xBD")); }

// Other keys need quotes: a bare a.b would be read as key b inside table a.
std::string codexTOMLKey(std::string_view key) { return bareKey(key) ? std::string(key) : codexTOMLBasicString(key); }

// Nested values recurse and stay on one line: {"args": ["-y", 3]} becomes { args = ["-y", 3] }.
// TOML has no null, so a null at any depth fails the whole value.
Result<std::string> jsonValueToCodexTOMLInline(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers arrive the way a JSON decoder into floats sees them.
      return plainNumber(v.get<double>());
    case Json::value_t::string:
      return codexTOMLBasicString(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<std::string> parts;
      for (const Json& e : v) {
        auto r = jsonValueToCodexTOMLInline(e);
        if (!r) return r;
        parts.push_back(std::move(*r));
      }
      return "[" + JoinStrings(parts, ", ") + "]";
    }
    case Json::value_t::object: {
      std::vector<std::string> parts;
      for (const auto& [k, e] : v.items()) {  // keys in byte order
        auto r = jsonValueToCodexTOMLInline(e);
        if (!r) return r;
        parts.push_back(codexTOMLKey(k) + " = " + *r);
      }
      return "{ " + JoinStrings(parts, ", ") + " }";
    }
    case Json::value_t::null:
      return Fail(NewError("null is not a valid TOML value"));
    default:
      return Fail(Errorf("unsupported value type {}", typeName(v)));
  }
}

// A type of "http", in any case, settles it even if a command is present. Otherwise a server is
// remote when it has a url and no command.
bool isCodexRemoteMcpServer(const Json& server) {
  if (!server.is_object()) return false;
  if (auto it = server.find("type"); it != server.end() && it->is_string() && EqualFold(it->get<std::string>(), "http")) {
    return true;
  }
  return server.contains("url") && !server.contains("command");
}

// Expects an object, which the renderer checks first. A remote server with type, url and headers
// comes out with url, http_headers and the client flag; for a local one, type and headers pass
// through unchanged.
Json normalizeCodexMcpServerConfig(const Json& server) {
  Json out = Json::object();
  const bool remote = isCodexRemoteMcpServer(server);
  for (const auto& [k, v] : server.items()) {
    if (k == "tools" || k == "resources" || k == "prompts") continue;
    if (remote && k == "type") continue;
    if (remote && k == "headers") {
      // An http_headers already given wins, and headers is then dropped rather than merged.
      if (!server.contains("http_headers")) out["http_headers"] = v;
      continue;
    }
    out[k] = v;
  }
  if (remote) out["experimental_use_rmcp_client"] = true;
  return out;
}

// Blank or null input, and missing, null or empty mcpServers, give an unrendered block without an
// error. Malformed input fails as a whole, so no partial block is returned.
Result<codexMcpBlock> renderCodexMcpServersBlock(std::string_view mcpConfig) {
  if (TrimSpace(mcpConfig).empty()) return codexMcpBlock{};
  auto doc = ParseJSON(mcpConfig);
  if (!doc) return Fail(Wrap(doc.error(), "parse mcp_config json"));
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(Errorf("parse mcp_config json: cannot unmarshal {} into an object", typeName(*doc)));
  }
  if (doc->is_null()) return codexMcpBlock{};
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || servers->is_null()) return codexMcpBlock{};
  if (!servers->is_object()) {
    return Fail(Errorf("parse mcp_config json: mcpServers: cannot unmarshal {} into an object", typeName(*servers)));
  }
  if (servers->empty()) return codexMcpBlock{};
  std::string out = std::string(kCodexMcpBlockBegin) + "\n";
  bool first = true;
  for (const auto& [name, value] : servers->items()) {  // names in byte order
    // The name goes unquoted into the table header below, where a dot or a bracket would change
    // the table's path.
    if (!bareKey(name)) {
      return Fail(Errorf("mcp server name {} must be ASCII alphanumeric / _ / - to fit Codex's bare-key requirement",
                         Quote(name)));
    }
    if (value.is_null()) return Fail(Errorf("mcp_servers.{} must be a JSON object", name));
    if (!value.is_object()) {
      return Fail(Errorf("mcp_servers.{}: cannot unmarshal {} into an object", name, typeName(value)));
    }
    Json normalized = normalizeCodexMcpServerConfig(value);
    if (!first) out += "\n";
    first = false;
    out += "[mcp_servers." + name + "]\n";
    // Nested objects are written as inline tables, so one header per server is enough and no
    // subtable can end up under the wrong server.
    for (const auto& [key, v] : normalized.items()) {
      auto text = jsonValueToCodexTOMLInline(v);
      if (!text) return Fail(Wrapf(text.error(), "mcp_servers.{}.{}", name, key));
      out += codexTOMLKey(key) + " = " + *text + "\n";
    }
  }
  out += std::string(kCodexMcpBlockEnd) + "\n";
  return codexMcpBlock{std::move(out), true};
}

// A matching header starts skipping, and its keys and comments are dropped until another table or
// a managed marker. From [mcp_servers.a], x = 1, [other], y = 2 the last two lines remain.
std::string stripCodexUserMcpServerTables(std::string_view text) {
  std::vector<std::string> kept;
  bool skipping = false;
  for (const std::string& line : Split(text, "\n")) {
    if (re2::RE2::FullMatch(line, userTableHeaderRe())) {
      skipping = true;
      continue;
    }
    if (!skipping) {
      kept.push_back(line);
      continue;
    }
    const std::string t = TrimSpace(line);
    // Another daemon-owned block keeps its markers: skipping ends at them.
    if (HasPrefix(t, "# BEGIN tavix-managed") || HasPrefix(t, "# END tavix-managed")) {
      skipping = false;
      kept.push_back(line);
      continue;
    }
    if (HasPrefix(t, "[")) {
      // Catches headers the pattern misses while skipping, such as [mcp_servers."a b".env], which
      // belongs to the server being removed.
      if (HasPrefix(t, "[mcp_servers.") || HasPrefix(t, "[ mcp_servers.")) continue;
      skipping = false;
      kept.push_back(line);
    }
  }
  return JoinStrings(kept, "\n");
}

Error ensureCodexMcpConfig(const std::string& configPath, std::string_view mcpConfig, const Logger* logger) {
  std::string old;
  // A missing file counts as empty. Any other read error stops here, because going on would
  // replace a config whose content is unknown.
  if (auto r = ReadRegularFile(configPath)) {
    old = std::move(*r);
  } else if (!Is(r.error(), ErrNotExist)) {
    return Wrap(r.error(), "read config.toml");
  }
  std::string text = old;
  re2::RE2::GlobalReplace(&text, blockRe(), "");
  const std::string trimmed = TrimSpace(mcpConfig);
  // Blank or "null" means unmanaged: the old block goes and the user's own server tables stay.
  // Anything else, even {}, takes over and removes those tables.
  const bool managed = !trimmed.empty() && trimmed != "null";
  auto block = renderCodexMcpServersBlock(mcpConfig);
  // Returning before the write leaves the file as it was when the config is malformed.
  if (!block) return block.error();
  std::string next = text;
  if (managed) {
    std::string rest = stripCodexUserMcpServerTables(text);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    // A managed config without servers still writes the two markers, with nothing between them.
    const std::string body =
        block->rendered ? block->text : std::string(kCodexMcpBlockBegin) + "\n" + std::string(kCodexMcpBlockEnd) + "\n";
    // One blank line before the block, after trimming, makes the text the same on each run with
    // the same input, so the comparison below can skip the write.
    next = rest.empty() ? body : rest + "\n\n" + body;
  }
  if (next == old) return {};
  // Mode 0600 keeps the file to its owner, since the block can carry headers and environment
  // values from the config.
  if (Error err = WriteFileAtomic(configPath, next, 0600)) return Wrap(err, "write config.toml");
  if (logger) {
    logger->Debug("codex: wrote managed mcp_servers block to config.toml",
                  {{"config_path", configPath}, {"managed", managed}});
  }
  return {};
}

}  // namespace tavix::agent
