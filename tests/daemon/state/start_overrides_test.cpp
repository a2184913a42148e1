/*
 * Checks how a daemon's start overrides are put together from command-line flags, environment
 * variables and the profile configuration, in falling order of precedence. The first tests take
 * the health port and each kind of value rule by itself: durations, the agent timeout, the update
 * switch, strings and counts. The last test runs buildStartOverrides over one filled configuration
 * in three rounds, first with the configuration alone, then with variables set, then with flags on
 * top. Its rounds share cfg and flags, so a value set for one round is still there in the next.
 */
#include "daemon/state/start_overrides.h"

#include <gtest/gtest.h>

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// With neither profile nor path the port is 19514. A named instance gets 19515 plus an offset
// summed from the bytes of its name, so it starts one above the unnamed one. A path of blanks
// alone counts as no path.
TEST(StartOverridesTest, HealthPortPerInstance) {
  EXPECT_EQ(healthPortForInstance("", ""), 19514);
  EXPECT_EQ(healthPortForInstance("", "  "), 19514);
  // The offset is 97 + 98 = 195, so the port is 19710.
  EXPECT_EQ(healthPortForInstance("ab", ""), 19515 + ('a' + 'b'));
  // The explicit path wins, with its blanks counted.
  EXPECT_EQ(healthPortForInstance("ab", " /c "), 19515 + (' ' + '/' + 'c' + ' '));
  // The bytes have to be summed as unsigned values. Read as signed char, each would count as -1
  // and the sum would be -40, below the base port.
  const std::string heavy(40, '\xff');  // 40 * 255 = 10200
  // The sum 10200 is wrapped to 200, as a remainder by 1000 gives, which keeps long names within
  // the port range.
  EXPECT_EQ(healthPortForInstance(heavy, ""), 19515 + 200);
}

TEST(StartOverridesTest, DurationRule) {
  struct Case {
    // Zero and negative both mean that no flag was given.
    Duration flag;
    const char* variable;  // the value of TAVIX_X, nullptr for unset
    const char* config;
    Result<Duration> want;
  };
  // Only a positive flag wins, so 0s and -1s fall through to the configuration's 2m. A variable
  // counts as set when it holds more than blanks: "1m" gives 0s, while "  " still lets 2m through.
  // Configuration text is parsed untrimmed, so " 2m" is an error, and so is a zero; an empty text
  // means no value.
  const Case cases[] = {
      {5s, "1m", "2m", 5s},
      {0s, nullptr, "2m", 2min},
      {-1s, nullptr, "2m", 2min},
      {0s, "1m", "2m", 0s},  // the variable decides later
      {0s, "  ", "2m", 2min},
      {0s, nullptr, "", 0s},
      {0s, nullptr, " 2m",
       Fail(NewError("config value \" 2m\" for TAVIX_X is not a valid duration: time: invalid duration \" 2m\""))},
      {0s, nullptr, "0s", Fail(NewError("config value \"0s\" for TAVIX_X must be positive"))},
      {0s, nullptr, "1d",
       Fail(NewError("config value \"1d\" for TAVIX_X is not a valid duration: time: unknown unit \"d\" in duration \"1d\""))},
  };
  for (const Case& c : cases) {
    Env env;
    // Skipped for nullptr, so that the variable is really absent and not merely empty.
    if (c.variable) env.Set("TAVIX_X", c.variable);
    auto got = resolveDaemonDurationOverride(env, c.flag, "TAVIX_X", c.config);
    // Must stop the test on a mismatch, because the branches below read the value or the error of
    // both results.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.config;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.config;
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

// Differs from the duration rule in three ways: the flag is optional, so a given zero differs from
// no flag; the configuration text is trimmed before parsing; and zero is a valid value. The result
// wraps an optional, so nullopt inside a success means that nothing was decided here.
TEST(StartOverridesTest, AgentTimeoutRule) {
  Env env;
  auto resolve = [&](std::optional<Duration> flag, std::optional<std::string> config) {
    return resolveDaemonAgentTimeoutOverride(env, flag, "TAVIX_AGENT_TIMEOUT", config);
  };
  EXPECT_EQ(*resolve(0s, "10m"), std::optional<Duration>(0s)) << "a given flag wins, zero included";
  EXPECT_EQ(*resolve(std::nullopt, " 10m "), std::optional<Duration>(10min));
  EXPECT_EQ(*resolve(std::nullopt, "0s"), std::optional<Duration>(0s));
  EXPECT_EQ(*resolve(std::nullopt, "  "), std::nullopt);
  EXPECT_EQ(*resolve(std::nullopt, std::nullopt), std::nullopt);
  // The message quotes the text as written, leading blank included, although parsing trims it.
  EXPECT_EQ(resolve(std::nullopt, " -1m").error().Message(), "config value \" -1m\" for TAVIX_AGENT_TIMEOUT must be >= 0");
  EXPECT_EQ(resolve(std::nullopt, "soon").error().Message(),
            "config value \"soon\" for TAVIX_AGENT_TIMEOUT is not a valid duration: time: invalid duration \"soon\"");
  // A set variable gives nullopt even though the configuration holds a valid 10m.
  env.Set("TAVIX_AGENT_TIMEOUT", "5m");
  EXPECT_EQ(*resolve(std::nullopt, "10m"), std::nullopt);
}

TEST(StartOverridesTest, SwitchStringAndCountRules) {
  Env env;
  EXPECT_TRUE(resolveDaemonDisableAutoUpdate(env, true, "V", false));
  EXPECT_TRUE(resolveDaemonDisableAutoUpdate(env, false, "V", true));
  // The variable switches updates on or off while the result says whether they are disabled, so
  // "off" gives true. Case and surrounding blanks don't matter.
  env.Set("V", " OFF ");
  EXPECT_TRUE(resolveDaemonDisableAutoUpdate(env, false, "V", false));
  env.Set("V", "on");
  EXPECT_FALSE(resolveDaemonDisableAutoUpdate(env, false, "V", true)) << "the variable overrules the file";

  // Used beside env, in which V is still "on", to compare an unset variable with a set one.
  Env empty;
  EXPECT_EQ(resolveDaemonStringOverride(empty, "flag", "V", "cfg"), "flag");
  EXPECT_EQ(resolveDaemonStringOverride(empty, "", "V", "cfg"), "cfg");
  EXPECT_EQ(resolveDaemonStringOverride(env, "", "V", "cfg"), "");
  EXPECT_EQ(resolveDaemonIntOverride(empty, 3, "V", 5), 3);
  EXPECT_EQ(resolveDaemonIntOverride(empty, 0, "V", 5), 5);
  // A negative count in the configuration is treated like none.
  EXPECT_EQ(resolveDaemonIntOverride(empty, 0, "V", -2), 0);
  // V holds "on", which is no number, yet the result is a plain 0: the variable's text is not
  // parsed here.
  EXPECT_EQ(resolveDaemonIntOverride(env, 0, "V", 5), 0);
}

TEST(StartOverridesTest, FlagsThenVariablesThenTheProfileConfiguration) {
  cli::CLIConfig cfg;
  cfg.ServerURL = "https://cfg.example";
  cfg.DeviceName = "cfg-device";
  cfg.RuntimeName = "cfg-runtime";
  cfg.PollInterval = "20s";
  cfg.HeartbeatInterval = "7s";
  // Zero is accepted for this field, whereas the other intervals must be positive.
  cfg.AgentTimeout = "0s";
  cfg.CodexSemanticInactivityTimeout = "3m";
  cfg.CodexHandshakeTimeout = "9s";
  cfg.MaxConcurrentTasks = 4;
  cfg.DisableAutoUpdate = true;
  cfg.AutoUpdateCheckInterval = "2h";

  DaemonStartFlags flags;
  flags.Profile = "work";
  // The empty Env leaves the configuration as the only source, apart from the profile name in the
  // flags.
  auto fromConfig = buildStartOverrides(Env(), flags, cfg);
  ASSERT_TRUE(fromConfig) << fromConfig.error().Message();
  EXPECT_EQ(fromConfig->ServerURL, "https://cfg.example");
  EXPECT_EQ(fromConfig->DeviceName, "cfg-device");
  EXPECT_EQ(fromConfig->RuntimeName, "cfg-runtime");
  EXPECT_EQ(fromConfig->PollInterval, 20s);
  EXPECT_EQ(fromConfig->HeartbeatInterval, 7s);
  EXPECT_EQ(fromConfig->AgentTimeout, std::optional<Duration>(0s));
  EXPECT_EQ(fromConfig->CodexSemanticInactivityTimeout, 3min);
  EXPECT_EQ(fromConfig->CodexHandshakeTimeout, 9s);
  EXPECT_EQ(fromConfig->MaxConcurrentTasks, 4);
  EXPECT_TRUE(fromConfig->DisableAutoUpdate);
  EXPECT_EQ(fromConfig->AutoUpdateCheckInterval, 2h);
  EXPECT_EQ(fromConfig->Profile, "work");
  EXPECT_EQ(fromConfig->HealthPort, healthPortForInstance("work", ""));
  EXPECT_EQ(fromConfig->WorkspacesRoot, "");

  // A set variable leaves its field empty, so that LoadConfig reads the variable.
  Env env;
  // The leading std::pair gives the list its element type, and the bare braces after it are
  // converted to that type.
  for (auto [name, value] : {std::pair{"TAVIX_SERVER_URL", " https://env.example "},
                             {"TAVIX_DAEMON_DEVICE_NAME", "d"}, {"TAVIX_AGENT_RUNTIME_NAME", "r"},
                             {"TAVIX_DAEMON_POLL_INTERVAL", "1m"}, {"TAVIX_DAEMON_HEARTBEAT_INTERVAL", "1m"},
                             {"TAVIX_AGENT_TIMEOUT", "1m"}, {"TAVIX_CODEX_SEMANTIC_INACTIVITY_TIMEOUT", "1m"},
                             {"TAVIX_CODEX_HANDSHAKE_TIMEOUT", "1m"}, {"TAVIX_DAEMON_MAX_CONCURRENT_TASKS", "1"},
                             {"TAVIX_DAEMON_AUTO_UPDATE", "yes"}, {"TAVIX_DAEMON_AUTO_UPDATE_INTERVAL", "1m"}}) {
    env.Set(name, value);
  }
  auto fromEnv = buildStartOverrides(env, flags, cfg);
  ASSERT_TRUE(fromEnv);
  // The server URL is the exception: the variable's value is itself carried over, trimmed.
  EXPECT_EQ(fromEnv->ServerURL, "https://env.example");
  EXPECT_EQ(fromEnv->DeviceName, "");
  EXPECT_EQ(fromEnv->RuntimeName, "");
  EXPECT_EQ(fromEnv->PollInterval, 0s);
  EXPECT_EQ(fromEnv->AgentTimeout, std::nullopt);
  EXPECT_EQ(fromEnv->MaxConcurrentTasks, 0);
  // The variable says "yes", so the configuration's DisableAutoUpdate = true no longer counts.
  EXPECT_FALSE(fromEnv->DisableAutoUpdate);
  EXPECT_EQ(fromEnv->AutoUpdateCheckInterval, 0s);

  flags.ServerURL = "";  // given, even empty
  flags.DeviceName = "flag-device";
  flags.PollInterval = 3s;
  flags.AgentTimeout = 0s;
  flags.MaxConcurrentTasks = 6;
  flags.NoAutoUpdate = true;
  flags.DaemonID = "flag-id";
  flags.ConfigPath = "/etc/tavix.json";
  // env still holds every variable, so these flags have to beat both lower sources at once.
  auto fromFlags = buildStartOverrides(env, flags, cfg);
  ASSERT_TRUE(fromFlags);
  EXPECT_EQ(fromFlags->ServerURL, "");
  EXPECT_EQ(fromFlags->DeviceName, "flag-device");
  EXPECT_EQ(fromFlags->PollInterval, 3s);
  EXPECT_EQ(fromFlags->AgentTimeout, std::optional<Duration>(0s));
  EXPECT_EQ(fromFlags->MaxConcurrentTasks, 6);
  EXPECT_TRUE(fromFlags->DisableAutoUpdate);
  EXPECT_EQ(fromFlags->DaemonID, "flag-id");
  // The port now comes from the configuration path, although the profile "work" is still set.
  EXPECT_EQ(fromFlags->HealthPort, healthPortForInstance("work", "/etc/tavix.json"));

  // Changed last because the rounds above share cfg. One bad field fails the whole build, and the
  // message names the variable that belongs to the field.
  cfg.HeartbeatInterval = "-1s";
  EXPECT_EQ(buildStartOverrides(Env(), DaemonStartFlags{}, cfg).error().Message(),
            "config value \"-1s\" for TAVIX_DAEMON_HEARTBEAT_INTERVAL must be positive");
}

}  // namespace
}  // namespace tavix::daemon
