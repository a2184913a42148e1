/*
 * Settles each daemon start setting from three sources: flag, environment variable and profile
 * configuration. Most resolvers return an empty or zero value when the variable is set, which
 * leaves the reading of it to LoadConfig; the server URL and the auto-update switch read their
 * variable here instead. buildStartOverrides runs the resolvers in a fixed order and stops at the
 * first duration that fails to parse or is out of range.
 */
#include "daemon/state/start_overrides.h"

#include "base/quote.h"
#include "base/strings.h"

namespace tavix::daemon {

// The configuration path wins over the profile unless it is blank, and it is summed untrimmed. For
// the profile "ab" the sum is 97 + 98 = 195, so the port is 19514 + 1 + 195 = 19710. Named
// instances land between 19515 and 20514 and so never on the default port.
std::int64_t healthPortForInstance(std::string_view profile, std::string_view configPath) {
  std::string_view key = TrimSpace(configPath).empty() ? profile : configPath;
  if (key.empty()) return kDefaultHealthPort;
  std::int64_t sum = 0;
  // Where char is signed, bytes above 127 would count as negative without the cast and could pull
  // the port below its range.
  for (char c : key) sum += static_cast<unsigned char>(c);
  return kDefaultHealthPort + 1 + sum % 1000;
}

bool envUnset(const Env& env, std::string_view name) { return TrimSpace(env.Get(name)).empty(); }

// A negative flag counts as not given, just like zero. While the variable is set the configuration
// text is not even parsed, so a bad text there causes no error.
Result<Duration> resolveDaemonDurationOverride(const Env& env, Duration flag, std::string_view variable,
                                               std::string_view configText) {
  if (flag > Duration::zero()) return flag;
  // Only an empty text is skipped here; one made of blanks goes on to ParseDuration, whereas the
  // agent timeout treats it as not given.
  if (!envUnset(env, variable) || configText.empty()) return Duration::zero();
  auto d = ParseDuration(configText);
  if (!d) {
    return Fail(Wrapf(d.error(), "config value {} for {} is not a valid duration", Quote(configText), variable));
  }
  if (*d <= Duration::zero()) return Fail(Errorf("config value {} for {} must be positive", Quote(configText), variable));
  return *d;
}

// Zero is a real value for this setting, so "not given" is an empty optional rather than a zero
// duration. A configuration text of "0s" therefore yields a set optional holding zero.
Result<std::optional<Duration>> resolveDaemonAgentTimeoutOverride(const Env& env, const std::optional<Duration>& flag,
                                                                  std::string_view variable,
                                                                  const std::optional<std::string>& configText) {
  // Returned without a range check; the test for negative values covers the configuration text
  // only.
  if (flag) return flag;
  if (!envUnset(env, variable) || !configText || TrimSpace(*configText).empty()) {
    return std::optional<Duration>();
  }
  auto d = ParseDuration(TrimSpace(*configText));
  if (!d) {
    return Fail(Wrapf(d.error(), "config value {} for {} is not a valid duration", Quote(*configText), variable));
  }
  if (*d < Duration::zero()) return Fail(Errorf("config value {} for {} must be >= 0", Quote(*configText), variable));
  return std::optional<Duration>(*d);
}

bool resolveDaemonDisableAutoUpdate(const Env& env, bool flag, std::string_view variable, bool configSwitch) {
  if (flag) return true;
  std::string word = ToLower(TrimSpace(env.Get(variable)));
  if (word.empty()) return configSwitch;
  // The variable says whether updates are on, the result whether they are off, so the sense flips
  // here: "off" gives true. Any other word, such as "1", gives false even when the configuration
  // switch is true.
  return word == "0" || word == "no" || word == "off" || word == "false";
}

std::string resolveDaemonStringOverride(const Env& env, std::string_view flag, std::string_view variable,
                                        std::string_view configValue) {
  if (!flag.empty()) return std::string(flag);
  if (envUnset(env, variable)) return std::string(configValue);
  // The variable is set, so the configuration value is held back; passing it on would hide the
  // variable from LoadConfig.
  return {};
}

std::int64_t resolveDaemonIntOverride(const Env& env, std::int64_t flag, std::string_view variable,
                                      std::int64_t configValue) {
  if (flag >= 1) return flag;
  if (envUnset(env, variable) && configValue > 0) return configValue;
  return 0;
}

// A flag given as an empty string still wins and yields "", which is why the flag is an optional
// and not a plain string.
std::string resolveDaemonServerURL(const Env& env, const std::optional<std::string>& flag,
                                   const cli::CLIConfig& profileConfig) {
  if (flag) return *flag;
  if (std::string v = TrimSpace(env.Get("TAVIX_SERVER_URL")); !v.empty()) return v;
  return profileConfig.ServerURL;
}

Result<Overrides> buildStartOverrides(const Env& env, const DaemonStartFlags& flags,
                                      const cli::CLIConfig& profileConfig) {
  Overrides o;
  o.ServerURL = resolveDaemonServerURL(env, flags.ServerURL, profileConfig);
  o.DeviceName =
      resolveDaemonStringOverride(env, flags.DeviceName, "TAVIX_DAEMON_DEVICE_NAME", profileConfig.DeviceName);
  o.RuntimeName =
      resolveDaemonStringOverride(env, flags.RuntimeName, "TAVIX_AGENT_RUNTIME_NAME", profileConfig.RuntimeName);
  o.DaemonID = flags.DaemonID;
  o.Profile = flags.Profile;
  o.ConfigPath = flags.ConfigPath;
  o.HealthPort = healthPortForInstance(flags.Profile, flags.ConfigPath);

  struct DurationRule {
    Duration flag;
    const char* variable;
    // A reference into the profile configuration, valid because each rule is used up within the
    // call that builds it.
    const std::string& configText;
    Duration* out;
  };
  // Writes the target only on success; on failure the caller returns the error and drops the
  // partly filled Overrides.
  auto resolve = [&](const DurationRule& r) -> Error {
    auto d = resolveDaemonDurationOverride(env, r.flag, r.variable, r.configText);
    if (!d) return d.error();
    *r.out = *d;
    return {};
  };
  if (Error err = resolve({flags.PollInterval, "TAVIX_DAEMON_POLL_INTERVAL", profileConfig.PollInterval,
                           &o.PollInterval})) {
    return Fail(err);
  }
  if (Error err = resolve({flags.HeartbeatInterval, "TAVIX_DAEMON_HEARTBEAT_INTERVAL",
                           profileConfig.HeartbeatInterval, &o.HeartbeatInterval})) {
    return Fail(err);
  }
  // Kept out of the resolve helper because its flag, configuration text and result are optionals.
  auto agentTimeout =
      resolveDaemonAgentTimeoutOverride(env, flags.AgentTimeout, "TAVIX_AGENT_TIMEOUT", profileConfig.AgentTimeout);
  if (!agentTimeout) return Fail(agentTimeout.error());
  o.AgentTimeout = *agentTimeout;
  if (Error err = resolve({flags.CodexSemanticInactivityTimeout, "TAVIX_CODEX_SEMANTIC_INACTIVITY_TIMEOUT",
                           profileConfig.CodexSemanticInactivityTimeout, &o.CodexSemanticInactivityTimeout})) {
    return Fail(err);
  }
  if (Error err = resolve({flags.CodexHandshakeTimeout, "TAVIX_CODEX_HANDSHAKE_TIMEOUT",
                           profileConfig.CodexHandshakeTimeout, &o.CodexHandshakeTimeout})) {
    return Fail(err);
  }
  o.MaxConcurrentTasks = resolveDaemonIntOverride(env, flags.MaxConcurrentTasks, "TAVIX_DAEMON_MAX_CONCURRENT_TASKS",
                                                  profileConfig.MaxConcurrentTasks);
  o.DisableAutoUpdate = resolveDaemonDisableAutoUpdate(env, flags.NoAutoUpdate, "TAVIX_DAEMON_AUTO_UPDATE",
                                                       profileConfig.DisableAutoUpdate);
  if (Error err = resolve({flags.AutoUpdateCheckInterval, "TAVIX_DAEMON_AUTO_UPDATE_INTERVAL",
                           profileConfig.AutoUpdateCheckInterval, &o.AutoUpdateCheckInterval})) {
    return Fail(err);
  }
  return o;
}

}  // namespace tavix::daemon
