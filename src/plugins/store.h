// The plugin store below an instance's state directory: the inventory of marketplace
// installs (localrun-marketplace/installed.json), their package directories, the
// install lock every changing plugin operation of the command line and the daemon
// takes, uninstallation, and the configuration side of directory installs, enabling
// and disabling.
//
//   <state>/localrun-marketplace/installed.json      name -> Installed
//   <state>/localrun-marketplace/install.lock        flock, never removed
//   <state>/localrun-marketplace/packages/<name>/<version>-<digest12>/
//   <state>/localrun-marketplace/.stage-*            an install in progress
//   <state>/localrun-providers/<name>/provider.json  a directory install
//
// Every name is checked with ValidName before it becomes a path or a configuration key.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"

namespace tavix::plugins {

// The most read from one file of the store (the inventory, an install record, the
// device id, an operation's report): far above what a store holds, far below what would
// exhaust the daemon.
inline constexpr std::size_t kMaxStoreFileBytes = std::size_t{16} << 20;

// The message of a store whose lock another operation holds.
inline constexpr std::string_view kLockHeldMessage = "another plugin operation is running";
inline constexpr std::string_view kBlockedMessage = "No compatible local, bundled or installable dependency";

struct DependencyResult {
  std::string Scope;            // "scope": "plugin" or "global"
  std::string Name;             // "name"
  std::string Status;           // "status": existing, bundled, will_install, installed, blocked
  std::string Version;          // "version"
  std::string DetectedVersion;  // "detected_version"
  std::string Path;             // "path"
  std::string Message;          // "message"
};

// An inventory entry; also .tavix-install.json and the result of an operation.
struct Installed {
  std::string Name;                           // "name"
  bool Disabled = false;                      // "disabled" (device inventory only)
  std::string Version;                        // "version"
  std::string Source;                         // "source"
  std::string ReleaseID;                      // "release_id"
  std::string SHA256;                         // "sha256"
  std::string ManifestPath;                   // "manifest_path"
  std::vector<std::string> Environment;       // "environment"
  std::vector<DependencyResult> Dependencies;  // "dependencies", [] when empty
  std::string SetupInstructions;              // "setup_instructions"
  // "installed_at": RFC 3339 UTC; empty here stands for the zero time
  // "0001-01-01T00:00:00Z", which is what is written then.
  std::string InstalledAt;
};

// What to install, or what is expected to be installed.
struct Target {
  std::string Name;       // "name"
  std::string Version;    // "version"
  std::string ReleaseID;  // "release_id"
  std::string SHA256;     // "sha256"
  std::string Source;     // "source"
};

Error FromJSON(const Json& j, DependencyResult& out);
Error FromJSON(const Json& j, Installed& out);
Error FromJSON(const Json& j, Target& out);
OrderedJson ToJSON(const DependencyResult& d);
OrderedJson ToJSON(const Installed& r);
OrderedJson ToJSON(const Target& t);

// A record together with the outcome of the operation that produced it; the record is
// meaningful on failure too (what was found or gathered before the failure).
struct InstallOutcome {
  Installed Record;
  Error Err;
};

class PackageFile;

// Reports one preparation phase ("verifying", "checking_dependencies",
// "installing_dependency:<name>", "activating").
using ProgressFunc = std::function<void(const std::string& phase)>;

// The store of one instance. A small value: copy it freely.
struct Manager {
  std::string StateDir;    // the instance's state directory
  std::string CLIVersion;  // the running command line's version, "dev" in development
  // The command's environment: HOME for the configuration, and the base of the
  // environment that probes and installers get (with credentials removed); when it
  // is empty, that base is the process environment.
  Env Environment;
  // Extra certificate authorities (a PEM file) trusted for dependency downloads beside
  // the system's; empty for none.
  std::string ExtraCAFile;

  // <StateDir>/localrun-marketplace
  std::string Root() const;

  // The inventory; a missing file (or JSON null) is empty.
  Result<std::map<std::string, plugins::Installed>> Installed() const;
  // The manifest_path of the name's inventory record, or nothing (also when the
  // inventory cannot be read or the name is invalid).
  std::optional<std::string> ManifestPath(std::string_view name) const;
  // The inventory for the server: sorted by name, without local paths or environment,
  // scopes recomputed. nullopt when the inventory cannot be read.
  std::optional<std::vector<plugins::Installed>> PublicInventory() const;

  // Runs `op` holding the install lock; never waits: a held lock fails at once with
  // kLockHeldMessage.
  Error WithLock(const std::function<Error()>& op) const;

  // Checks, expands, validates and installs the package (or only reports what
  // installing would take, with checkOnly), with the dependencies its manifest names.
  // The record is returned on failure as well.
  InstallOutcome Prepare(const Context& ctx, const PackageFile& pkg, const Target& target, bool checkOnly,
                         const ProgressFunc& progress = {}) const;

  // Removes a plugin of this instance: its directory install, its marketplace packages
  // and record, and its configuration entry. With `expected`, refuses when what is
  // installed no longer matches it.
  InstallOutcome Uninstall(std::string_view name, std::string_view profile, std::string_view configPath,
                           const std::optional<Target>& expected = std::nullopt) const;

  // Copies a plugin directory (already loaded and validated by the caller under
  // `manifestName`) to <StateDir>/localrun-providers/<name> and enables it in the
  // configuration; returns the destination. The name is normalised (trimmed, lower
  // case) and must pass ValidName: a built-in's name is "localrun provider %q
  // conflicts with a built-in provider", any other invalid one "invalid localrun
  // provider name %q". An existing destination is "localrun provider %q is already
  // installed at %s".
  Result<std::string> InstallDirectory(const std::string& sourceDir, std::string_view manifestName,
                                       std::string_view profile, std::string_view configPath) const;
  // Enables the plugin of that name in the configuration, whatever its source: a
  // marketplace record, an existing configuration entry, or a directory install.
  // Nothing of that name: "localrun provider %q is not installed".
  Error Enable(std::string_view name, std::string_view profile, std::string_view configPath) const;
  // Disables it (a configuration entry with enabled false; this hides every source).
  // A second disable fails with "localrun provider %q is already disabled"; nothing
  // of that name: "localrun provider %q is not installed".
  Error Disable(std::string_view name, std::string_view profile, std::string_view configPath) const;

  // "plugin" or "global" for a dependency result of the named plugin.
  std::string dependencyScope(std::string_view name, const DependencyResult& dep) const;
};

// The store of the instance (profile, configuration path) of `env`.
Result<Manager> NewManager(const Env& env, std::string_view profile, std::string_view configPath,
                           std::string cliVersion);

// Writes the value as two-space indented JSON to `path` atomically: a ".pending-*"
// temporary file of mode 0600 in the same directory (created with parents, 0700),
// synced and renamed over the path.
Error WriteJSON(const std::string& path, const OrderedJson& value);

// The environment of an installed plugin's adapter: `base` with the PATH entry of the
// install record next to the manifest put in front of PATH; `base` unchanged when
// there is no readable record.
std::vector<std::string> RunEnvironment(const std::string& manifestPath, const std::vector<std::string>& base);

}  // namespace tavix::plugins
