/*
 * Finds, checks and lists the providers that local runs can use. For a single name, a manifest
 * path is looked up first, then the manifest is read, validated and its command resolved to a
 * program path; each step needs the one before. The listing gathers candidates from the built-in
 * names, the store, the configuration and the state directory, and puts the plugins through the
 * same loading code, so a plugin is judged alike in both. Names are compared in their trimmed,
 * lower-case form throughout. The functions keep no state of their own: environment, profile and
 * configuration path are passed in.
 */
#include "plugins/resolve.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "plugins/manifest.h"
#include "plugins/store.h"

namespace tavix::plugins {

namespace {

constexpr std::string_view kProviderDirName = "localrun-providers";

bool shellNameByte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool shellSpecialByte(char c) {
  // strchr also finds the terminating zero of its string, so a zero byte has to be excluded
  // separately.
  return std::strchr("*#$@!?-0123456789", c) != nullptr && c != '\0';
}

// Go's os.Expand over `env`: ${NAME}, $NAME (letters, digits, "_"), and $ followed by
// one special character; a "$" that starts no name is dropped, as there.
std::string expandEnvReferences(const Env& env, std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A "$" that is the last character has nothing after it to examine and is copied as it stands,
    // unlike one followed by an unusable character, which is dropped: "a$" stays "a$", while
    // "a$.b" becomes "a.b".
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    std::string name;
    if (s[j] == '{') {
      if (j + 1 < s.size() && s[j + 1] == '}') {  // "${}": Go drops the whole reference
        i = j + 2;
        continue;
      }
      std::size_t close = s.find('}', j + 1);
      if (close == std::string_view::npos) {  // unterminated: Go drops "${"
        i = j + 1;
        continue;
      }
      name = std::string(s.substr(j + 1, close - j - 1));
      i = close + 1;
    } else if (shellSpecialByte(s[j])) {
      // Tested before ordinary names, so a digit is a complete name by itself: "$12" looks up "1"
      // and then copies "2".
      name = std::string(1, s[j]);
      i = j + 1;
    } else {
      std::size_t k = j;
      while (k < s.size() && shellNameByte(s[k])) ++k;
      if (k == j) {  // "$" followed by nothing that names a variable
        i = j;
        continue;
      }
      name = std::string(s.substr(j, k - j));
      i = k;
    }
    // The value goes straight to the output and is not scanned again, so a "$" inside it stays
    // literal.
    out += env.Get(name);
  }
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A name that may become one element of a path below the state directory.
bool pathSafeName(std::string_view name, const std::vector<std::string>& builtInNames) {
  return ValidName(name) || contains(builtInNames, name);
}

Result<localRunProviderManifest> decodeManifest(const std::string& path) {
  // The size limit keeps a wrong path from pulling a large file into memory.
  auto data = ReadRegularFile(path, kMaxManifestBytes);
  if (!data) return tl::unexpected(Wrap(data.error(), "read localrun provider manifest"));
  auto parsed = ParseJSON(*data);
  if (!parsed) return tl::unexpected(Wrap(parsed.error(), "parse localrun provider manifest"));
  localRunProviderManifest m;
  if (Error err = FromJSON(*parsed, m)) return tl::unexpected(Wrap(err, "parse localrun provider manifest"));
  // Trimmed once here so that the listing shows the version without stray spaces; the other fields
  // keep the manifest's spelling.
  m.Version = TrimSpace(m.Version);
  return m;
}

}  // namespace

// The form used as the key for lookups: " Demo " becomes "demo". Code that compares provider names
// has to pass both sides through it.
std::string normalizeLocalRunProviderName(std::string_view name) { return ToLower(TrimSpace(name)); }

std::string localRunPluginProvider::Name() const { return normalizeLocalRunProviderName(manifest.Name); }

// Returns 0 for an unknown protocol, which validation turns into an error. Surrounding spaces are
// ignored, but case is not.
int localRunProviderProtocolVersion(std::string_view protocol) {
  std::string p = TrimSpace(protocol);
  if (p == "tavix-localrun-provider.v1" || p == "pellumo-localrun-provider.v1") return 1;
  if (p == "tavix-localrun-provider.v2" || p == "pellumo-localrun-provider.v2") return 2;
  return 0;
}

bool localRunProviderDeclaresHandoff(const localRunProviderManifest& m) {
  if (!m.Capabilities || !m.Capabilities->is_object()) return false;
  auto it = m.Capabilities->find("native_plan_handoff");
  // Only a JSON true counts; the string "true" or the number 1 does not declare the capability.
  return it != m.Capabilities->end() && it->is_boolean() && it->get<bool>();
}

// Makes a configured path absolute. Variables are expanded before "~" is looked at, so a variable
// may supply the tilde, and trimming comes after expansion, so a value of only spaces is an empty
// path. With HOME=/home/u, "~/p/../q" ends as /home/u/q.
Result<std::string> expandLocalRunPath(const Env& env, std::string_view path, std::string_view cwd) {
  std::string p = TrimSpace(expandEnvReferences(env, path));
  if (p.empty()) return tl::unexpected(NewError("path is empty"));
  // Only the caller's own home is understood; a form like "~name/x" falls through and is taken as
  // a relative path.
  if (p == "~" || HasPrefix(p, "~/")) {
    std::string home = env.Get("HOME");
    if (home.empty()) return tl::unexpected(NewError("$HOME is not defined"));
    p = p == "~" ? home : JoinPath(home, p.substr(2));
  }
  if (!HasPrefix(p, "/")) {
    // cwd matters only for relative paths, so an unknown one is no error for an absolute path or
    // one below the home directory.
    if (!HasPrefix(cwd, "/")) return tl::unexpected(NewError("resolve absolute path: current directory unknown"));
    p = JoinPath(cwd, p);
  }
  return CleanPath(p);
}

// Chooses between a file and a PATH search by the shape of the command. For a manifest in /opt/p,
// "bin/run" means /opt/p/bin/run, whatever the current directory is, while plain "run" is searched
// in the PATH of env. To name a program beside the manifest, it has to be written "./run".
Result<std::string> resolveLocalRunProviderCommand(const Env& env, const std::string& manifestDir,
                                                   std::string_view commandRaw) {
  std::string command = TrimSpace(commandRaw);
  if (command.empty()) return tl::unexpected(NewError("localrun provider command is empty"));
  if (command.find('/') != std::string::npos || HasPrefix(command, ".")) {
    std::string path = HasPrefix(command, "/") ? CleanPath(command) : JoinPath(manifestDir, command);
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target: a dangling one fails here
    // and one to a directory is refused below.
    if (::stat(path.c_str(), &st) != 0) {
      return tl::unexpected(Errorf("stat localrun provider command: stat {}: {}", path, std::strerror(errno)));
    }
    if (S_ISDIR(st.st_mode)) return tl::unexpected(Errorf("localrun provider command {} is a directory", path));
    return path;
  }
  auto found = LookPathIn(command, env.Get("PATH"));
  if (!found) return tl::unexpected(Wrapf(found.error(), "resolve localrun provider command {}", Quote(command)));
  return *found;
}

// Checks a manifest's content without touching the file system; the first broken rule is the one
// reported. The schema version comes first because the meaning of the other fields depends on it.
Error validateLocalRunProviderManifest(std::string_view expectedName, const localRunProviderManifest& m) {
  if (m.SchemaVersion != 1) return Errorf("unsupported localrun provider schema_version {}", m.SchemaVersion);
  std::string name = normalizeLocalRunProviderName(m.Name);
  if (name.empty()) return NewError("localrun provider manifest name is required");
  std::string version = TrimSpace(m.Version);
  // The version is optional, but one that is given must be valid, since it is shown in listings.
  if (!version.empty() && !ValidVersion(version)) {
    return Errorf("invalid localrun provider version {}: expected SemVer without a v prefix (e.g. 1.0.0)",
                  Quote(version));
  }
  // A blank expectedName means that the caller has no name to hold the manifest to. Otherwise both
  // sides are normalized, so "Demo" in the manifest matches "demo" in the configuration.
  if (!TrimSpace(expectedName).empty() && normalizeLocalRunProviderName(expectedName) != name) {
    return Errorf("localrun provider manifest name {} does not match configured name {}", Quote(m.Name),
                  Quote(expectedName));
  }
  if (TrimSpace(m.Command).empty()) return Errorf("localrun provider {} command is required", Quote(name));
  int version_ = localRunProviderProtocolVersion(m.Protocol);
  if (version_ == 0) return Errorf("unsupported localrun provider protocol {}", Quote(m.Protocol));
  // Protocol 0 has already been refused, so version 1 is the only one left that cannot carry the
  // handoff.
  if (localRunProviderDeclaresHandoff(m) && version_ == 1) {
    return NewError("native_plan_handoff requires tavix-localrun-provider.v2");
  }
  return {};
}

Result<localRunPluginProvider> loadLocalRunPluginProvider(const Env& env, std::string_view manifestPath,
                                                          std::string_view expectedName, std::string_view cwd) {
  // An empty cwd falls back to PWD from env. The view is needed only during this call, as the
  // result owns its text.
  auto path = expandLocalRunPath(env, manifestPath, cwd.empty() ? std::string_view(env.Get("PWD")) : cwd);
  if (!path) return tl::unexpected(path.error());
  auto m = decodeManifest(*path);
  if (!m) return tl::unexpected(m.error());
  // Validation runs before the command is looked up, so a faulty manifest is reported as such and
  // not as a missing program.
  if (Error err = validateLocalRunProviderManifest(expectedName, *m)) return tl::unexpected(err);
  // A relative command is resolved against the manifest's own directory, which lets a plugin
  // directory be moved as a whole.
  std::string dir = PathDir(*path);
  auto command = resolveLocalRunProviderCommand(env, dir, m->Command);
  if (!command) return tl::unexpected(command.error());
  return localRunPluginProvider{std::move(*m), *path, dir, *command};
}

Result<std::string> localRunProviderInstallDir(const Env& env, std::string_view profile, std::string_view configPath) {
  auto state = cli::StateDirForInstance(env, profile, configPath);
  if (!state) return tl::unexpected(state.error());
  return JoinPath(*state, kProviderDirName);
}

// A directory that is missing or cannot be opened gives an empty list, not an error, so a fresh
// state directory simply has no plugins. Links to directories are included. The names are sorted
// because directory iteration has no defined order.
std::vector<std::string> localRunProviderDirectoryNames(const std::string& stateDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& de : std::filesystem::directory_iterator(JoinPath(stateDir, kProviderDirName), ec)) {
    std::error_code dec;
    if (de.is_directory(dec)) names.push_back(de.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Looks for a manifest path in order of precedence: the marketplace store, the configuration
// entry, then the default place in the state directory. An empty optional means that no plugin is
// available under this name; an error means that the question could not be answered.
Result<std::optional<std::string>> localRunPluginManifestPathForName(const Env& env, std::string_view rawName,
                                                                     const std::vector<std::string>& builtInNames,
                                                                     std::string_view profile,
                                                                     std::string_view configPath) {
  std::string name = normalizeLocalRunProviderName(rawName);
  auto cfg = cli::LoadCLIConfigForInstance(env, profile, configPath);
  if (!cfg) return tl::unexpected(cfg.error());
  auto entry = cfg->LocalRunProviders.find(name);
  bool hasEntry = entry != cfg->LocalRunProviders.end();
  // Checked ahead of all the sources, so disabling an entry also switches off a marketplace plugin
  // of that name or one in the state directory.
  if (hasEntry && !entry->second.Enabled) return std::optional<std::string>{};
  auto store = NewManager(env, profile, configPath, "");
  if (!store) return tl::unexpected(store.error());
  if (auto path = store->ManifestPath(name)) return std::optional<std::string>{*path};
  if (hasEntry) {
    // The configured path is returned without checking that the file exists; a missing one shows
    // up when the manifest is loaded.
    auto path = expandLocalRunPath(env, entry->second.ManifestPath, env.Get("PWD"));
    if (!path) return tl::unexpected(path.error());
    return std::optional<std::string>{*path};
  }
  // From here on the name becomes a path element, so one that is neither valid nor built in is
  // treated as not found. The sources above do not need this check, as they supply whole paths.
  if (!pathSafeName(name, builtInNames)) return std::optional<std::string>{};
  std::string path = JoinPath(store->StateDir, kProviderDirName, name, "provider.json");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<std::string>{path};
  // ENOTDIR means that part of the path is a plain file, which is as good as absent. Other
  // failures, such as a denied permission, are reported so that they do not look like a missing
  // plugin.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
  return tl::unexpected(Errorf("stat {}: {}", path, std::strerror(errno)));
}

// Ends in one of four ways: the built-in flag, a loaded plugin, neither of them for an unknown or
// empty name, or an error. A caller must therefore test builtIn and plugin, not just success.
Result<LocalRunProviderResolution> localRunProviderForCLIWithInstance(const Env& env, std::string_view cliName,
                                                                      const std::vector<std::string>& builtInNames,
                                                                      std::string_view profile,
                                                                      std::string_view configPath) {
  LocalRunProviderResolution r;
  r.name = normalizeLocalRunProviderName(cliName);
  if (r.name.empty()) return r;
  auto path = localRunPluginManifestPathForName(env, r.name, builtInNames, profile, configPath);
  if (!path) return tl::unexpected(path.error());
  // The path is looked up even for built-in names, since a plugin that claims one is an error and
  // must not be silently ignored. Disabling its configuration entry yields no path and makes the
  // built-in usable again.
  if (contains(builtInNames, r.name)) {
    if (*path) {
      return tl::unexpected(
          Errorf("localrun provider plugin {} conflicts with built-in provider at {}", Quote(r.name), **path));
    }
    r.builtIn = true;
    return r;
  }
  if (!*path) return r;
  auto plugin = loadLocalRunPluginProvider(env, **path, r.name);
  if (!plugin) return tl::unexpected(plugin.error());
  r.plugin = std::move(*plugin);
  return r;
}

// Writes name, kind and enabled in every case and leaves out the text fields that are empty, so a
// reader must treat a missing key as "not known" or "no error".
void to_json(OrderedJson& j, const localRunProviderListItem& item) {
  j = OrderedJson::object();
  j["name"] = item.Name;
  if (!item.Version.empty()) j["version"] = item.Version;
  if (!item.DisplayName.empty()) j["display_name"] = item.DisplayName;
  j["kind"] = item.Kind;
  j["enabled"] = item.Enabled;
  if (!item.ManifestPath.empty()) j["manifest_path"] = item.ManifestPath;
  if (!item.Error.empty()) j["error"] = item.Error;
}

namespace {

void appendLocalRunProviderListItem(const Env& env, std::vector<localRunProviderListItem>& items,
                                    const std::vector<std::string>& builtInNames, const std::string& name,
                                    const std::string& manifestPath, bool enabled) {
  localRunProviderListItem item{name, "", "", "plugin", enabled, manifestPath, ""};
  auto plugin = loadLocalRunPluginProvider(env, manifestPath, name);
  if (!plugin) {
    // A plugin that fails to load still gets its row, with the reason in Error, so that the user
    // can see what to repair.
    item.Error = plugin.error().Message();
  } else {
    item.Version = plugin->manifest.Version;
    item.DisplayName = plugin->manifest.DisplayName;
    // The name conflict is recorded after version and display name, so those stay visible beside
    // the error.
    if (contains(builtInNames, plugin->Name())) item.Error = "conflicts with built-in provider";
  }
  items.push_back(std::move(item));
}

}  // namespace

// Collects rows from four sources, earlier ones taking precedence: built-ins, marketplace records,
// configuration entries, directories. The set listed carries the names already shown from one
// source to the next. A failure in one source leaves the rows of the others in place.
std::vector<localRunProviderListItem> listLocalRunProvidersForInstance(const Env& env,
                                                                       const std::vector<std::string>& builtInNames,
                                                                       std::string_view profile,
                                                                       std::string_view configPath,
                                                                       Error* inventoryErr) {
  std::vector<localRunProviderListItem> items;
  for (const std::string& name : builtInNames) items.push_back({name, "", "", "built-in", true, "", ""});
  std::set<std::string> listed;
  auto cfg = cli::LoadCLIConfigForInstance(env, profile, configPath);
  auto store = NewManager(env, profile, configPath, "");
  if (store) {
    auto records = store->Installed();
    // The store's error goes to the caller only if it passed a pointer; the listing continues
    // either way.
    if (!records && inventoryErr) *inventoryErr = records.error();
    if (records) {
      for (const auto& [name, record] : *records) {
        // Without a loaded configuration or an entry for the name, a marketplace plugin counts as
        // enabled.
        bool enabled = true;
        if (cfg) {
          auto entry = cfg->LocalRunProviders.find(name);
          if (entry != cfg->LocalRunProviders.end()) enabled = entry->second.Enabled;
        }
        listed.insert(name);
        appendLocalRunProviderListItem(env, items, builtInNames, name, record.ManifestPath, enabled);
      }
    }
  }
  // A marketplace plugin's configuration entry only says whether it is enabled (the
  // marketplace's manifest wins over the entry's path): the plugin is listed once.
  const std::set<std::string> fromMarketplace = listed;
  if (cfg) {
    for (const auto& [key, entry] : cfg->LocalRunProviders) {
      std::string name = normalizeLocalRunProviderName(key);
      // Tests the fixed copy, not the growing set, so configuration keys that differ only in case,
      // such as "Demo" and "demo", each get a row.
      if (fromMarketplace.count(name)) continue;
      auto path = expandLocalRunPath(env, entry.ManifestPath, env.Get("PWD"));
      if (!path) {
        // There is no path to load from, so the row is built by hand. The name is not added to
        // listed, and a directory of the same name still gets its own row below.
        items.push_back({name, "", "", "plugin", entry.Enabled, "", path.error().Message()});
        continue;
      }
      listed.insert(name);
      appendLocalRunProviderListItem(env, items, builtInNames, name, *path, entry.Enabled);
    }
  }
  if (store) {
    std::string dir = JoinPath(store->StateDir, kProviderDirName);
    for (const std::string& entry : localRunProviderDirectoryNames(store->StateDir)) {
      std::string name = normalizeLocalRunProviderName(entry);
      if (listed.count(name)) continue;
      // The path uses the directory's real spelling and the row the normalized name: directory
      // "Demo" is listed as "demo" but read from "Demo".
      appendLocalRunProviderListItem(env, items, builtInNames, name, JoinPath(dir, entry, "provider.json"), true);
    }
  }
  // "built-in" sorts before "plugin", so built-ins lead. The stable sort keeps rows of equal kind
  // and name in the order in which their sources were read.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Name < b.Name;
  });
  return items;
}

}  // namespace tavix::plugins
