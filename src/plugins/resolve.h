// Which adapter serves the program named after "--" in `run`: a built-in one, or a
// provider plugin described by a provider.json that comes from a marketplace install,
// a `localrun_providers` entry of the CLI configuration, or a directory install at
// <state dir>/localrun-providers/<name>/provider.json; and the listing of all of them.
//
// The built-in adapters belong to the local-run code above this component, so their
// names are passed in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "plugins/manifest.h"

namespace tavix::plugins {

// The command line's reading of provider.json is the manifest record itself; only the
// fields up to the capabilities are looked at here.
using localRunProviderManifest = Manifest;

// A validated plugin with its command resolved. A plain value.
struct localRunPluginProvider {
  localRunProviderManifest manifest;
  std::string manifestPath;  // expanded and absolute
  std::string dir;           // the directory of manifestPath
  std::string commandPath;   // the executable to start

  // The normalised manifest name.
  std::string Name() const;
};

// Surrounding white space trimmed, then lower-cased.
std::string normalizeLocalRunProviderName(std::string_view name);

// The protocol version (1 or 2) of a trimmed identifier, under either prefix; 0 when
// it is none of the four.
int localRunProviderProtocolVersion(std::string_view protocol);
// Whether the manifest declares capabilities.native_plan_handoff true.
bool localRunProviderDeclaresHandoff(const localRunProviderManifest& m);

// $NAME and ${NAME} from `env`, trimmed; "~" and "~/..." from env's HOME; made
// absolute against `cwd` and cleaned. "path is empty" when nothing is left.
Result<std::string> expandLocalRunPath(const Env& env, std::string_view path, std::string_view cwd);
// "./bin/x" and "a/b" against the manifest's directory (must exist and not be a
// directory); a bare name on env's PATH.
Result<std::string> resolveLocalRunProviderCommand(const Env& env, const std::string& manifestDir,
                                                   std::string_view command);
Error validateLocalRunProviderManifest(std::string_view expectedName, const localRunProviderManifest& m);
// Reads, validates and resolves one manifest; an empty expected name skips the name check.
Result<localRunPluginProvider> loadLocalRunPluginProvider(const Env& env, std::string_view manifestPath,
                                                          std::string_view expectedName, std::string_view cwd = "");

// <state dir>/localrun-providers.
Result<std::string> localRunProviderInstallDir(const Env& env, std::string_view profile, std::string_view configPath);

// The names of the directories in <state dir>/localrun-providers, sorted; none when it
// cannot be read.
std::vector<std::string> localRunProviderDirectoryNames(const std::string& stateDir);

// Where the plugin of the name is described, or nothing: a disabled configuration
// entry hides every source; then a marketplace install; then an enabled configuration
// entry; then, only without any entry, a directory install. A directory install is
// only looked for under a name that is safe as a path element (a plugin name or one
// of `builtInNames`).
Result<std::optional<std::string>> localRunPluginManifestPathForName(const Env& env, std::string_view name,
                                                                     const std::vector<std::string>& builtInNames,
                                                                     std::string_view profile,
                                                                     std::string_view configPath);

struct LocalRunProviderResolution {
  std::string name;   // normalised; empty: nothing resolves
  bool builtIn = false;
  std::optional<localRunPluginProvider> plugin;
};
// The built-in of the name unless a plugin manifest of the same name exists (then
// "localrun provider plugin %q conflicts with built-in provider at %s"), else the
// plugin; neither when the name is unknown.
Result<LocalRunProviderResolution> localRunProviderForCLIWithInstance(const Env& env, std::string_view cliName,
                                                                      const std::vector<std::string>& builtInNames,
                                                                      std::string_view profile,
                                                                      std::string_view configPath);

struct localRunProviderListItem {
  std::string Name;         // "name"
  std::string Version;      // "version", omitted when empty
  std::string DisplayName;  // "display_name", omitted when empty
  std::string Kind;         // "kind": "built-in" or "plugin"
  bool Enabled = false;     // "enabled"
  std::string ManifestPath; // "manifest_path", omitted when empty
  std::string Error;        // "error", omitted when empty
};
void to_json(OrderedJson& j, const localRunProviderListItem& item);

// Every provider, built-ins first (the listing never fails; a broken plugin carries
// its error). An inventory of marketplace installs that cannot be read leaves those
// out, and its error is put in `inventoryErr` when one is given.
std::vector<localRunProviderListItem> listLocalRunProvidersForInstance(const Env& env,
                                                                       const std::vector<std::string>& builtInNames,
                                                                       std::string_view profile,
                                                                       std::string_view configPath,
                                                                       Error* inventoryErr = nullptr);

}  // namespace tavix::plugins
