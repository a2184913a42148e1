// Claude Code's enabled plugins: which are switched on in the user's settings, where
// each is installed, and the component paths its manifest adds, kept inside the
// plugin's install folder.
#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "daemon/localskills/local_skills.h"

namespace tavix::daemon {

namespace {

// A missing, unreadable or malformed file all give nothing, so callers treat a broken file like an
// absent one.
std::optional<Json> readJSONFile(const std::string& path) {
  Result<std::string> text = ReadRegularFile(path);
  if (!text) return std::nullopt;
  Result<Json> doc = ParseJSON(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Yields "" for a non-object, a missing key or a value of another type, which spares callers the
// type checks.
std::string stringAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether `path` (clean) is `root` (clean) or lies below it.
bool withinFolder(const std::string& root, const std::string& path) {
  // The slash added below keeps siblings apart: "/p/foobar" is not inside "/p/foo". The root "/"
  // needs its own case, since "//" would match nothing.
  if (path == root) return true;
  if (root == "/") return HasPrefix(path, "/");
  return HasPrefix(path, root + "/");
}

}  // namespace

std::pair<claudePluginManifest, bool> readClaudePluginManifest(const std::string& installPath) {
  std::optional<Json> doc = readJSONFile(JoinPath(installPath, ".claude-plugin", "plugin.json"));
  if (!doc || !doc->is_object()) return {claudePluginManifest{}, false};
  claudePluginManifest m;
  m.name = stringAt(*doc, "name");
  // Kept as raw JSON of any shape; claudePluginComponentPaths decides later which shapes count.
  if (auto it = doc->find("skills"); it != doc->end()) m.skills = *it;
  if (auto it = doc->find("mcpServers"); it != doc->end()) m.mcpServers = *it;
  return {std::move(m), true};
}

// A plugin needs both files: the settings say that it is on, the installed list says where it is.
// A gap in either drops the plugin without an error.
std::vector<claudePluginInstall> listEnabledClaudePlugins(const std::string& home) {
  std::vector<claudePluginInstall> out;
  std::optional<Json> settings = readJSONFile(JoinPath(home, ".claude", "settings.json"));
  if (!settings || !settings->is_object()) return out;
  auto enabled = settings->find("enabledPlugins");
  if (enabled == settings->end() || !enabled->is_object() || enabled->empty()) return out;
  std::optional<Json> installed = readJSONFile(JoinPath(home, ".claude", "plugins", "installed_plugins.json"));
  if (!installed || !installed->is_object()) return out;
  const Json* plugins = nullptr;
  if (auto it = installed->find("plugins"); it != installed->end() && it->is_object()) plugins = &*it;

  std::vector<std::string> ids;
  for (auto it = enabled->begin(); it != enabled->end(); ++it) {
    // Only a JSON true switches a plugin on; the string "true" or the number 1 does not.
    if (it.value().is_boolean() && it.value().get<bool>()) ids.push_back(it.key());
  }
  // The id order becomes the order of the plugin roots, which decides who wins when two plugins
  // yield the same skill key.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    if (!plugins) break;
    auto recs = plugins->find(id);
    if (recs == plugins->end() || !recs->is_array() || recs->empty()) continue;
    std::string folder;
    bool fromUser = false;
    // The last "user" record wins; with none, the last record does. Scopes user:/a, project:/b
    // give /a, while project:/a, local:/b give /b.
    for (const Json& rec : *recs) {
      const bool user = stringAt(rec, "scope") == "user";
      if (user || !fromUser) folder = stringAt(rec, "installPath");
      fromUser = fromUser || user;
    }
    folder = TrimSpace(folder);
    if (folder.empty()) continue;
    // "fmt@market" gives "fmt". Without an "@" the search returns npos, which the minimum cuts to
    // the length, so the whole id is the name.
    std::string name = TrimSpace(id.substr(0, std::min(id.find('@'), id.size())));
    if (auto [manifest, found] = readClaudePluginManifest(folder); found) {
      if (std::string own = TrimSpace(manifest.name); !own.empty()) name = own;
    }
    if (name.empty()) continue;
    out.push_back({id, name, folder});
  }
  return out;
}

// Defaults come first and the manifest's paths are added to them, not put in their place. An array
// with even one non-string element adds nothing.
std::vector<std::string> claudePluginComponentPaths(const std::string& installPath, const Json& raw,
                                                    const std::vector<std::string>& defaults) {
  std::vector<std::string> candidates = defaults;
  if (raw.is_string()) {
    if (!TrimSpace(raw.get<std::string>()).empty()) candidates.push_back(raw.get<std::string>());
  } else if (raw.is_array() && std::all_of(raw.begin(), raw.end(), [](const Json& v) { return v.is_string(); })) {
    for (const Json& v : raw) candidates.push_back(v.get<std::string>());
  }
  const std::string root = CleanPath(installPath);
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const std::string& c : candidates) {
    std::string p = TrimSpace(c);
    if (p.empty()) continue;
    // Both branches give a clean path before the containment test: "../x" under "/p/foo" becomes
    // "/p/x" and is dropped.
    p = HasPrefix(p, "/") ? CleanPath(p) : JoinPath(installPath, p);
    if (!withinFolder(root, p)) continue;
    // A manifest that names the default folder again, say as "./skills", does not produce a second
    // root.
    if (!taken.insert(p).second) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace tavix::daemon
