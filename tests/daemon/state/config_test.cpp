/*
 * Checks how the daemon's settings are put together from overrides, environment variables, the CLI
 * configuration file, the host name and the agent probe. Most tests build a Loader, change its
 * environment, agents or home directory, and then read the Config that LoadConfig returns or the
 * text of its error. Each Loader owns a separate temporary home, so files written for one case,
 * such as .tavix/daemon.id, do not reach another. Anything a test wants to influence has to be set
 * before load is called. The helpers for official hosts and for the workspaces root are also
 * called directly, without a Loader.
 */
#include "daemon/state/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/fs.h"
#include "base/uuid.h"
#include "daemon/state/abs_path.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::TempHome;
using testsupport::WriteTestFile;

// The probe reports this map unless a test replaces it. Defaults expects the same map back in
// c.Agents, so loading has to pass the probe's result through unchanged.
const AgentMap kClaudeOnly{{"claude", {"/opt/bin/claude", "claude", ""}}};

// LoadConfig in a temporary home with a fixed host name and a fake probe that finds
// `agents` and notes the environment it was given.
struct Loader {
  TempHome home;
  CapturedLog log;
  AgentMap agents = kClaudeOnly;
  std::string hostname = "mac.local";
  // The environment as the probe received it, which can differ from env because loading may add
  // values from the CLI configuration first.
  Env probedEnv;
  // Name and value pairs in the order LoadConfig exported them. Recording them here keeps the
  // environment of the test process untouched.
  std::vector<std::pair<std::string, std::string>> exported;
  // A copy of home.env that tests may change freely. home has to stay declared above it, because
  // members are initialised in the order of their declaration.
  Env env = home.env;

  // The lambdas capture this and read agents and hostname when they are called, so a test can
  // change those fields up to the moment of loading. Calling load twice on one Loader uses the
  // same home, so the second call sees whatever files the first one left.
  Result<Config> load(const Overrides& o = {}) {
    ConfigSources s;
    s.env = env;
    // The pair stores its own strings, so the record stays valid after the views passed in have
    // gone.
    s.exportEnv = [this](std::string_view n, std::string_view v) { exported.emplace_back(n, v); };
    s.probeAgentCLIs = [this](const Env& e) {
      probedEnv = e;
      return agents;
    };
    s.hostname = [this] { return hostname; };
    s.logger = log.logger;
    return LoadConfig(o, s);
  }
  // A failed load is recorded as a test failure but does not stop the test: the caller gets a
  // default Config, and its later checks run against that instead of reading a value that is not
  // there.
  Config mustLoad(const Overrides& o = {}) {
    auto cfg = load(o);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg.value_or(Config{});
  }
};

TEST(DaemonConfigTest, Defaults) {
  Loader l;
  Config c = l.mustLoad();
  EXPECT_EQ(c.ServerBaseURL, "http://localhost:8080");
  // The id is generated, so only its form can be checked here. The next check ties it to the file,
  // which must hold the same id followed by a newline.
  EXPECT_TRUE(ParseUUID(c.DaemonID));
  EXPECT_EQ(*ReadFile(l.home.Join(".tavix/daemon.id")), c.DaemonID + "\n");
  // Both names come from the host name: "mac.local" gives the short form "mac" and the form ending
  // in ".local".
  EXPECT_EQ(c.LegacyDaemonIDs, (std::vector<std::string>{"mac", "mac.local"}));
  EXPECT_EQ(c.DeviceName, "mac.local");
  EXPECT_EQ(c.RuntimeName, "Local Agent");
  EXPECT_EQ(c.CLIVersion, "");
  EXPECT_EQ(c.LaunchedBy, "");
  EXPECT_EQ(c.Agents, kClaudeOnly);
  EXPECT_EQ(c.WorkspacesRoot, l.home.Join("tavix_workspaces"));
  EXPECT_FALSE(PathExists(c.WorkspacesRoot)) << "not created here";
  EXPECT_FALSE(c.KeepEnvAfterTask);
  EXPECT_TRUE(c.LocalNotificationEnabled && c.LocalNotificationOnSuccess && c.LocalNotificationOnFailure);
  EXPECT_EQ(c.HealthPort, 19514);
  EXPECT_EQ(c.MaxConcurrentTasks, 20);
  EXPECT_TRUE(c.GCEnabled);
  EXPECT_EQ(c.GCInterval, 2h);
  EXPECT_EQ(c.GCTTL, 24h);
  EXPECT_EQ(c.GCOrphanTTL, 72h);
  EXPECT_EQ(c.GCArtifactTTL, 12h);
  EXPECT_EQ(c.GCArtifactPatterns, (std::vector<std::string>{"node_modules", ".next", ".turbo"}));
  EXPECT_EQ(c.GCCodexSessionTTL, 336h);
  EXPECT_EQ(c.GCTraceTTL, 168h);
  EXPECT_FALSE(c.AutoUpdateEnabled);
  // The default server is not an official host, and this home has neither a manifest address nor
  // an installer marker, so automatic updates are off for want of a source.
  EXPECT_EQ(c.AutoUpdateDisableReason, "no_update_source");
  EXPECT_EQ(c.AutoUpdateCheckInterval, 6h);
  EXPECT_EQ(c.CuratorChatAPIKey, "");
  EXPECT_EQ(c.CuratorDraftTimeout, 120s);
  EXPECT_EQ(c.PollInterval, 30s);
  EXPECT_EQ(c.HeartbeatInterval, 15s);
  EXPECT_EQ(c.AgentTimeout, 0s);
  EXPECT_EQ(c.CodexSemanticInactivityTimeout, 10min);
  EXPECT_EQ(c.CodexHandshakeTimeout, 30s);
  EXPECT_EQ(c.OpenCodeIdleWatchdog, 10min);
  EXPECT_EQ(c.AgentIdleWatchdog, 30min);
  EXPECT_EQ(c.AgentToolWatchdog, 2h);
  EXPECT_TRUE(c.ClaudeArgs.empty() && c.CodeBuddyArgs.empty() && c.CodexArgs.empty() && c.CodebuddyArgs.empty());
  EXPECT_EQ(c.RateLimitConfig, (RateLimitConfig{5s, 6, 2.0}));
  EXPECT_TRUE(c.ProfileCommandOverrides.empty());
  // A home without a CLI configuration file is normal and must not cause a warning. Only a file
  // that is there but cannot be read does, as a later test shows.
  EXPECT_TRUE(l.log.Lines().empty());
}

// Sets one variable at a time and checks the field it feeds. Durations take fractions and a day
// unit, so "1.5d" becomes 36h. Values outside the usual range are not all treated alike: a
// handshake time-out of "0s" or "-5s" falls back to 30s, while the OpenCode watchdog keeps "0s"
// and the artifact TTL keeps "-1h". A change to shared duration parsing must keep these
// differences.
TEST(DaemonConfigTest, EveryVariable) {
  struct Case {
    const char* variable;
    const char* value;
    // Runs on the loaded Config. It uses EXPECT checks, so one bad row does not keep the later
    // rows from running.
    std::function<void(const Config&)> check;
  };
  // The switches follow different rules. TAVIX_KEEP_ENV_AFTER_TASK accepts exactly "true" or "1",
  // so "TRUE" and " true" leave it off. The notification switches ignore case and outer spaces, so
  // "  Off " turns one off, while the unknown word "nope" leaves it on. TAVIX_GC_ENABLED is turned
  // off by "false" or "0" but not by "FALSE". In the pattern list, entries are trimmed, and blank
  // ones and those with a slash are dropped: " dist , ,a/b, .cache " leaves "dist" and ".cache".
  const Case cases[] = {
      {"TAVIX_SERVER_URL", " wss://tavix.example:8443/ws ",
       [](const Config& c) { EXPECT_EQ(c.ServerBaseURL, "https://tavix.example:8443"); }},
      {"TAVIX_SERVER_URL", "", [](const Config& c) { EXPECT_EQ(c.ServerBaseURL, "http://localhost:8080"); }},
      {"TAVIX_DAEMON_POLL_INTERVAL", "2d", [](const Config& c) { EXPECT_EQ(c.PollInterval, 48h); }},
      {"TAVIX_DAEMON_POLL_INTERVAL", "1.5d", [](const Config& c) { EXPECT_EQ(c.PollInterval, 36h); }},
      {"TAVIX_DAEMON_HEARTBEAT_INTERVAL", "5s", [](const Config& c) { EXPECT_EQ(c.HeartbeatInterval, 5s); }},
      {"TAVIX_AGENT_TIMEOUT", "0s", [](const Config& c) { EXPECT_EQ(c.AgentTimeout, 0s); }},
      {"TAVIX_AGENT_TIMEOUT", "1d", [](const Config& c) { EXPECT_EQ(c.AgentTimeout, 24h); }},
      {"TAVIX_CODEX_SEMANTIC_INACTIVITY_TIMEOUT", "90s",
       [](const Config& c) { EXPECT_EQ(c.CodexSemanticInactivityTimeout, 90s); }},
      {"TAVIX_CODEX_HANDSHAKE_TIMEOUT", "45s", [](const Config& c) { EXPECT_EQ(c.CodexHandshakeTimeout, 45s); }},
      {"TAVIX_CODEX_HANDSHAKE_TIMEOUT", "0s", [](const Config& c) { EXPECT_EQ(c.CodexHandshakeTimeout, 30s); }},
      {"TAVIX_CODEX_HANDSHAKE_TIMEOUT", "-5s", [](const Config& c) { EXPECT_EQ(c.CodexHandshakeTimeout, 30s); }},
      {"TAVIX_AGENT_IDLE_WATCHDOG", "1h", [](const Config& c) { EXPECT_EQ(c.AgentIdleWatchdog, 1h); }},
      {"TAVIX_OPENCODE_IDLE_WATCHDOG", "0s", [](const Config& c) { EXPECT_EQ(c.OpenCodeIdleWatchdog, 0s); }},
      {"TAVIX_AGENT_TOOL_WATCHDOG", "3h", [](const Config& c) { EXPECT_EQ(c.AgentToolWatchdog, 3h); }},
      {"TAVIX_DAEMON_MAX_CONCURRENT_TASKS", " 3 ", [](const Config& c) { EXPECT_EQ(c.MaxConcurrentTasks, 3); }},
      {"TAVIX_DAEMON_ID", "  my-daemon  ",
       [](const Config& c) {
         EXPECT_EQ(c.DaemonID, "my-daemon");
         // An id chosen by the user does not remove the names derived from the host. The next row
         // shows the exception: an id equal to one of those names is left out, so "mac.local"
         // leaves only "mac".
         EXPECT_EQ(c.LegacyDaemonIDs, (std::vector<std::string>{"mac", "mac.local"}));
       }},
      {"TAVIX_DAEMON_ID", "mac.local",
       [](const Config& c) { EXPECT_EQ(c.LegacyDaemonIDs, std::vector<std::string>{"mac"}); }},
      {"TAVIX_DAEMON_DEVICE_NAME", " studio ", [](const Config& c) { EXPECT_EQ(c.DeviceName, "studio"); }},
      {"TAVIX_AGENT_RUNTIME_NAME", "Build box", [](const Config& c) { EXPECT_EQ(c.RuntimeName, "Build box"); }},
      {"TAVIX_WORKSPACES_ROOT", " /srv/ws/ ", [](const Config& c) { EXPECT_EQ(c.WorkspacesRoot, "/srv/ws"); }},
      {"TAVIX_KEEP_ENV_AFTER_TASK", "true", [](const Config& c) { EXPECT_TRUE(c.KeepEnvAfterTask); }},
      {"TAVIX_KEEP_ENV_AFTER_TASK", "1", [](const Config& c) { EXPECT_TRUE(c.KeepEnvAfterTask); }},
      {"TAVIX_KEEP_ENV_AFTER_TASK", "TRUE", [](const Config& c) { EXPECT_FALSE(c.KeepEnvAfterTask); }},
      {"TAVIX_KEEP_ENV_AFTER_TASK", " true", [](const Config& c) { EXPECT_FALSE(c.KeepEnvAfterTask); }},
      {"TAVIX_LOCAL_NOTIFICATION_ENABLED", "no", [](const Config& c) { EXPECT_FALSE(c.LocalNotificationEnabled); }},
      {"TAVIX_LOCAL_NOTIFICATION_ON_SUCCESS", "  Off ",
       [](const Config& c) { EXPECT_FALSE(c.LocalNotificationOnSuccess); }},
      {"TAVIX_LOCAL_NOTIFICATION_ON_SUCCESS", "nope",
       [](const Config& c) { EXPECT_TRUE(c.LocalNotificationOnSuccess); }},
      {"TAVIX_LOCAL_NOTIFICATION_ON_FAILURE", "0", [](const Config& c) { EXPECT_FALSE(c.LocalNotificationOnFailure); }},
      {"TAVIX_GC_ENABLED", "false", [](const Config& c) { EXPECT_FALSE(c.GCEnabled); }},
      {"TAVIX_GC_ENABLED", "0", [](const Config& c) { EXPECT_FALSE(c.GCEnabled); }},
      {"TAVIX_GC_ENABLED", "FALSE", [](const Config& c) { EXPECT_TRUE(c.GCEnabled); }},
      {"TAVIX_GC_INTERVAL", "30m", [](const Config& c) { EXPECT_EQ(c.GCInterval, 30min); }},
      {"TAVIX_GC_TTL", "2d", [](const Config& c) { EXPECT_EQ(c.GCTTL, 48h); }},
      {"TAVIX_GC_ORPHAN_TTL", "1h", [](const Config& c) { EXPECT_EQ(c.GCOrphanTTL, 1h); }},
      {"TAVIX_GC_ARTIFACT_TTL", "-1h", [](const Config& c) { EXPECT_EQ(c.GCArtifactTTL, -1h); }},
      {"TAVIX_GC_CODEX_SESSION_TTL", "7d", [](const Config& c) { EXPECT_EQ(c.GCCodexSessionTTL, 168h); }},
      {"TAVIX_GC_TRACE_TTL", "1d", [](const Config& c) { EXPECT_EQ(c.GCTraceTTL, 24h); }},
      {"TAVIX_GC_ARTIFACT_PATTERNS", " dist , ,a/b, .cache ",
       [](const Config& c) { EXPECT_EQ(c.GCArtifactPatterns, (std::vector<std::string>{"dist", ".cache"})); }},
      {"TAVIX_GC_ARTIFACT_PATTERNS", "",
       [](const Config& c) { EXPECT_EQ(c.GCArtifactPatterns, DefaultGCArtifactPatterns()); }},
      {"TAVIX_DAEMON_AUTO_UPDATE_INTERVAL", "12h", [](const Config& c) { EXPECT_EQ(c.AutoUpdateCheckInterval, 12h); }},
      {"TAVIX_CURATOR_CHAT_API_KEY", "  sk-1 ", [](const Config& c) { EXPECT_EQ(c.CuratorChatAPIKey, "sk-1"); }},
      {"TAVIX_CURATOR_DRAFT_TIMEOUT", "3s", [](const Config& c) { EXPECT_EQ(c.CuratorDraftTimeout, 3s); }},
      {"TAVIX_CLAUDE_ARGS", "--verbose --append-system-prompt 'be brief'",
       [](const Config& c) {
         // Quotes group words and are then removed, so 'be brief' arrives as one argument with a
         // space in it and the whole value yields three.
         EXPECT_EQ(c.ClaudeArgs, (std::vector<std::string>{"--verbose", "--append-system-prompt", "be brief"}));
       }},
      {"TAVIX_CODEBUDDY_ARGS", "-x \"a b\"",
       [](const Config& c) {
         EXPECT_EQ(c.CodeBuddyArgs, (std::vector<std::string>{"-x", "a b"}));
         // One variable fills two fields whose names differ only in the case of one letter. They
         // must stay equal, since code may read either.
         EXPECT_EQ(c.CodebuddyArgs, c.CodeBuddyArgs);
       }},
      {"TAVIX_CODEX_ARGS", "--full-auto", [](const Config& c) { EXPECT_EQ(c.CodexArgs, std::vector<std::string>{"--full-auto"}); }},
  };
  for (const Case& c : cases) {
    // The checks sit in lambdas far from this loop, so the trace is what tells which variable and
    // value failed.
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // A new Loader for each row keeps the previous row's variable and id file out of this one.
    Loader l;
    l.env.Set(c.variable, c.value);
    c.check(l.mustLoad());
  }
}

// A value that cannot be used fails the whole load instead of quietly giving way to the default.
// The full message is compared, so the wording is part of what these rows fix.
TEST(DaemonConfigTest, AMalformedSettingStopsTheStartNamingTheVariable) {
  struct Case {
    const char* variable;
    const char* value;
    std::string message;
  };
  // Values are trimmed before they are quoted in the message: " 3 weeks " is reported as "3
  // weeks", and " 0s " as "0s". Zero and negative numbers parse well but are refused for the poll
  // interval, the GC interval and the task limit, unlike the handshake time-out, which falls back
  // to its default. An executable path that is set but leads nowhere is an error too.
  const Case cases[] = {
      {"TAVIX_DAEMON_POLL_INTERVAL", "90",
       "TAVIX_DAEMON_POLL_INTERVAL: invalid duration \"90\": time: missing unit in duration \"90\""},
      {"TAVIX_GC_TRACE_TTL", " 3 weeks ",
       "TAVIX_GC_TRACE_TTL: invalid duration \"3 weeks\": time: unknown unit \" weeks\" in duration \"3 weeks\""},
      {"TAVIX_DAEMON_MAX_CONCURRENT_TASKS", "many",
       "TAVIX_DAEMON_MAX_CONCURRENT_TASKS: invalid integer \"many\": strconv.Atoi: parsing \"many\": invalid syntax"},
      {"TAVIX_SERVER_URL", "ftp://files.example", "TAVIX_SERVER_URL must use ws, wss, http, or https"},
      {"TAVIX_CLAUDE_ARGS", "--x 'unterminated", "invalid TAVIX_CLAUDE_ARGS: unterminated single quote"},
      {"TAVIX_DAEMON_POLL_INTERVAL", " 0s ", "TAVIX_DAEMON_POLL_INTERVAL: must be positive, got \"0s\""},
      {"TAVIX_GC_INTERVAL", "-1h", "TAVIX_GC_INTERVAL: must be positive, got \"-1h\""},
      {"TAVIX_DAEMON_MAX_CONCURRENT_TASKS", "0", "TAVIX_DAEMON_MAX_CONCURRENT_TASKS: must be positive, got \"0\""},
      {"TAVIX_ZIVERER_PATH", " /nowhere/ziverer ",
       "TAVIX_ZIVERER_PATH points to an unavailable executable: /nowhere/ziverer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    Loader l;
    l.env.Set(c.variable, c.value);
    auto cfg = l.load();
    // This has to be an ASSERT, because the next line reads the error, which exists only after a
    // failed load. It also means that the first row to load without an error ends the test.
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.message);
  }

  // Claude need not be installed for its arguments to be checked.
  Loader l;
  l.agents = {{"codex", {"/opt/codex", "codex", ""}}};
  l.env.Set("TAVIX_CLAUDE_ARGS", "\"open");
  EXPECT_EQ(l.load().error().Message(), "invalid TAVIX_CLAUDE_ARGS: unterminated double quote");
}

TEST(DaemonConfigTest, NoAgentProgramNoDaemon) {
  Loader l;
  // An empty probe result is the only thing wrong in this home, so the error can come from nothing
  // else.
  l.agents = {};
  auto cfg = l.load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "no agent CLI found on PATH — install at least one of: claude, codex, copilot, cbc/codebuddy, opencode, "
            "deveco, openclaw, tavixclaw, tavixai, hermes, pi, cursor-agent, kimi, kiro-cli, DeepSeek-TUI "
            "(deepseek-tui), agy, qodercli, qoderclicn, mmx, traecli, grok, zcode-acp-server\n"
            "\n"
            "Quick start (pick one):\n"
            "  Claude Code : https://docs.anthropic.com/en/docs/claude-code\n"
            "  Codex       : https://github.com/openai/codex\n"
            "  Cursor      : https://cursor.com\n"
            "\n"
            "After installing, ensure the binary is on PATH, then run: tavix daemon start");
  // This holds only if the agent check runs before the step that writes the id file, so the order
  // of those two steps in loading matters.
  EXPECT_FALSE(PathExists(l.home.Join(".tavix/daemon.id"))) << "no identity for a daemon that does not start";
}

// Loads twice from one environment, first with overrides and then without. Where a setting has
// both a variable and an override, the two values differ, so each result shows which source won.
TEST(DaemonConfigTest, AGivenOverrideWinsOverTheEnvironment) {
  Loader l;
  // Only the first element spells out its type. That fixes the element type of the list, and the
  // plain braces after it convert to it.
  for (auto [name, value] : {std::pair{"TAVIX_DAEMON_POLL_INTERVAL", "1m"}, {"TAVIX_DAEMON_HEARTBEAT_INTERVAL", "1m"},
                             {"TAVIX_AGENT_TIMEOUT", "5m"}, {"TAVIX_CODEX_SEMANTIC_INACTIVITY_TIMEOUT", "1m"},
                             {"TAVIX_CODEX_HANDSHAKE_TIMEOUT", "1m"}, {"TAVIX_DAEMON_MAX_CONCURRENT_TASKS", "9"},
                             {"TAVIX_DAEMON_ID", "env-id"}, {"TAVIX_DAEMON_DEVICE_NAME", "env-device"},
                             {"TAVIX_AGENT_RUNTIME_NAME", "env-runtime"}, {"TAVIX_SERVER_URL", "https://env.example"},
                             {"TAVIX_DAEMON_AUTO_UPDATE_INTERVAL", "1h"}, {"TAVIX_WORKSPACES_ROOT", "/env/ws"}}) {
    l.env.Set(name, value);
  }
  Overrides o;
  o.ServerURL = "ws://flag.example/ws";
  o.WorkspacesRoot = "/flag/ws";
  o.PollInterval = 10s;
  o.HeartbeatInterval = 20s;
  // The environment holds 5m for this setting. Zero is the telling value here: a rule that took
  // zero to mean "not given" would let the 5m through.
  o.AgentTimeout = 0s;
  o.CodexSemanticInactivityTimeout = 2min;
  o.CodexHandshakeTimeout = 40s;
  o.MaxConcurrentTasks = 2;
  o.DaemonID = "flag-id";
  o.DeviceName = "flag-device";
  o.RuntimeName = "flag-runtime";
  // The only override in this group with no matching variable above. It is checked against the
  // default port of 19514.
  o.HealthPort = 19600;
  o.AutoUpdateCheckInterval = 3h;
  // A path made up of spaces counts as no path, and the loaded value is expected to be empty.
  o.ConfigPath = "  ";
  Config c = l.mustLoad(o);
  EXPECT_EQ(c.ServerBaseURL, "http://flag.example");
  EXPECT_EQ(c.WorkspacesRoot, "/flag/ws");
  EXPECT_EQ(c.PollInterval, 10s);
  EXPECT_EQ(c.HeartbeatInterval, 20s);
  EXPECT_EQ(c.AgentTimeout, 0s) << "a present zero is a choice";
  EXPECT_EQ(c.CodexSemanticInactivityTimeout, 2min);
  EXPECT_EQ(c.CodexHandshakeTimeout, 40s);
  EXPECT_EQ(c.MaxConcurrentTasks, 2);
  EXPECT_EQ(c.DaemonID, "flag-id");
  EXPECT_EQ(c.DeviceName, "flag-device");
  EXPECT_EQ(c.RuntimeName, "flag-runtime");
  EXPECT_EQ(c.HealthPort, 19600);
  EXPECT_EQ(c.AutoUpdateCheckInterval, 3h);
  EXPECT_EQ(c.ConfigPath, "");
  EXPECT_FALSE(PathExists(l.home.Join(".tavix/daemon.id"))) << "an explicit id needs no file";

  // Overrides of zero, and an absent agent time-out, leave the variables in charge.
  c = l.mustLoad(Overrides{});
  EXPECT_EQ(c.PollInterval, 1min);
  EXPECT_EQ(c.AgentTimeout, 5min);
  EXPECT_EQ(c.MaxConcurrentTasks, 9);
  EXPECT_EQ(c.DaemonID, "env-id");
  EXPECT_EQ(c.WorkspacesRoot, "/env/ws");
}

// The decision has a fixed order. The override that disables updates comes first, then the
// TAVIX_DAEMON_AUTO_UPDATE switch, and only then the question of whether there is a source: an
// official host, a manifest address or an installer marker.
TEST(DaemonConfigTest, AutoUpdateNeedsASourceAndYieldsToTheSwitches) {
  struct Case {
    const char* name;
    const char* server;
    std::vector<std::pair<const char*, const char*>> env;
    const char* configFile;  // the profile's config.json, or nullptr
    // Whether the installer's record, which names a manifest, is placed in the home directory
    // before loading.
    bool marker;
    bool flagOff;
    bool enabled;
    // Empty exactly when updates are enabled; otherwise it names the rule that turned them off.
    const char* reason;
  };
  // Follow three rows through the order. " YES " is trimmed and read without regard to case, and
  // it turns updates on for a server with no source at all. "0" turns them off for an official
  // host, with the reason "env_off". "maybe" is neither, so the official host decides and updates
  // stay on. A manifest variable holding only spaces counts as missing.
  const Case cases[] = {
      {"official cloud", "https://API.tavix.app:443", {}, nullptr, false, false, true, ""},
      {"official test cloud", "wss://api.staging.tavix.app/ws", {}, nullptr, false, false, true, ""},
      {"self-hosted without a source", "https://tavix.corp.example", {}, nullptr, false, false, false,
       "no_update_source"},
      {"manifest variable", "https://tavix.corp.example", {{"TAVIX_UPDATE_MANIFEST_URL", "https://m/x.json"}}, nullptr,
       false, false, true, ""},
      {"blank manifest variable", "https://tavix.corp.example", {{"TAVIX_UPDATE_MANIFEST_URL", "  "}}, nullptr, false,
       false, false, "no_update_source"},
      {"manifest in the CLI configuration", "https://tavix.corp.example", {},
       R"({"update_manifest_url":"https://m/x.json"})", false, false, true, ""},
      {"installer marker", "https://tavix.corp.example", {}, nullptr, true, false, true, ""},
      {"switched on without a source", "https://tavix.corp.example", {{"TAVIX_DAEMON_AUTO_UPDATE", " YES "}}, nullptr,
       false, false, true, ""},
      {"switched off", "https://api.tavix.app", {{"TAVIX_DAEMON_AUTO_UPDATE", "0"}}, nullptr, false, false, false,
       "env_off"},
      {"an unknown word changes nothing", "https://api.tavix.app", {{"TAVIX_DAEMON_AUTO_UPDATE", "maybe"}}, nullptr,
       false, false, true, ""},
      {"the flag wins", "https://api.tavix.app", {{"TAVIX_DAEMON_AUTO_UPDATE", "true"}}, nullptr, false, true, false,
       "flag_off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    for (auto [name, value] : c.env) l.env.Set(name, value);
    if (c.configFile) WriteTestFile(l.home.Join(".tavix/config.json"), c.configFile);
    if (c.marker) {
      WriteTestFile(l.home.Join(".tavix/bin/.install-source.json"),
                    R"({"install_channel":"managed-manifest","manifest_url":"https://m/x.json"})");
    }
    Overrides o;
    o.ServerURL = c.server;
    o.DisableAutoUpdate = c.flagOff;
    Config cfg = l.mustLoad(o);
    EXPECT_EQ(cfg.AutoUpdateEnabled, c.enabled);
    EXPECT_EQ(cfg.AutoUpdateDisableReason, c.reason);
  }
}

// Scheme, port, path and letter case play no part in the comparison, but the host has to match as
// a whole.
TEST(DaemonConfigTest, OfficialHostsAreComparedByHostAlone) {
  EXPECT_TRUE(isOfficialCloudServer("https://Api.Tavix.App"));
  EXPECT_TRUE(isOfficialCloudServer("http://api.tavix.app:8080/x"));
  // The official name is only the beginning of this host, so a prefix comparison would wrongly
  // accept it. In the next line the name appears only in the path.
  EXPECT_FALSE(isOfficialCloudServer("https://api.tavix.app.evil.example"));
  EXPECT_FALSE(isOfficialCloudServer("https://evil.example/api.tavix.app"));
  EXPECT_FALSE(isOfficialCloudServer("https://user@evil.example"));
  // An IPv6 host contains colons itself, so cutting the address at the first colon to remove the
  // port would not work here.
  EXPECT_FALSE(isOfficialCloudServer("http://[::1]:8080"));
  // Input that does not parse as an address gives false rather than an error.
  EXPECT_FALSE(isOfficialCloudServer("%zz"));
  // Outer spaces are ignored here. Manifests have an official host of their own, so the API host
  // in the next line does not count.
  EXPECT_TRUE(isOfficialManifestURL(" https://RELEASES.tavix.app/cli/manifest.json "));
  EXPECT_FALSE(isOfficialManifestURL("https://api.tavix.app/cli/manifest.json"));
}

// The root comes from the first source that is set: the override, the variable, a "workspaces"
// directory beside an explicit configuration file, and last a directory in the home named after
// the profile. The legacy name matters only for that last one.
TEST(DaemonConfigTest, WorkspacesRootAndItsLegacyForm) {
  // The relative row expects "rel/ws" to be joined to the current directory, so that directory has
  // to be known before the table is built.
  char cwdBuf[4096];
  ASSERT_NE(::getcwd(cwdBuf, sizeof cwdBuf), nullptr);
  const std::string cwd = cwdBuf;
  struct Case {
    const char* name;
    std::string profile, configPath, override, envRoot;
    std::vector<std::string> files, dirs;  // below the home directory
    std::string want;                      // "~/" stands for the home directory
  };
  // The legacy directory is used only when it is a directory and nothing at all has the current
  // name. A plain file called tavix_workspaces is enough to rule it out, and a plain file with the
  // legacy name does not count. For a named profile the suffix is part of both names: with "work",
  // an existing pellumo_workspaces is ignored and the result is tavix_workspaces_work.
  const Case cases[] = {
      {"default", "", "", "", "", {}, {}, "~/tavix_workspaces"},
      {"only the legacy directory", "", "", "", "", {}, {"pellumo_workspaces"}, "~/pellumo_workspaces"},
      {"both", "", "", "", "", {}, {"pellumo_workspaces", "tavix_workspaces"}, "~/tavix_workspaces"},
      {"canonical as a file", "", "", "", "", {"tavix_workspaces"}, {"pellumo_workspaces"}, "~/tavix_workspaces"},
      {"legacy as a file", "", "", "", "", {"pellumo_workspaces"}, {}, "~/tavix_workspaces"},
      {"named profile", "work", "", "", "", {}, {"pellumo_workspaces_work"}, "~/pellumo_workspaces_work"},
      {"named profile without legacy", "work", "", "", "", {}, {"pellumo_workspaces"}, "~/tavix_workspaces_work"},
      {"explicit configuration", "work", "~/cfg/c.json", "", "", {}, {"pellumo_workspaces"}, "~/cfg/workspaces"},
      {"variable over configuration", "", "~/cfg/c.json", "", " /srv/ws ", {}, {}, "/srv/ws"},
      {"relative variable", "", "", "", "rel/ws", {}, {}, cwd + "/rel/ws"},
      {"override over variable", "", "", "/flag/ws/", "/srv/ws", {}, {}, "/flag/ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Only a leading "~/" is replaced, so "/srv/ws" and an empty configuration path pass through
    // as they are. The resolver is therefore handed full paths and never sees the short form.
    auto expand = [&](const std::string& s) { return s.rfind("~/", 0) == 0 ? home.Join(s.substr(2)) : s; };
    for (const auto& f : c.files) WriteTestFile(home.Join(f), "");
    // The file inside is there only so that its parent directory exists.
    for (const auto& d : c.dirs) WriteTestFile(home.Join(d + "/.keep"), "");
    Env env = home.env;
    if (!c.envRoot.empty()) env.Set("TAVIX_WORKSPACES_ROOT", c.envRoot);
    auto root = ResolveWorkspacesRoot(env, c.profile, expand(c.configPath), c.override);
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(*root, expand(c.want));
  }
  // With an empty environment and no other source there is no home to build the default from, so
  // the call has to fail rather than return a relative path.
  EXPECT_EQ(ResolveWorkspacesRoot(Env(), "", "", "").error().Message(),
            "resolve home directory: $HOME is not defined (set TAVIX_WORKSPACES_ROOT to override)");
}

TEST(DaemonConfigTest, TheProfilesCLIConfigurationFeedsTheDaemon) {
  Loader l;
  // The binary path should reach the probe as TAVIX_OPENCLAW_PATH. The override list mixes good
  // entries with a blank key and a blank value, to show which ones are kept.
  WriteTestFile(l.home.Join(".tavix/profiles/work/config.json"), R"({
    "backends": {"openclaw": {"binary_path": "/opt/openclaw/bin/openclaw", "state_dir": "/var/openclaw"}},
    "profile_command_overrides": {"": "/x", "p1": " /opt/p1 ", "p2": "  ", "p3": "/opt/p3"}
  })");
  // Present with an empty value counts as set.
  l.env.Set("OPENCLAW_STATE_DIR", "");
  Overrides o;
  o.Profile = "work";
  Config c = l.mustLoad(o);
  EXPECT_EQ(l.probedEnv.Get("TAVIX_OPENCLAW_PATH"), "/opt/openclaw/bin/openclaw") << "the probe sees the override";
  EXPECT_EQ(l.probedEnv.Get("OPENCLAW_STATE_DIR"), "");
  // Only the binary path is exported. The state directory from the file is not, because the
  // variable was already present, though empty.
  EXPECT_EQ(l.exported, (std::vector<std::pair<std::string, std::string>>{
                            {"TAVIX_OPENCLAW_PATH", "/opt/openclaw/bin/openclaw"}}));
  // Entries with an empty key or a value of only spaces are dropped. A value that is kept is not
  // trimmed, so " /opt/p1 " keeps its spaces.
  EXPECT_EQ(c.ProfileCommandOverrides,
            (std::map<std::string, std::string>{{"p1", " /opt/p1 "}, {"p3", "/opt/p3"}}));
  EXPECT_EQ(c.WorkspacesRoot, l.home.Join("tavix_workspaces_work"));
  // A named profile adds its suffixed forms after the plain host names; it does not replace them.
  EXPECT_EQ(c.LegacyDaemonIDs, (std::vector<std::string>{"mac", "mac.local", "mac-work", "mac.local-work"}));

  // With --config the daemon reads that file, the one it authenticates from, and not
  // the profile's.
  Loader instance;
  // Both files define "p1" with different values, so the value that comes back tells which file
  // was read.
  WriteTestFile(instance.home.Join(".tavix/profiles/work/config.json"),
                R"({"profile_command_overrides": {"p1": "/from/profile"}})");
  WriteTestFile(instance.home.Join("elsewhere/tavix.json"),
                R"({"profile_command_overrides": {"p1": "/from/instance"}})");
  Overrides io;
  io.Profile = "work";
  io.ConfigPath = instance.home.Join("elsewhere/tavix.json");
  EXPECT_EQ(instance.mustLoad(io).ProfileCommandOverrides,
            (std::map<std::string, std::string>{{"p1", "/from/instance"}}));

  // A configuration that cannot be read is only a warning.
  Loader broken;
  WriteTestFile(broken.home.Join(".tavix/config.json"), "{not json");
  Config b = broken.mustLoad();
  EXPECT_TRUE(b.ProfileCommandOverrides.empty());
  auto lines = broken.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the line is the JSON parser's own detail
  // and is left open.
  EXPECT_EQ(lines[0].rfind("WRN could not load CLI config for backend overrides; proceeding without profile=\"\" "
                           "err=\"parse CLI config " + broken.home.Join(".tavix/config.json") + ": ",
                           0),
            0u)
      << lines[0];
}

TEST(DaemonConfigTest, IdentityFailuresAndAnUnknownHostName) {
  Loader l;
  // An id file that is not valid fails the load; it does not lead to a new id, which would make
  // the daemon appear under another identity.
  WriteTestFile(l.home.Join(".tavix/daemon.id"), "garbage\n");
  auto cfg = l.load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message().rfind("ensure daemon id: daemon id file " + l.home.Join(".tavix/daemon.id") +
                                            " is corrupt: ",
                                        0),
            0u)
      << cfg.error().Message();

  Loader nameless;
  // A host name of only spaces counts as unknown. The fallback name then feeds the legacy ids as
  // well, and as it has no ".local" ending, the second form is made by adding one.
  nameless.hostname = "  ";
  Config c = nameless.mustLoad();
  EXPECT_EQ(c.DeviceName, "local-machine");
  EXPECT_EQ(c.LegacyDaemonIDs, (std::vector<std::string>{"local-machine", "local-machine.local"}));
}

}  // namespace
}  // namespace tavix::daemon
