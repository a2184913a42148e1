// The MCP servers an agent program keeps in its user configuration (and, for Claude
// Code and CodeBuddy, those of the enabled Claude plugins): listed for the server and
// merged under an agent definition's own servers for a task.
#include <toml++/toml.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "daemon/localskills/local_skills.h"

namespace tavix::daemon {

namespace {

// Selects the parser in readConfig. Both formats end up as the same Json tree, so nothing after
// that call depends on which one was read.
enum class mcpFormat { JSON, TOML };

// Where one provider keeps its servers. keyPath lists object keys from the document's root, joined
// by dots: "mcp.servers" means the object "servers" inside the object "mcp".
struct mcpLocation {
  std::string path;
  mcpFormat format = mcpFormat::JSON;
  std::string keyPath;
  bool plugins = false;  // the enabled Claude plugins' servers count too
};

// A variable holding only white space counts as unset, and a set one is returned trimmed, so a
// stray space or newline never ends up in a path.
std::string envOr(const Env& env, std::string_view name, const std::string& fallback) {
  std::string v = TrimSpace(env.Get(name));
  return v.empty() ? fallback : v;
}

// A provider that findAgentKind does not know is treated like one without a store, so callers
// report it as unsupported instead of failing.
agent::userMcpStore mcpStoreOf(std::string_view provider) {
  const agent::agentKind* row = agent::findAgentKind(provider);
  return row ? row->mcp : agent::userMcpStore::none;
}

// No value means that the provider has no user-level MCP store. The file need not exist, as
// readConfig deals with that. With CODEX_HOME set to /data/cx the Codex file is
// /data/cx/config.toml; with it unset or blank it is .codex/config.toml under home.
std::optional<mcpLocation> locate(const Env& env, const std::string& home, const std::string& provider) {
  switch (mcpStoreOf(provider)) {
    case agent::userMcpStore::claudeJSON:
      return mcpLocation{JoinPath(home, ".claude.json"), mcpFormat::JSON, "mcpServers", true};
    case agent::userMcpStore::codexTOML:
      return mcpLocation{JoinPath(envOr(env, "CODEX_HOME", JoinPath(home, ".codex")), "config.toml"), mcpFormat::TOML,
                         "mcp_servers"};
    case agent::userMcpStore::cursorJSON:
      return mcpLocation{JoinPath(home, ".cursor", "mcp.json"), mcpFormat::JSON, "mcpServers"};
    case agent::userMcpStore::openclawJSON: {
      // This variable names the file itself and therefore wins. OPENCLAW_STATE_DIR names only a
      // directory, to which openclaw.json is added.
      std::string path = TrimSpace(env.Get("CLAWDBOT_CONFIG_PATH"));
      if (path.empty()) path = JoinPath(envOr(env, "OPENCLAW_STATE_DIR", JoinPath(home, ".openclaw")), "openclaw.json");
      return mcpLocation{path, mcpFormat::JSON, "mcp.servers"};
    }
    case agent::userMcpStore::opencodeJSON:
      return mcpLocation{JoinPath(envOr(env, "XDG_CONFIG_HOME", JoinPath(home, ".config")), "opencode", "opencode.json"),
                         mcpFormat::JSON, "mcp"};
    case agent::userMcpStore::none:
      break;
  }
  return std::nullopt;
}

// TOML values as their JSON equivalents; dates and times as their TOML text.
Json tomlToJson(const toml::node& node) {
  if (const toml::table* t = node.as_table()) {
    Json obj = Json::object();
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = tomlToJson(v);
    return obj;
  }
  if (const toml::array* a = node.as_array()) {
    Json arr = Json::array();
    for (const toml::node& v : *a) arr.push_back(tomlToJson(v));
    return arr;
  }
  // value_exact matches only a node of exactly that type, so the integer 1 stays an integer and
  // turns into neither 1.0 nor true.
  if (auto v = node.value_exact<std::string>()) return *v;
  if (auto v = node.value_exact<int64_t>()) return *v;
  if (auto v = node.value_exact<double>()) return *v;
  if (auto v = node.value_exact<bool>()) return *v;
  // Tables, arrays, strings, numbers and booleans have returned by now, which leaves TOML's date,
  // time and date-time values.
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  else if (const auto* t = node.as_time()) text << t->get();
  else if (const auto* dt = node.as_date_time()) text << dt->get();
  return text.str();
}

// The configuration document, or the error of the call; a missing file is an empty
// object.
Result<Json> readConfig(const mcpLocation& loc) {
  Result<std::string> text = ReadRegularFile(loc.path);
  if (!text) {
    // A program that was never configured simply has no servers. Other read errors, such as a
    // denied permission, must reach the caller, or they would look like an empty configuration.
    if (Is(text.error(), ErrNotExist)) return Json::object();
    return Fail(Wrap(text.error(), "read runtime MCP config"));
  }
  if (loc.format == mcpFormat::TOML) {
    try {
      // The parser reports bad input by throwing; the catch below turns that into a Result error,
      // so no parse exception leaves this function. A parsed TOML document is always a table,
      // which is why only the JSON branch checks for an object.
      toml::table doc = toml::parse(*text, loc.path);
      return tomlToJson(doc);
    } catch (const toml::parse_error& e) {
      return Fail(Wrap(NewError(std::string(e.description())), "parse runtime MCP config"));
    }
  }
  Result<Json> doc = ParseJSON(*text);
  if (!doc) return Fail(Wrap(doc.error(), "parse runtime MCP config"));
  if (!doc->is_object()) return Fail(Wrap(NewError("not a JSON object"), "parse runtime MCP config"));
  return std::move(*doc);
}

// Walks down one key at a time and gives null when a key is missing or its value is not an object.
// The pointer refers into doc, so doc must outlive it and stay unchanged while it is used.
const Json* nestedRuntimeMcpMap(const Json& doc, const std::string& keyPath) {
  const Json* cur = &doc;
  for (const std::string& part : Split(keyPath, ".")) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end() || !it->is_object()) return nullptr;
    cur = &*it;
  }
  return cur->is_object() ? cur : nullptr;
}

// Gives a Codex entry the key names the other formats use. Keys already present win, and
// http_headers stays beside its copy. An entry with only "url" and "http_headers" gains "headers"
// and the type "http".
void normalizeRuntimeMcpEntry(Json& entry) {
  if (!entry.is_object()) return;
  if (entry.contains("http_headers") && !entry.contains("headers")) entry["headers"] = entry["http_headers"];
  if (entry.contains("url") && !entry.contains("type")) entry["type"] = "http";
}

// Calls fn(plugin, server table) for each object `mcpServers` of each enabled
// plugin's MCP files, plugins by identifier and files in component order.
template <class Fn>
void forEachPluginMcpTable(const std::string& home, Fn&& fn) {
  for (const claudePluginInstall& p : listEnabledClaudePlugins(home)) {
    auto [manifest, found] = readClaudePluginManifest(p.InstallPath);
    for (const std::string& path :
         claudePluginComponentPaths(p.InstallPath, manifest.mcpServers, {JoinPath(p.InstallPath, ".mcp.json")})) {
      Result<std::string> text = ReadRegularFile(path);
      // A plugin file that is missing, unreadable or malformed is passed over, here and in the
      // checks below, so one broken plugin cannot fail the call. The user's own configuration is
      // stricter: readConfig returns its errors.
      if (!text) continue;
      Result<Json> doc = ParseJSON(*text);
      if (!doc || !doc->is_object()) continue;
      auto servers = doc->find("mcpServers");
      if (servers == doc->end() || !servers->is_object()) continue;
      fn(p, *servers);
    }
  }
}

// The first plugin to define a name keeps it. If plugins "a" and "b" both define "db", the table
// holds the entry of "a", because forEachPluginMcpTable visits it first.
Json loadClaudePluginMcpServerConfigs(const std::string& home) {
  Json table = Json::object();
  forEachPluginMcpTable(home, [&](const claudePluginInstall&, const Json& servers) {
    for (auto it = servers.begin(); it != servers.end(); ++it) {
      if (!table.contains(it.key())) table[it.key()] = it.value();
    }
  });
  return table;
}

}  // namespace

// A known type decides, in any letter case; otherwise the entry's shape does, with "command"
// tested before "url". An entry with the type "ws" and a "url" is thus "http", and one with both
// "command" and "url" but no type is "stdio".
std::string runtimeMcpTransport(const Json& entry) {
  std::string type;
  if (entry.is_object()) {
    if (auto it = entry.find("type"); it != entry.end() && it->is_string()) type = ToLower(it->get<std::string>());
  }
  if (type == "sse") return "sse";
  if (type == "http" || type == "remote" || type == "streamable-http") return "http";
  if (type == "local" || type == "stdio") return "stdio";
  if (entry.is_object() && entry.contains("command")) return "stdio";
  if (entry.is_object() && entry.contains("url")) return "http";
  return "unknown";
}

std::vector<runtimeLocalMcpServerSummary> runtimeMcpSummaries(const Json& table, const std::string& source) {
  std::vector<runtimeLocalMcpServerSummary> out;
  if (!table.is_object()) return out;
  for (auto it = table.begin(); it != table.end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object() || TrimSpace(it.key()).empty()) continue;
    // A server is on unless told otherwise. "disabled": true beats "enabled": true, while
    // "disabled": false does not switch on a server with "enabled": false. Values that are not
    // booleans are ignored.
    bool enabled = true;
    if (auto e = entry.find("enabled"); e != entry.end() && e->is_boolean()) enabled = e->get<bool>();
    if (auto d = entry.find("disabled"); d != entry.end() && d->is_boolean() && d->get<bool>()) enabled = false;
    out.push_back({it.key(), runtimeMcpTransport(entry), source, enabled});
  }
  return out;
}

// Callers must test err before supported: a failed home lookup leaves supported false with err
// set, an unreadable configuration leaves it true with err set, and a provider without a store
// gives false and no error.
runtimeMcpTable LocalSkills::loadRuntimeMcpServerConfigs(const std::string& provider) const {
  runtimeMcpTable out;
  Result<std::string> h = home();
  if (!h) {
    out.err = h.error();
    return out;
  }
  std::optional<mcpLocation> loc = locate(deps_.env, *h, provider);
  if (!loc) return out;
  out.supported = true;
  Result<Json> doc = readConfig(*loc);
  if (!doc) {
    out.err = doc.error();
    return out;
  }
  if (const Json* table = nestedRuntimeMcpMap(*doc, loc->keyPath)) {
    for (auto it = table->begin(); it != table->end(); ++it) {
      Json entry = it.value();
      if (mcpStoreOf(provider) == agent::userMcpStore::codexTOML) normalizeRuntimeMcpEntry(entry);
      out.servers[it.key()] = std::move(entry);
    }
  }
  if (loc->plugins) {
    // Plugins come second and fill only free names, so the user's own entry hides a plugin's
    // server of the same name.
    Json plugins = loadClaudePluginMcpServerConfigs(*h);
    for (auto it = plugins.begin(); it != plugins.end(); ++it) {
      if (!out.servers.contains(it.key())) out.servers[it.key()] = it.value();
    }
  }
  return out;
}

Result<std::string> LocalSkills::mergeRuntimeAndAgentMcpConfig(const std::string& provider,
                                                               const std::string& agentMcpConfig) const {
  const std::string trimmed = TrimSpace(agentMcpConfig);
  // With nothing set for the agent the text goes back as it came, before any file is read, so a
  // broken user configuration cannot fail this case.
  if (trimmed.empty() || trimmed == "null") return agentMcpConfig;
  runtimeMcpTable runtime = loadRuntimeMcpServerConfigs(provider);
  if (runtime.err) return Fail(runtime.err);
  if (!runtime.supported) return agentMcpConfig;
  Result<Json> agent = ParseJSON(trimmed);
  if (!agent) return Fail(Wrap(agent.error(), "parse agent MCP config"));
  if (!agent->is_object()) return Fail(Wrap(NewError("not a JSON object"), "parse agent MCP config"));
  const Json* agentServers = nullptr;
  // "mcpServers" is preferred; OpenCode's own key "mcp" is consulted only for that provider.
  // Whichever was found, the result is written under "mcpServers".
  if (auto it = agent->find("mcpServers"); it != agent->end() && it->is_object()) {
    agentServers = &*it;
  } else if (mcpStoreOf(provider) == agent::userMcpStore::opencodeJSON) {
    if (auto m = agent->find("mcp"); m != agent->end() && m->is_object()) agentServers = &*m;
  }
  // The runtime's servers go in first and the agent's are assigned over them, so the agent wins.
  // An entry is replaced whole, not field by field: runtime {a: 1, b: 2} and agent {b: 3, c: 4}
  // give {a: 1, b: 3, c: 4}.
  Json merged = std::move(runtime.servers);
  if (agentServers) {
    for (auto it = agentServers->begin(); it != agentServers->end(); ++it) merged[it.key()] = it.value();
  }
  Json out = Json::object();
  out["mcpServers"] = std::move(merged);
  return MarshalGo(out);
}

localListingResult<runtimeLocalMcpServerSummary> LocalSkills::listRuntimeLocalMcpServers(
    const std::string& provider) const {
  localListingResult<runtimeLocalMcpServerSummary> out;
  Result<std::string> h = home();
  if (!h) {
    out.err = h.error();
    return out;
  }
  std::optional<mcpLocation> loc = locate(deps_.env, *h, provider);
  if (!loc) {
    // An unsupported provider yields a present but empty list with supported false; items stays
    // absent only on the error returns.
    out.items.emplace();
    return out;
  }
  out.supported = true;
  Result<Json> doc = readConfig(*loc);
  if (!doc) {
    out.err = doc.error();
    return out;
  }
  std::vector<runtimeLocalMcpServerSummary> all;
  if (const Json* table = nestedRuntimeMcpMap(*doc, loc->keyPath)) all = runtimeMcpSummaries(*table, "User config");
  if (loc->plugins) {
    forEachPluginMcpTable(*h, [&](const claudePluginInstall& p, const Json& servers) {
      for (auto& s : runtimeMcpSummaries(servers, "Claude Plugin \u00b7 " + p.Name)) all.push_back(std::move(s));
    });
  }
  // The user's entries stand before the plugins' in the list, so keeping the first of each name
  // prefers the user's. Names are compared exactly here: "GitHub" and "github" both stay.
  std::vector<runtimeLocalMcpServerSummary> kept;
  std::set<std::string> seen;
  for (auto& s : all) {
    if (seen.insert(s.Name).second) kept.push_back(std::move(s));
  }
  // Names that differ only in case compare equal, and the stable sort leaves them in the order in
  // which they were found.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return ToLower(a.Name) < ToLower(b.Name);
  });
  out.items = std::move(kept);
  return out;
}

}  // namespace tavix::daemon
