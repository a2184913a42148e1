// The flags of `daemon start`, `restart`, `status`, `logs` and `disk-usage` and of
// `runtime merge` read into their options records, checked through the run seam without
// starting, scanning or sending anything.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "cmd/daemon/daemon.h"
#include "cmd/daemon/shared.h"
#include "cmd/parse_verb.h"
#include "daemon/state/start_overrides.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;
using namespace std::chrono_literals;

// `args` run as `<verb> ...` under a root that has the persistent flags every verb
// shares, as the program's own root has.
Result<DaemonStartOptions> parseStart(std::unique_ptr<cmdkit::Command> (*make)(cmdkit::RunFunc<DaemonStartOptions>),
                                      std::vector<std::string> args, std::string* errText = nullptr) {
  cmdkit::Command root("tavix");
  root.PersistentFlags().String("server-url", "", "");
  root.PersistentFlags().String("profile", "", "");
  root.PersistentFlags().String("config", "", "");
  std::optional<DaemonStartOptions> got;
  cmdkit::Command& verb = root.AddCommand(make([&got](DaemonStartOptions& o) -> Error {
    got = o;
    return {};
  }));
  args.insert(args.begin(), verb.Name());
  std::istringstream in;
  std::ostringstream out, err;
  cmdkit::Invocation inv;
  inv.io = {&in, &out, &err};
  Error e = root.Execute(inv, args);
  if (errText) *errText = err.str();
  if (e) return Fail(e);
  if (!got) return Fail(NewError("the run was not reached"));
  return *got;
}

// Each setting is the flag when given, else its variable, else the instance's
// configuration: the record carries "given" where a given empty or zero value counts.
TEST(DaemonFlagsTest, StartFlagsComeBeforeEnvironmentAndConfiguration) {
  cli::CLIConfig cfg;
  cfg.ServerURL = "https://cfg.example";
  cfg.DeviceName = "cfg-device";
  cfg.AgentTimeout = "5m";
  cfg.MaxConcurrentTasks = 4;
  Env env;
  env.Set("TAVIX_SERVER_URL", "https://env.example");
  env.Set("TAVIX_DAEMON_DEVICE_NAME", "env-device");
  env.Set("TAVIX_AGENT_TIMEOUT", "1m");
  env.Set("TAVIX_DAEMON_MAX_CONCURRENT_TASKS", "2");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string server, device;
    std::optional<Duration> agentTimeout;
    std::int64_t maxTasks;
  };
  for (const Case& c : std::vector<Case>{
           {"given", {"--server-url", "https://flag.example", "--device-name", "laptop", "--agent-timeout", "2h",
                      "--max-concurrent-tasks", "8"},
            env, "https://flag.example", "laptop", 2h, 8},
           // An empty server URL and a zero cap are given values; an empty name and a
           // zero count are not, and leave the variable to the daemon's configuration.
           {"given empty", {"--server-url=", "--device-name=", "--agent-timeout", "0", "--max-concurrent-tasks", "0"},
            env, "", "", 0s, 0},
           {"absent, environment", {}, env, "https://env.example", "", std::nullopt, 0},
           {"absent, configuration", {}, Env(), "https://cfg.example", "cfg-device", 5min, 4},
       }) {
    SCOPED_TRACE(c.name);
    auto o = parseStart(&newDaemonStartCmd, c.args);
    ASSERT_TRUE(o) << o.error().Message();
    auto built = daemon::buildStartOverrides(c.env, o->Start, cfg);
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(built->ServerURL, c.server);
    EXPECT_EQ(built->DeviceName, c.device);
    EXPECT_EQ(built->AgentTimeout, c.agentTimeout);
    EXPECT_EQ(built->MaxConcurrentTasks, c.maxTasks);
  }
}

// What `restart` is given is what the detached daemon it launches is given, and what a
// daemon replacing itself after an update passes on.
TEST(DaemonFlagsTest, RestartPassesItsFlagsToTheDetachedDaemon) {
  auto plain = parseStart(&newDaemonRestartCmd, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->Foreground);
  EXPECT_EQ(buildDaemonStartArgs(plain->Start), (std::vector<std::string>{"daemon", "start", "--foreground"}));

  auto given = parseStart(&newDaemonRestartCmd,
                          {"--daemon-id", "d1", "--poll-interval", "90s", "--agent-timeout", "0", "--heartbeat-interval",
                           "0", "--no-auto-update", "--max-concurrent-tasks", "3", "--server-url", "https://s.example",
                           "--profile", "work", "--config", "/c.json"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(buildDaemonStartArgs(given->Start),
            (std::vector<std::string>{"daemon", "start", "--foreground", "--daemon-id", "d1", "--poll-interval",
                                      "1m30s", "--agent-timeout", "0s", "--max-concurrent-tasks", "3",
                                      "--no-auto-update", "--server-url", "https://s.example", "--config", "/c.json",
                                      "--profile", "work"}));
}

TEST(DaemonFlagsTest, StartTellsOfTheIgnoredAppURL) {
  std::string err;
  auto fg = parseStart(&newDaemonStartCmd, {"--foreground", "--app-url", "https://app.example"}, &err);
  ASSERT_TRUE(fg) << fg.error().Message();
  EXPECT_TRUE(fg->Foreground);
  EXPECT_EQ(err, "Flag --app-url has been deprecated, the daemon does not use --app-url; persist it with `tavix "
                 "config set app_url` or `tavix setup self-host --app-url`\n");
  auto quiet = parseStart(&newDaemonStartCmd, {}, &err);
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_FALSE(quiet->AppURL);
  EXPECT_EQ(err, "");
}

TEST(DaemonFlagsTest, DiskUsageFillsItsRecord) {
  auto plain = parseVerb(&newDaemonDiskUsageCmd, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Output, "table");
  EXPECT_EQ(plain->Top, 0);
  EXPECT_FALSE(plain->JSON);
  auto given = parseVerb(&newDaemonDiskUsageCmd,
                         {"--workspaces-root", "/r", "--by-workspace", "--top", "3", "--json", "--all-profiles"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->WorkspacesRoot, "/r");
  EXPECT_TRUE(given->ByWorkspace);
  EXPECT_FALSE(given->ByTask);
  EXPECT_EQ(given->Top, 3);
  EXPECT_TRUE(given->JSON);
  EXPECT_TRUE(given->AllProfiles);
}

TEST(DaemonFlagsTest, StatusAndLogsFillTheirRecords) {
  auto status = parseVerb(&newDaemonStatusCmd, {"--output", "json"});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Output, "json");
  auto logs = parseVerb(&newDaemonLogsCmd, {});
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_FALSE(logs->Follow);
  EXPECT_EQ(logs->Lines, 50);
  logs = parseVerb(&newDaemonLogsCmd, {"-f", "-n", "7"});
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_TRUE(logs->Follow);
  EXPECT_EQ(logs->Lines, 7);
}

TEST(DaemonFlagsTest, RuntimeMergeFillsItsRecord) {
  auto plain = parseVerb(&newRuntimeMergeCmd, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->Legacy);
  EXPECT_EQ(plain->Output, "table");
  auto given = parseVerb(&newRuntimeMergeCmd, {"--legacy", "--output", "json"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_TRUE(given->Legacy);
  EXPECT_EQ(given->Output, "json");
}

}  // namespace
}  // namespace tavix::cmd
