/*
 * Pins the text form of the CLI configuration by running EncodeCLIConfig and DecodeCLIConfig
 * against literal JSON. A fully set configuration is compared byte for byte with a reference text
 * and decoded back, so fullConfig and that text have to change together. Further tables cover
 * which fields are left out, how loosely keys are matched and which inputs are refused. Nothing
 * here touches the disk.
 */
#include <gtest/gtest.h>

#include "cli/config_file.h"

namespace tavix::cli {
namespace {

// A field added to CLIConfig is covered only once it has a non-default value here and its line in
// kFullText.
CLIConfig fullConfig() {
  CLIConfig c;
  c.UserID = "u-1";
  c.ServerURL = "https://api.example.test";
  c.AppURL = "https://app.example.test";
  c.WorkspaceID = "ws-1";
  c.Token = "tvx_<secret>&";
  c.UpdateManifestURL = "https://dl.example.test/m.json?a=1&b=2";
  c.Channel = "beta";
  c.DeviceName = "laptop";
  c.RuntimeName = "rt \"one\"";
  c.MaxConcurrentTasks = 4;
  c.PollInterval = "10s";
  c.HeartbeatInterval = "15s";
  c.AgentTimeout = "0s";
  c.CodexSemanticInactivityTimeout = "5m";
  c.CodexHandshakeTimeout = "30s";
  c.DisableAutoUpdate = true;
  c.AutoUpdateCheckInterval = "1h";
  c.Backends = BackendOverrides{OpenClawOverride{"/opt/oc", "/var/oc"}};
  // Given out of order: the expected text lists B, a, b, which is byte order, so uppercase sorts
  // before lowercase.
  c.ProfileCommandOverrides = {{"b", "/b"}, {"B", "/B"}, {"a", "/a"}};
  // p2 has neither field set and is still written, as an empty object, so the provider's name
  // survives a round trip.
  c.LocalRunProviders = {{"p2", {}}, {"p1", {"/m.json", true}}};
  c.LocalRunLastProjects = {{"ws-1", "proj"}};
  return c;
}

constexpr const char* kFullText = R"({
  "user_id": "u-1",
  "server_url": "https://api.example.test",
  "app_url": "https://app.example.test",
  "workspace_id": "ws-1",
  "token": "tvx_\u003csecret\u003e\u0026",
  "update_manifest_url": "https://dl.example.test/m.json?a=1\u0026b=2",
  "channel": "beta",
  "device_name": "laptop",
  "runtime_name": "rt \"one\"",
  "max_concurrent_tasks": 4,
  "poll_interval": "10s",
  "heartbeat_interval": "15s",
  "agent_timeout": "0s",
  "codex_semantic_inactivity_timeout": "5m",
  "codex_handshake_timeout": "30s",
  "disable_auto_update": true,
  "auto_update_check_interval": "1h",
  "backends": {
    "openclaw": {
      "binary_path": "/opt/oc",
      "state_dir": "/var/oc"
    }
  },
  "profile_command_overrides": {
    "B": "/B",
    "a": "/a",
    "b": "/b"
  },
  "localrun_providers": {
    "p1": {
      "manifest_path": "/m.json",
      "enabled": true
    },
    "p2": {}
  },
  "localrun_last_projects": {
    "ws-1": "proj"
  }
}
)";

TEST(CLIConfigJSONTest, EveryKeyInOrderWithGoEscapingAndRoundTrips) {
  const CLIConfig full = fullConfig();
  EXPECT_EQ(EncodeCLIConfig(full), kFullText);
  auto back = DecodeCLIConfig(kFullText);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);
}

TEST(CLIConfigJSONTest, EmptyValuesAreLeftOutButPresentOnesStay) {
  struct Case {
    const char* name;
    CLIConfig cfg;
    const char* text;
  };
  // AgentTimeout and Backends can be present yet empty, and are then written; an empty plain
  // string or a zero integer is dropped.
  CLIConfig emptyTimeout;
  emptyTimeout.AgentTimeout = "";
  CLIConfig emptyBackends;
  emptyBackends.Backends = BackendOverrides{};
  CLIConfig negative;
  negative.MaxConcurrentTasks = -1;
  const Case cases[] = {
      {"empty", CLIConfig{}, "{}\n"},
      {"agent_timeout present but empty", emptyTimeout, "{\n  \"agent_timeout\": \"\"\n}\n"},
      {"backends present but empty", emptyBackends, "{\n  \"backends\": {}\n}\n"},
      {"non-zero integer", negative, "{\n  \"max_concurrent_tasks\": -1\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCLIConfig(c.cfg), c.text) << c.name;
    auto back = DecodeCLIConfig(c.text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.cfg) << c.name;
  }
}

TEST(CLIConfigJSONTest, DecodingIsLenientAboutKeysAndStrictAboutTypes) {
  // Keys match whatever their case, unknown keys are skipped, and null leaves a field as if it
  // were absent. A null provider still creates its map entry, with default contents.
  auto loose = DecodeCLIConfig(
      R"({"TOKEN": "t", "Server_URL": "s", "unknown": [1, {"x": 2}], "agent_timeout": null,
          "backends": {"OpenClaw": null}, "localrun_providers": {"p": null}})");
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_EQ(loose->Token, "t");
  EXPECT_EQ(loose->ServerURL, "s");
  EXPECT_FALSE(loose->AgentTimeout.has_value());
  ASSERT_TRUE(loose->Backends.has_value());
  EXPECT_FALSE(loose->Backends->OpenClaw.has_value());
  EXPECT_EQ(loose->LocalRunProviders.at("p"), LocalRunProviderConfig{});

  auto null = DecodeCLIConfig("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, CLIConfig{});

  struct Bad {
    const char* text;
    const char* message;  // "" when only failure matters
  };
  // Empty input fails, unlike null above, and so does a second value after the first. Numbers are
  // not converted: 1.5 is refused for an integer field, not truncated.
  const Bad bad[] = {
      {"", ""},
      {"{} {}", ""},
      {"[]", "json: cannot unmarshal array into value of type CLIConfig"},
      {R"({"token": 1})", "json: cannot unmarshal number into field \"token\" of type string"},
      {R"({"max_concurrent_tasks": "4"})", ""},
      {R"({"max_concurrent_tasks": 1.5})", ""},
      {R"({"disable_auto_update": "true"})", ""},
      {R"({"backends": []})",
       "json: cannot unmarshal array into field \"backends\" of type BackendOverrides"},
      {R"({"backends": {"openclaw": {"state_dir": false}}})", ""},
      {R"({"profile_command_overrides": {"a": 1}})", ""},
      {R"({"localrun_providers": {"p": {"enabled": "yes"}}})", ""},
  };
  for (const auto& b : bad) {
    auto got = DecodeCLIConfig(b.text);
    ASSERT_FALSE(got) << b.text;
    if (*b.message) {
      EXPECT_EQ(got.error().Message(), b.message) << b.text;
    }
  }
}

}  // namespace
}  // namespace tavix::cli
