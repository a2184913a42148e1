// The command-line tool's configuration file, one per instance, and the instance's
// state directory (the directory that holds the file).
//
// An instance is named by the profile (the --profile flag, empty for the default) and
// the explicit configuration path (the --config flag, empty when not given); a
// non-blank explicit path wins over the profile for the file and the state directory:
//   default profile   ~/.tavix/config.json            state ~/.tavix
//   profile P         ~/.tavix/profiles/P/config.json state ~/.tavix/profiles/P
//   explicit path X   X, normalised                   state: its directory
// The home directory comes from HOME of the injected environment. A profile's first
// load copies the file the product kept under its former name (~/.pellumo/...) into
// place.
//
// The file holds the user's token: it is written with mode 0600 (new directories
// 0700), atomically, and every writer changes it under an advisory lock on the
// sibling file "<config>.lock", so that overlapping read-modify-write cycles of
// commands and the daemon do not lose each other's changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace tavix::cli {

struct OpenClawOverride {
  std::string BinaryPath;  // "binary_path"
  std::string StateDir;    // "state_dir"
  bool operator==(const OpenClawOverride&) const = default;
};

struct BackendOverrides {
  std::optional<OpenClawOverride> OpenClaw;  // "openclaw"
  bool operator==(const BackendOverrides&) const = default;
};

struct LocalRunProviderConfig {
  std::string ManifestPath;  // "manifest_path"
  bool Enabled = false;      // "enabled"
  bool operator==(const LocalRunProviderConfig&) const = default;
};

// Members in the order they are written. Empty values are not written; AgentTimeout
// alone tells absent (not set) from a present value, "" and "0s" included.
struct CLIConfig {
  std::string UserID;             // "user_id"
  std::string ServerURL;          // "server_url"
  std::string AppURL;             // "app_url"
  std::string WorkspaceID;        // "workspace_id"
  std::string Token;              // "token"
  std::string TokenServerURL;     // "token_server_url": the server that issued Token (cli/stored_token.h)
  std::string UpdateManifestURL;  // "update_manifest_url"
  std::string Channel;            // "channel"
  // Daemon settings, stored as given; the daemon interprets them.
  std::string DeviceName;                      // "device_name"
  std::string RuntimeName;                     // "runtime_name"
  std::int64_t MaxConcurrentTasks = 0;         // "max_concurrent_tasks"
  std::string PollInterval;                    // "poll_interval"
  std::string HeartbeatInterval;               // "heartbeat_interval"
  std::optional<std::string> AgentTimeout;     // "agent_timeout"
  std::string CodexSemanticInactivityTimeout;  // "codex_semantic_inactivity_timeout"
  std::string CodexHandshakeTimeout;           // "codex_handshake_timeout"
  bool DisableAutoUpdate = false;              // "disable_auto_update"
  std::string AutoUpdateCheckInterval;         // "auto_update_check_interval"
  std::optional<BackendOverrides> Backends;    // "backends"
  std::map<std::string, std::string> ProfileCommandOverrides;       // "profile_command_overrides"
  std::map<std::string, LocalRunProviderConfig> LocalRunProviders;  // "localrun_providers"
  std::map<std::string, std::string> LocalRunLastProjects;          // "localrun_last_projects"

  bool operator==(const CLIConfig&) const = default;
};

// The file's text: one pretty-printed JSON object (two-space indent, members in the
// order above, map keys sorted, <, > and & escaped) and a final newline.
std::string EncodeCLIConfig(const CLIConfig& cfg);
// One JSON object (or null); unknown keys are ignored, keys match exactly and then
// ignoring case, a member of the wrong type fails the whole decode.
Result<CLIConfig> DecodeCLIConfig(std::string_view text);

// Paths. Failures: "resolve CLI config path: %w", "resolve profile dir: %w", and for
// an explicit path "config path is empty", "resolve home directory for config path:
// %w", "resolve absolute config path: %w". A blank explicit path means none.
Result<std::string> CLIConfigPathForInstance(const Env& env, std::string_view profile,
                                             std::string_view configPath);
Result<std::string> CLIConfigPathForProfile(const Env& env, std::string_view profile);
Result<std::string> ProfileDir(const Env& env, std::string_view profile);
// The directory of the instance's file; nothing is created.
Result<std::string> StateDirForInstance(const Env& env, std::string_view profile,
                                        std::string_view configPath);

// Nothing when `profile` can name a directory of its own: one path element, so no
// "/", "\\" or NUL, and not "." or ".."; the empty name is the default profile.
// Failure: `invalid profile name "<name>": ...`.
Error validateProfileName(std::string_view profile);

// The configuration, read anew on every call; a missing file is the empty
// configuration, and only a regular file (or a link to one) is read. Failures: "read
// CLI config: %w", "parse CLI config <path>: %w", and for a
// profile the legacy copy's "inspect Tavix CLI config: %w", "resolve legacy CLI config
// path: %w", "inspect legacy CLI config: %w", "migrate legacy CLI config: %w". Callers
// that go on after a failure use the empty configuration.
Result<CLIConfig> LoadCLIConfigForInstance(const Env& env, std::string_view profile,
                                           std::string_view configPath);
Result<CLIConfig> LoadCLIConfigForProfile(const Env& env, std::string_view profile);

// Replace the whole file with `cfg` (under the lock). A file that is a symbolic link is
// written through to its target, atomically next to it. A failed save leaves the old
// file as it was and no temporary file. Failures: "create CLI config directory: %w", "lock
// CLI config: %w", "create temp config file: %w", "write temp config file: %w", "close
// temp config file: %w", "chmod temp config file: %w", "rename config file: %w".
Error SaveCLIConfigForInstance(const Env& env, std::string_view profile,
                               std::string_view configPath, const CLIConfig& cfg);
Error SaveCLIConfigForProfile(const Env& env, std::string_view profile, const CLIConfig& cfg);

// Return it from a change function to leave the file unwritten; the update then
// succeeds.
extern const Error ErrCLIConfigUnchanged;

// Changes the configuration in place; an error (other than ErrCLIConfigUnchanged)
// aborts the update and is returned as it is, with nothing written.
using CLIConfigChange = std::function<Error(CLIConfig&)>;

// The way writers change the file: takes the lock (waiting until it is free, at most
// 10 s or until ctx ends; then "another tavix process is updating <path>"), loads the configuration as the load above does, applies `change`, saves, and
// releases the lock. A configuration that fails to load is never replaced: the load
// error is returned. Gives the configuration as it is now in the file. `change` runs
// under the lock, so it must not save the same instance itself.
Result<CLIConfig> UpdateCLIConfigForInstance(const Env& env, std::string_view profile,
                                             std::string_view configPath,
                                             const CLIConfigChange& change,
                                             const Context& ctx = Context::Background());
Result<CLIConfig> UpdateCLIConfigForProfile(const Env& env, std::string_view profile,
                                            const CLIConfigChange& change,
                                            const Context& ctx = Context::Background());

}  // namespace tavix::cli
