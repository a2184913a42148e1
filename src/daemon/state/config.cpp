/*
 * Builds the daemon's Config by merging, setting by setting, the caller's overrides, environment
 * variables, the instance's CLI config file and built-in defaults. LoadConfig runs as one straight
 * sequence and returns at the first setting it cannot accept, so a caller gets a complete Config
 * or an error. Order matters: the server URL and the config file come first, because values from
 * the file are written into the environment that the agent probe and later lookups read. The
 * remaining functions each settle one question for it, such as the workspaces root or whether
 * auto-update is on, and take the environment as a parameter.
 */
#include "daemon/state/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/install_source.h"
#include "daemon/state/abs_path.h"
#include "daemon/state/identity.h"
#include "daemon/state/server_url.h"
#include "daemon/state/settings.h"
#include "net/url.h"

namespace tavix::daemon {

namespace {

using namespace std::chrono_literals;

// The platform's own services; anything else is self-hosted.
constexpr std::string_view kOfficialCloudHosts[] = {"api.tavix.app", "api.staging.tavix.app"};
// Compared with the whole host, ignoring case, so a subdomain of this name does not count as
// official.
constexpr std::string_view kOfficialManifestHost = "releases.tavix.app";

// Gives an empty string when the call fails; LoadConfig then falls back to "local-machine".
std::string machineHostname() {
  char buf[256] = {};  // the largest host name POSIX systems allow, with room to spare
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if the
  // name is cut short without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The host of a URL without port or brackets, as Go's URL.Hostname gives it.
std::optional<std::string> urlHostname(std::string_view raw) {
  // Text that does not parse gives nullopt, which both official-host checks treat as not official.
  auto u = net::ParseURL(TrimSpace(raw));
  if (!u) return std::nullopt;
  return u->Hostname();
}

// The loops need a positive interval and at least one slot; a value that would spin
// or stall them is a malformed setting. Only the environment can give one.
Error requirePositive(const Env& env, std::string_view name, bool positive) {
  if (positive) return {};
  // The message quotes the environment's text rather than the number in use, since callers drop
  // overrides that are not positive before this check.
  return Errorf("{}: must be positive, got {}", name, Quote(TrimSpace(env.Get(name))));
}

// A duration setting: the variable or its default, replaced by a given override.
struct DurationSetting {
  const char* name;
  Duration fallback;
  // Where the result goes; it must point to a field that outlives the readDurations call.
  Duration* out;
  std::optional<Duration> override{};
};

// Settings are handled in order and the first bad one ends the call, with the earlier ones already
// stored.
Error readDurations(const Env& env, std::initializer_list<DurationSetting> settings) {
  for (const DurationSetting& s : settings) {
    // The variable is parsed even when an override will replace it, so a value durationFromEnv
    // rejects stops start-up whatever the caller passed.
    auto d = durationFromEnv(env, s.name, s.fallback);
    if (!d) return d.error();
    *s.out = s.override ? *s.override : *d;
  }
  return {};
}

// An override given as a positive duration.
std::optional<Duration> given(Duration d) {
  // Zero and negative mean "not given" here: an override of 0s leaves the variable or its default
  // in force, while 5s replaces it.
  if (d > Duration::zero()) return d;
  return std::nullopt;
}

// The reason is a short code saying why updates are off, and is empty when they are on.
struct AutoUpdateDecision {
  bool enabled = false;
  std::string reason;
};

// Three layers, each overruling the one before: update source, environment, flag. A self-hosted
// server without a manifest URL starts as off with "no_update_source";
// TAVIX_DAEMON_AUTO_UPDATE=yes turns that into on with no reason; DisableAutoUpdate then makes it
// off with "flag_off".
AutoUpdateDecision decideAutoUpdate(const Env& env, const std::string& serverBaseURL, const Overrides& o,
                                    const std::string& configPath) {
  AutoUpdateDecision d;
  if (isOfficialCloudServer(serverBaseURL) || hasExplicitUpdateManifestURL(env, o.Profile, configPath)) {
    d.enabled = true;
  } else {
    d.reason = "no_update_source";
  }
  // A word in neither list, or an unset variable, leaves the decision made from the update source.
  std::string word = ToLower(TrimSpace(env.Get("TAVIX_DAEMON_AUTO_UPDATE")));
  if (word == "0" || word == "no" || word == "off" || word == "false") {
    d = {false, "env_off"};
  } else if (word == "1" || word == "on" || word == "yes" || word == "true") {
    d = {true, ""};
  }
  if (o.DisableAutoUpdate) d = {false, "flag_off"};
  return d;
}

}  // namespace

const std::vector<std::string>& DefaultGCArtifactPatterns() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> patterns{"node_modules", ".next", ".turbo"};
  return patterns;
}

ConfigSources ConfigSources::FromProcess(Logger logger) {
  ConfigSources s;
  s.env = Env::FromProcess();
  // Agents the daemon starts inherit the process environment, so the OpenClaw paths
  // of the profile must reach it too. Start-up runs before any other thread.
  s.exportEnv = [](std::string_view name, std::string_view value) { Setenv(name, value); };
  s.logger = std::move(logger);
  return s;
}

std::string noAgentCLIMessage() {
  return "no agent CLI found on PATH — install at least one of: claude, codex, copilot, cbc/codebuddy, "
         "opencode, deveco, openclaw, tavixclaw, tavixai, hermes, pi, cursor-agent, kimi, kiro-cli, "
         "DeepSeek-TUI (deepseek-tui), agy, qodercli, qoderclicn, mmx, traecli, grok, zcode-acp-server\n"
         "\n"
         "Quick start (pick one):\n"
         "  Claude Code : https://docs.anthropic.com/en/docs/claude-code\n"
         "  Codex       : https://github.com/openai/codex\n"
         "  Cursor      : https://cursor.com\n"
         "\n"
         "After installing, ensure the binary is on PATH, then run: tavix daemon start";
}

// The legacy directory is chosen only when the canonical path is certainly absent and the legacy
// one is a directory; with neither present the canonical path is returned, ready to be created.
std::string existingLegacyPathWhenCanonicalMissing(const std::string& canonical, const std::string& legacy) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) == 0) return canonical;
  // Another failure, such as a denied permission, does not prove the canonical path is missing, so
  // it must not switch an existing installation to the legacy directory.
  if (errno != ENOENT) return canonical;
  if (::stat(legacy.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return legacy;
  return canonical;
}

// The first source that yields a value wins: the override, TAVIX_WORKSPACES_ROOT, "workspaces" in
// the state directory when a config path is given, then a directory under HOME. HOME is needed
// here only for the last, so the variable lets a daemon without a home directory start.
Result<std::string> ResolveWorkspacesRoot(const Env& env, std::string_view profile,
                                          std::string_view configPath, std::string_view override) {
  std::string root(override);
  if (root.empty()) root = TrimSpace(env.Get("TAVIX_WORKSPACES_ROOT"));
  if (root.empty() && !TrimSpace(configPath).empty()) {
    auto stateDir = cli::StateDirForInstance(env, profile, configPath);
    if (!stateDir) return Fail(Wrap(stateDir.error(), "resolve state dir for workspaces root"));
    root = JoinPath(*stateDir, "workspaces");
  }
  if (root.empty()) {
    std::string home = env.Get("HOME");
    if (home.empty()) {
      return Fail(WithCause("resolve home directory: $HOME is not defined (set TAVIX_WORKSPACES_ROOT to override)",
                            NewError("$HOME is not defined")));
    }
    // Keeps profiles apart under one home: profile "dev" gives tavix_workspaces_dev, and no
    // profile gives tavix_workspaces. The legacy name takes the same suffix, so one profile never
    // picks up another's directory.
    std::string suffix = profile.empty() ? "" : "_" + std::string(profile);
    root = existingLegacyPathWhenCanonicalMissing(JoinPath(home, "tavix_workspaces" + suffix),
                                                  JoinPath(home, "pellumo_workspaces" + suffix));
  }
  auto abs = absPath(root);
  // errno has to be read straight after absPath fails, before another call can change it.
  if (!abs) return Fail(Wrap(ErrnoErr(errno), "resolve absolute workspaces root"));
  return *abs;
}

bool isOfficialManifestURL(std::string_view url) {
  auto host = urlHostname(url);
  return host && EqualFold(*host, kOfficialManifestHost);
}

bool isOfficialCloudServer(std::string_view baseURL) {
  auto host = urlHostname(baseURL);
  if (!host) return false;
  for (std::string_view official : kOfficialCloudHosts) {
    if (EqualFold(*host, official)) return true;
  }
  return false;
}

// Looks in the environment, then the instance's config file, then the managed install, stopping at
// the first hit. A config file that fails to load counts as having no URL, and the search goes on.
bool hasExplicitUpdateManifestURL(const Env& env, std::string_view profile, std::string_view configPath) {
  if (!TrimSpace(env.Get("TAVIX_UPDATE_MANIFEST_URL")).empty()) return true;
  if (auto cfg = cli::LoadCLIConfigForInstance(env, profile, configPath);
      cfg && !TrimSpace(cfg->UpdateManifestURL).empty()) {
    return true;
  }
  return cli::ManagedInstallManifestURL(env).has_value();
}

void applyOpenclawOverride(const std::optional<cli::OpenClawOverride>& override, ConfigSources& sources) {
  if (!override) return;
  for (auto [name, value] : {std::pair{"TAVIX_OPENCLAW_PATH", &override->BinaryPath},
                             std::pair{"OPENCLAW_STATE_DIR", &override->StateDir}}) {
    // What the environment already has wins over the file, and an empty file value never creates a
    // variable.
    if (value->empty() || sources.env.Lookup(name)) continue;
    // Written twice: into this environment for the lookups that follow in LoadConfig, and through
    // exportEnv, when set, for processes started later.
    sources.env.Set(name, *value);
    if (sources.exportEnv) sources.exportEnv(name, *value);
  }
}

Result<Config> LoadConfig(const Overrides& o) {
  ConfigSources sources = ConfigSources::FromProcess(DefaultLogger());
  return LoadConfig(o, sources);
}

Result<Config> LoadConfig(const Overrides& o, ConfigSources& sources) {
  // A reference, not a copy: applyOpenclawOverride changes sources.env below, and the later reads
  // through env must see those values.
  const Env& env = sources.env;
  Config cfg;

  auto serverURL = NormalizeServerBaseURL(
      !o.ServerURL.empty() ? o.ServerURL : envOrDefault(env, "TAVIX_SERVER_URL", kDefaultServerURL));
  if (!serverURL) return Fail(serverURL.error());
  cfg.ServerBaseURL = *serverURL;

  // The instance's own file: the one the daemon authenticates from and its commands read.
  auto cliConfig = cli::LoadCLIConfigForInstance(env, o.Profile, TrimSpace(o.ConfigPath));
  // A config that cannot be loaded is only logged; its overrides are skipped and start-up
  // continues on the other sources.
  if (!cliConfig) {
    sources.logger.Warn("could not load CLI config for backend overrides; proceeding without",
                        {{"profile", o.Profile}, {"err", cliConfig.error()}});
  } else {
    if (cliConfig->Backends) applyOpenclawOverride(cliConfig->Backends->OpenClaw, sources);
    for (const auto& [id, path] : cliConfig->ProfileCommandOverrides) {
      // Blank paths are dropped, but a kept path is stored as written, surrounding spaces
      // included.
      if (!id.empty() && !TrimSpace(path).empty()) cfg.ProfileCommandOverrides[id] = path;
    }
  }

  // Must stay after the config file's overrides are applied, or the probe would run without the
  // paths they put into the environment.
  cfg.Agents = sources.probeAgentCLIs ? sources.probeAgentCLIs(env) : DefaultAgentDiscovery().probeAgentCLIs(env);
  // Other agents that are not found are simply absent from the map, but a path set explicitly for
  // this one must work, so its absence ends the load even when other agents exist.
  if (std::string ziverer = TrimSpace(env.Get("TAVIX_ZIVERER_PATH"));
      !ziverer.empty() && !cfg.Agents.count("ziverer")) {
    return Fail(Errorf("TAVIX_ZIVERER_PATH points to an unavailable executable: {}", ziverer));
  }
  if (cfg.Agents.empty()) return Fail(NewError(noAgentCLIMessage()));

  for (auto [name, out] : {std::pair{"TAVIX_CLAUDE_ARGS", &cfg.ClaudeArgs},
                           std::pair{"TAVIX_CODEBUDDY_ARGS", &cfg.CodeBuddyArgs},
                           std::pair{"TAVIX_CODEX_ARGS", &cfg.CodexArgs}}) {
    auto args = shellArgsFromEnv(env, name);
    if (!args) return Fail(args.error());
    *out = std::move(*args);
  }

  // Feeds both the legacy daemon ids and the default device name, so it is settled once and is
  // never empty.
  std::string host = TrimSpace(sources.hostname ? sources.hostname() : machineHostname());
  if (host.empty()) host = "local-machine";

  // AgentTimeout is passed without given(), so an explicit zero there is kept instead of being
  // read as unset. The three watchdogs have no override and come from the environment or their
  // defaults.
  if (Error err = readDurations(
          env, {
                   {"TAVIX_DAEMON_POLL_INTERVAL", 30s, &cfg.PollInterval, given(o.PollInterval)},
                   {"TAVIX_DAEMON_HEARTBEAT_INTERVAL", 15s, &cfg.HeartbeatInterval, given(o.HeartbeatInterval)},
                   {"TAVIX_AGENT_TIMEOUT", 0s, &cfg.AgentTimeout, o.AgentTimeout},
                   {"TAVIX_CODEX_SEMANTIC_INACTIVITY_TIMEOUT", 10min, &cfg.CodexSemanticInactivityTimeout,
                    given(o.CodexSemanticInactivityTimeout)},
                   {"TAVIX_CODEX_HANDSHAKE_TIMEOUT", 30s, &cfg.CodexHandshakeTimeout,
                    given(o.CodexHandshakeTimeout)},
                   {"TAVIX_AGENT_IDLE_WATCHDOG", 30min, &cfg.AgentIdleWatchdog},
                   {"TAVIX_OPENCODE_IDLE_WATCHDOG", 10min, &cfg.OpenCodeIdleWatchdog},
                   {"TAVIX_AGENT_TOOL_WATCHDOG", 2h, &cfg.AgentToolWatchdog},
               })) {
    return Fail(err);
  }
  // A handshake limit that is not positive would fail every Codex start.
  if (cfg.CodexHandshakeTimeout <= Duration::zero()) cfg.CodexHandshakeTimeout = 30s;
  auto maxTasks = intFromEnv(env, "TAVIX_DAEMON_MAX_CONCURRENT_TASKS", 20);
  if (!maxTasks) return Fail(maxTasks.error());
  // As with durations, the variable has already been parsed, so a malformed one fails even when
  // the override is used.
  cfg.MaxConcurrentTasks = o.MaxConcurrentTasks > 0 ? o.MaxConcurrentTasks : *maxTasks;
  if (Error err = requirePositive(env, "TAVIX_DAEMON_POLL_INTERVAL", cfg.PollInterval > Duration::zero())) {
    return Fail(err);
  }
  if (Error err = requirePositive(env, "TAVIX_DAEMON_MAX_CONCURRENT_TASKS", cfg.MaxConcurrentTasks > 0)) {
    return Fail(err);
  }

  // EnsureDaemonID is reached only when neither the override nor the variable names an id, so its
  // failure cannot stop a daemon that was given one.
  if (!o.DaemonID.empty()) {
    cfg.DaemonID = o.DaemonID;
  } else if (std::string id = TrimSpace(env.Get("TAVIX_DAEMON_ID")); !id.empty()) {
    cfg.DaemonID = id;
  } else {
    auto ensured = EnsureDaemonID(env, o.Profile, TrimSpace(o.ConfigPath));
    if (!ensured) return Fail(Wrap(ensured.error(), "ensure daemon id"));
    cfg.DaemonID = *ensured;
  }
  for (std::string& legacy : LegacyDaemonIDs(host, o.Profile)) {
    // An id still in use is left out, so the daemon never lists its current id among its former
    // ones.
    if (legacy != cfg.DaemonID) cfg.LegacyDaemonIDs.push_back(std::move(legacy));
  }

  cfg.DeviceName = !o.DeviceName.empty() ? o.DeviceName : envOrDefault(env, "TAVIX_DAEMON_DEVICE_NAME", host);
  cfg.RuntimeName =
      !o.RuntimeName.empty() ? o.RuntimeName : envOrDefault(env, "TAVIX_AGENT_RUNTIME_NAME", "Local Agent");
  cfg.Profile = o.Profile;
  cfg.ConfigPath = TrimSpace(o.ConfigPath);

  auto root = ResolveWorkspacesRoot(env, o.Profile, cfg.ConfigPath, o.WorkspacesRoot);
  if (!root) return Fail(root.error());
  cfg.WorkspacesRoot = *root;

  cfg.HealthPort = o.HealthPort > 0 ? o.HealthPort : kDefaultHealthPort;
  const std::string keepEnv = env.Get("TAVIX_KEEP_ENV_AFTER_TASK");
  // Off unless the text is exactly "true" or "1"; GCEnabled below is the reverse, on unless
  // exactly "false" or "0". Case and spaces count in both.
  cfg.KeepEnvAfterTask = keepEnv == "true" || keepEnv == "1";
  cfg.LocalNotificationEnabled = boolFromEnv(env, "TAVIX_LOCAL_NOTIFICATION_ENABLED", true);
  cfg.LocalNotificationOnSuccess = boolFromEnv(env, "TAVIX_LOCAL_NOTIFICATION_ON_SUCCESS", true);
  cfg.LocalNotificationOnFailure = boolFromEnv(env, "TAVIX_LOCAL_NOTIFICATION_ON_FAILURE", true);
  const std::string gcEnabled = env.Get("TAVIX_GC_ENABLED");
  cfg.GCEnabled = !(gcEnabled == "false" || gcEnabled == "0");
  if (Error err = readDurations(env, {
                                         {"TAVIX_GC_INTERVAL", 2h, &cfg.GCInterval},
                                         {"TAVIX_GC_TTL", 24h, &cfg.GCTTL},
                                         {"TAVIX_GC_ORPHAN_TTL", 72h, &cfg.GCOrphanTTL},
                                         {"TAVIX_GC_ARTIFACT_TTL", 12h, &cfg.GCArtifactTTL},
                                         {"TAVIX_GC_CODEX_SESSION_TTL", 336h, &cfg.GCCodexSessionTTL},
                                     })) {
    return Fail(err);
  }
  // Only the interval is checked for being positive here; the TTLs pass as readDurations stored
  // them.
  if (Error err = requirePositive(env, "TAVIX_GC_INTERVAL", cfg.GCInterval > Duration::zero())) return Fail(err);
  cfg.GCArtifactPatterns = patternsFromEnv(env, "TAVIX_GC_ARTIFACT_PATTERNS", DefaultGCArtifactPatterns());
  if (Error err = readDurations(env, {{"TAVIX_GC_TRACE_TTL", 168h, &cfg.GCTraceTTL}})) return Fail(err);

  // Needs ServerBaseURL and ConfigPath filled in above, since they decide whether an update source
  // exists.
  AutoUpdateDecision update = decideAutoUpdate(env, cfg.ServerBaseURL, o, cfg.ConfigPath);
  cfg.AutoUpdateEnabled = update.enabled;
  cfg.AutoUpdateDisableReason = update.reason;
  if (Error err = readDurations(env, {{"TAVIX_DAEMON_AUTO_UPDATE_INTERVAL", 6h, &cfg.AutoUpdateCheckInterval,
                                       given(o.AutoUpdateCheckInterval)}})) {
    return Fail(err);
  }

  cfg.CuratorChatAPIKey = TrimSpace(env.Get("TAVIX_CURATOR_CHAT_API_KEY"));
  if (Error err = readDurations(env, {{"TAVIX_CURATOR_DRAFT_TIMEOUT", 120s, &cfg.CuratorDraftTimeout}})) {
    return Fail(err);
  }
  if (Error err = requirePositive(env, "TAVIX_CURATOR_DRAFT_TIMEOUT", cfg.CuratorDraftTimeout > Duration::zero())) {
    return Fail(err);
  }

  cfg.RateLimitConfig = {5s, 6, 2.0};
  // Two fields whose names differ only in case carry the same arguments; the copy has to follow
  // the parsing of TAVIX_CODEBUDDY_ARGS.
  cfg.CodebuddyArgs = cfg.CodeBuddyArgs;
  return cfg;
}

}  // namespace tavix::daemon
