// How `daemon start` turns its flags and the profile's CLI configuration into the
// Overrides of LoadConfig. The flag wins; when the matching environment variable is
// set the field stays empty so that LoadConfig reads the variable itself; only when
// neither is there does the profile configuration's value go in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "cli/config_file.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

// The flags of `daemon start` as parsed; zero, empty and false mean not given.
struct DaemonStartFlags {
  std::optional<std::string> ServerURL;  // --server-url, when given (even empty)
  std::string DaemonID;                  // --daemon-id
  std::string DeviceName;                // --device-name
  std::string RuntimeName;               // --runtime-name
  Duration PollInterval{0};              // --poll-interval
  Duration HeartbeatInterval{0};         // --heartbeat-interval
  std::optional<Duration> AgentTimeout;  // --agent-timeout, when given (zero included)
  Duration CodexSemanticInactivityTimeout{0};  // --codex-semantic-inactivity-timeout
  Duration CodexHandshakeTimeout{0};           // --codex-handshake-timeout
  std::int64_t MaxConcurrentTasks = 0;         // --max-concurrent-tasks
  bool NoAutoUpdate = false;                   // --no-auto-update
  Duration AutoUpdateCheckInterval{0};         // --auto-update-interval
  std::string Profile;                         // --profile
  std::string ConfigPath;                      // --config
};

// The local health and API port of an instance: 19514 for the default one, else
// 19515 plus the byte sum of the configuration path (when not blank) or the profile,
// modulo 1000.
std::int64_t healthPortForInstance(std::string_view profile, std::string_view configPath);

// Whether the variable is missing or only white space.
bool envUnset(const Env& env, std::string_view name);

// The flag when above zero; else, when the variable is unset and the configuration
// text not empty, that text parsed as it is stored. Zero means not given. Failures:
// "config value %q for %s is not a valid duration: %w", "config value %q for %s must
// be positive".
Result<Duration> resolveDaemonDurationOverride(const Env& env, Duration flag, std::string_view variable,
                                               std::string_view configText);
// The flag when given (zero included); else, when the variable is unset and the
// configuration holds a non-blank "agent_timeout", that value trimmed and parsed; a
// negative one fails with "config value %q for %s must be >= 0".
Result<std::optional<Duration>> resolveDaemonAgentTimeoutOverride(const Env& env, const std::optional<Duration>& flag,
                                                                  std::string_view variable,
                                                                  const std::optional<std::string>& configText);
// --no-auto-update; else, with the variable blank, the configuration switch; else
// whether the variable says off ("0", "no", "off", "false").
bool resolveDaemonDisableAutoUpdate(const Env& env, bool flag, std::string_view variable, bool configSwitch);
// The flag when not empty; else the configuration value when the variable is unset.
std::string resolveDaemonStringOverride(const Env& env, std::string_view flag, std::string_view variable,
                                        std::string_view configValue);
// The flag when at least 1; else the configuration value when the variable is unset
// and the value is above 0; else 0.
std::int64_t resolveDaemonIntOverride(const Env& env, std::int64_t flag, std::string_view variable,
                                      std::int64_t configValue);
// The flag when given, else TAVIX_SERVER_URL (trimmed), else the profile's
// "server_url"; "" when none.
std::string resolveDaemonServerURL(const Env& env, const std::optional<std::string>& flag,
                                   const cli::CLIConfig& profileConfig);

// The Overrides for LoadConfig from the flags and the profile's CLI configuration (the
// profile's own file, also when --config names another). The first rule that fails
// ends it with its error.
Result<Overrides> buildStartOverrides(const Env& env, const DaemonStartFlags& flags,
                                      const cli::CLIConfig& profileConfig);

}  // namespace tavix::daemon
