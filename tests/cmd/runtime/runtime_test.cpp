// `tavix runtime ...` and `tavix runtime profile ...` typed as a user types them.
#include <gmock/gmock.h>

#include "cli/config_file.h"
#include "cmd/object_command_kit.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

// Drives the `runtime` command group as full command lines against a fake server, then checks the
// exit code, the printed text and the requests the server recorded. Replies are registered with
// `server.On` before the command that needs them. Path pins are checked in the configuration file
// instead, by loading it back after each command. The last test maps server replies, an
// unreachable server and bad arguments to exit codes.
class RuntimeCmdTest : public testing::ObjectCommandTest {};

TEST_F(RuntimeCmdTest, FlagsReachTheServer) {
  // The reply is registered under the bare path, while the recorded target keeps the query string,
  // which is where `--days 7` shows up.
  server.On("GET", "/api/runtimes/r1/usage", Reply::JSON(200, Json::array()));
  auto usage = tavix({"runtime", "usage", "r1", "--days", "7", "--output", "json"});
  ASSERT_EQ(usage.code, 0) << usage.err;
  EXPECT_EQ(server.Requests().back().target, "/api/runtimes/r1/usage?days=7");
  EXPECT_EQ(usage.out, "[]\n");

  server.On("PATCH", "/api/runtimes/r1", Reply::JSON(200, {{"custom_name", ""}, {"name", "Default"}}));
  // The empty third argument is a real value: it must reach the body as `"custom_name":""` to
  // clear the name. The message then takes "Default" from the reply's `name`.
  auto rename = tavix({"runtime", "rename", "r1", "", "--machine"});
  ASSERT_EQ(rename.code, 0) << rename.err;
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/runtimes/r1").back().body, R"({"custom_name":"","apply_to_machine":true})");
  EXPECT_EQ(rename.err, "Custom name cleared; runtime is now \"Default\".\n");

  server.On("PATCH", "/api/workspaces/ws-1/runtime-profiles/p1", Reply::JSON(200, {{"id", "p1"}}));
  // False and the empty string are still given values, so both must be sent; dropping them as
  // defaults would turn this into an update with no fields, which is refused.
  auto update = tavix({"runtime", "profile", "update", "p1", "--enabled=false", "--description", ""});
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/workspaces/ws-1/runtime-profiles/p1").back().body,
            R"({"description":"","enabled":false})");

  auto pin = tavix({"--profile", "dev", "runtime", "profile", "set-path", "p1", "--path", "/opt/a"});
  ASSERT_EQ(pin.code, 0) << pin.err;
  EXPECT_THAT(pin.out, HasSubstr("Pinned runtime profile p1 to /opt/a on this machine."));

  auto help = tavix({"--help"});
  EXPECT_THAT(help.out, HasSubstr("  runtime:  Work with agent runtimes\n"));
}

// A pin goes into the configuration file the global --config names, and only there;
// the default instance's file is not created.
TEST_F(RuntimeCmdTest, PathPinsWriteTheFileTheGlobalConfigNames) {
  const std::string named = home.Join("elsewhere/instance.json");
  auto pin = tavix({"--config", named, "runtime", "profile", "set-path", "p1", "--path", "/opt/a"});
  ASSERT_EQ(pin.code, 0) << pin.err;
  auto cfg = cli::LoadCLIConfigForInstance(home.env, "", named);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ProfileCommandOverrides.at("p1"), "/opt/a");
  auto defaultPath = cli::CLIConfigPathForProfile(home.env, "");
  ASSERT_TRUE(defaultPath);
  EXPECT_FALSE(PathExists(*defaultPath));

  auto unpin = tavix({"--config", named, "runtime", "profile", "unset-path", "p1"});
  ASSERT_EQ(unpin.code, 0) << unpin.err;
  EXPECT_THAT(unpin.out, HasSubstr("Removed per-machine path override for runtime profile p1."));
  // Loading again matters: `cfg` still holds the pin read before `unset-path` ran.
  cfg = cli::LoadCLIConfigForInstance(home.env, "", named);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->ProfileCommandOverrides.empty());
  EXPECT_FALSE(PathExists(*defaultPath));
}

TEST_F(RuntimeCmdTest, ExitCodes) {
  server.On("GET", "/api/runtimes", Reply::JSON(401, {{"error", "login"}}));
  server.On("GET", "/api/runtimes/r1/activity", Reply::JSON(404, {{"error", "runtime not found"}}));
  server.On("DELETE", "/api/runtimes/r1", Reply::JSON(409, Json::parse(R"({"code":"runtime_has_active_agents",
      "active_agents":[{"id":"a1","name":"Bot"}]})")));
  // Each row holds the arguments, the exit code, expected error text and, optionally, environment
  // entries. `runtime list` gives 3 on the 401 reply but 2 with `deadServer()`. A row that pairs
  // `deadServer()` with exit 1 therefore shows that the arguments were refused before the server
  // was contacted.
  expectExits({
      {{"runtime", "list"}, 3, ""},
      {{"runtime", "activity", "r1"}, 4, "not found"},
      {{"runtime", "delete", "r1"}, 1, "runtime has active agents bound to it (Bot (a1))"},
      {{"runtime", "list"}, 2, "", {deadServer()}},
      {{"runtime", "usage", "r1", "--days", "0"}, 1, "--days must be between 1 and 365", {deadServer()}},
      {{"runtime", "update", "r1"}, 1, "--target-version is required"},
      {{"runtime", "rename", "r1"}, 1, "Error: accepts 2 args, received 1"},
      {{"runtime", "profile", "create", "--protocol-family", "Claude", "--command-name", "c", "--display-name", "d"},
       1,
       "invalid --protocol-family \"Claude\": must be one of claude, codebuddy, codex, copilot, opencode, deveco, "
       "openclaw, vazazodiv, hermes, pi, cursor, kimi, kiro, DeepSeek-TUI, antigravity, qoder, qoderclicn, mmx, "
       "traecli, grok, zcode",
       {deadServer()}},
      {{"runtime", "profile", "update", "p1"}, 1, "no fields to update", {deadServer()}},
      {{"runtime", "profile", "set-path", "p1", "--path", "rel/agent"}, 1,
       "--path must be an absolute path, got \"rel/agent\""},
  });
}

}  // namespace
}  // namespace tavix::cmd
