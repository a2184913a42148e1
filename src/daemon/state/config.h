// The daemon's settings, resolved once at start into one Config that every daemon
// subsystem reads and nothing changes afterwards. Sources, strongest first: the
// Overrides that `daemon start` fills from its flags and the profile's CLI
// configuration, the TAVIX_ environment variables, a few entries of the profile's CLI
// configuration that only the daemon uses, and the built-in defaults; plus the agent
// programs found on this machine, without which the daemon does not start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "cli/config_file.h"
#include "daemon/state/agent_discovery.h"

namespace tavix::daemon {

// What the caller chose. A text is given when not empty, a duration or count when
// above zero; AgentTimeout when present (zero included).
struct Overrides {
  std::string ServerURL;
  std::string WorkspacesRoot;
  Duration PollInterval{0};
  Duration HeartbeatInterval{0};
  std::optional<Duration> AgentTimeout;
  Duration CodexSemanticInactivityTimeout{0};
  Duration CodexHandshakeTimeout{0};
  std::int64_t MaxConcurrentTasks = 0;
  std::string DaemonID;
  std::string DeviceName;
  std::string RuntimeName;
  std::string Profile;     // "" for the default profile
  std::string ConfigPath;  // "" when none was given
  std::int64_t HealthPort = 0;
  bool DisableAutoUpdate = false;
  Duration AutoUpdateCheckInterval{0};
};

// The task runner's retry of rate-limited runs.
struct RateLimitConfig {
  Duration InitialDelay{0};
  std::int64_t MaxRetries = 0;
  double BackoffFactor = 0;
  bool operator==(const RateLimitConfig&) const = default;
};

struct Config {
  std::string ServerBaseURL;
  std::string DaemonID;
  std::vector<std::string> LegacyDaemonIDs;  // host-name ids of older versions, DaemonID left out
  std::string DeviceName;
  std::string RuntimeName;
  std::string CLIVersion;  // set by `daemon start` after LoadConfig
  std::string LaunchedBy;  // set by `daemon start` from TAVIX_LAUNCHED_BY
  std::string Profile;
  std::string ConfigPath;  // trimmed
  AgentMap Agents;         // the programs found at start; rediscovery keeps its own map
  std::string WorkspacesRoot;  // absolute
  bool KeepEnvAfterTask = false;
  bool LocalNotificationEnabled = true;
  bool LocalNotificationOnSuccess = true;
  bool LocalNotificationOnFailure = true;
  std::int64_t HealthPort = 0;
  std::int64_t MaxConcurrentTasks = 0;
  bool GCEnabled = true;
  Duration GCInterval{0};
  Duration GCTTL{0};
  Duration GCOrphanTTL{0};
  Duration GCArtifactTTL{0};
  std::vector<std::string> GCArtifactPatterns;
  Duration GCCodexSessionTTL{0};
  Duration GCTraceTTL{0};
  bool AutoUpdateEnabled = false;
  std::string AutoUpdateDisableReason;  // "" when enabled; "no_update_source", "env_off", "flag_off"
  Duration AutoUpdateCheckInterval{0};
  std::string CuratorChatAPIKey;
  // The bound of one curator draft job, which runs on the claim loop's thread.
  Duration CuratorDraftTimeout{0};
  Duration PollInterval{0};
  Duration HeartbeatInterval{0};
  Duration AgentTimeout{0};  // 0: no wall-clock cap
  Duration CodexSemanticInactivityTimeout{0};
  Duration CodexHandshakeTimeout{0};
  Duration OpenCodeIdleWatchdog{0};
  Duration AgentIdleWatchdog{0};
  Duration AgentToolWatchdog{0};
  std::vector<std::string> ClaudeArgs;
  std::vector<std::string> CodeBuddyArgs;
  std::vector<std::string> CodexArgs;
  ::tavix::daemon::RateLimitConfig RateLimitConfig;  // 5 s, 6 retries, factor 2
  std::vector<std::string> CodebuddyArgs;  // the same list as CodeBuddyArgs
  // Runtime-profile id to the command that runs that custom profile on this machine.
  std::map<std::string, std::string> ProfileCommandOverrides;
};

inline constexpr std::string_view kDefaultServerURL = "ws://localhost:8080/ws";
inline constexpr std::int64_t kDefaultHealthPort = 19514;
const std::vector<std::string>& DefaultGCArtifactPatterns();

// Where LoadConfig reads, and what it may change. FromProcess gives the process
// environment, the real discovery and host name; tests fill their own.
struct ConfigSources {
  // Every setting is read from here. The OpenClaw override of the CLI configuration
  // is added to it before the agent probe, and handed to exportEnv as well.
  Env env;
  std::function<void(std::string_view, std::string_view)> exportEnv;
  // The agent probe; empty means DefaultAgentDiscovery().probeAgentCLIs.
  std::function<AgentMap(const Env&)> probeAgentCLIs;
  // The machine's name; "" when unknown. Empty means gethostname.
  std::function<std::string()> hostname;
  Logger logger;

  static ConfigSources FromProcess(Logger logger);
};

// The daemon's configuration, or the first malformed setting: errors of the server
// URL, the shell-word, duration and integer settings and the workspaces root as they
// are ("TAVIX_DAEMON_POLL_INTERVAL: invalid duration \"90\": ..."), a poll or GC
// interval that is not positive or fewer than one task slot ("<name>: must be
// positive, got \"0s\""), "ensure daemon id: %w", "TAVIX_ZIVERER_PATH points to an
// unavailable executable: <path>", and the no-agent message (noAgentCLIMessage).
// Writes nothing but a new daemon id.
Result<Config> LoadConfig(const Overrides& overrides, ConfigSources& sources);
Result<Config> LoadConfig(const Overrides& overrides);

// The error text when no agent program was found; `daemon start` recognises it by
// the words "no agent CLI found".
std::string noAgentCLIMessage();

// The root of task workspaces: the override, else TAVIX_WORKSPACES_ROOT (trimmed),
// else "workspaces" in the state directory of an explicit configuration file, else
// "tavix_workspaces" (with "_<profile>" for a named profile) in the home directory, or
// the former product's "pellumo_workspaces..." when only that exists. Made absolute,
// not created. Failures: "resolve state dir for workspaces root: %w", "resolve home
// directory: %w (set TAVIX_WORKSPACES_ROOT to override)", "resolve absolute
// workspaces root: %w".
Result<std::string> ResolveWorkspacesRoot(const Env& env, std::string_view profile,
                                          std::string_view configPath, std::string_view override);
// `canonical` when it exists as anything; `legacy` when only it exists, as a
// directory; `canonical` in every other case.
std::string existingLegacyPathWhenCanonicalMissing(const std::string& canonical, const std::string& legacy);

// Whether the URL's host (port and case aside) is the official update-manifest host
// or one of the official cloud servers. Unparsable text is neither.
bool isOfficialManifestURL(std::string_view url);
bool isOfficialCloudServer(std::string_view baseURL);
// An update source the user chose: TAVIX_UPDATE_MANIFEST_URL, the instance's
// "update_manifest_url", or the installer's marker.
bool hasExplicitUpdateManifestURL(const Env& env, std::string_view profile, std::string_view configPath);

// Sets TAVIX_OPENCLAW_PATH and OPENCLAW_STATE_DIR from the profile's OpenClaw backend
// record, each only when the value is not empty and the variable is not present at
// all (set to "" counts as present).
void applyOpenclawOverride(const std::optional<cli::OpenClawOverride>& override, ConfigSources& sources);

}  // namespace tavix::daemon
