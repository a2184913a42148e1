/*
 * Checks the steps that write managed, marker-delimited blocks into a user's Codex config.toml:
 * sandbox, multi-agent, memory, gateway provider and shell environment. Most tests put a config
 * text on disk, run one or more steps, then compare the raw text and the parsed TOML. Raw text
 * proves where a block sits and which user lines remain, while parsing proves that the result is
 * valid and which value wins. Steps are often run again on their own output, because a repeated
 * run must settle on the same text. The remaining tests call the version, provider and stripping
 * helpers directly.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "codex_fixture.h"
#include "daemon/execenv/codex_config.h"

namespace tavix::execenv {
namespace {

using namespace testing;

// Held as std::string so that expected texts can be joined with +.
const std::string kSandboxBegin(kCodexSandboxBlock.begin), kSandboxEnd(kCodexSandboxBlock.end);
const std::string kMultiBegin(kCodexMultiAgentBlock.begin), kMultiEnd(kCodexMultiAgentBlock.end);

codexSandboxPolicy macPolicy() { return codexSandboxPolicyFor("darwin", "0.177.3"); }
// The version is left empty, so the policy rests on the platform; the roots are filled in
// afterwards.
codexSandboxPolicy linuxPolicy(std::vector<std::string> roots = {}) {
  codexSandboxPolicy p = codexSandboxPolicyFor("linux", "");
  p.WritableRoots = std::move(roots);
  return p;
}

// Every family applied in the preparation's order.
Error applyAll(const std::string& path, const Logger& logger, bool gateway) {
  // An Error converts to true when it holds a failure, so the first failing step ends the
  // sequence. The second root contains quotes to prove that paths are escaped when written as TOML
  // strings.
  if (Error err = ensureCodexSandboxConfig(path, "0.177.3", logger, linuxPolicy({"/e/home", "/e/wiki \"x\""}))) return err;
  if (Error err = ensureCodexMultiAgentConfig(path, "0.177.3", logger)) return err;
  if (Error err = ensureCodexMemoryConfig(path, logger)) return err;
  if (gateway) return ensureCodexGatewayProviderConfig(path, "https://gw.example//", "0.177.3", logger);
  return {};
}

// The path is only a name until a test writes to it, which lets a test start with no config file
// at all. It can use tmp because base class members are built first.
class CodexBlocks : public CodexFixture {
 protected:
  std::string config = tmp.Join("config.toml");
};

TEST_F(CodexBlocks, EmptyConfigurationGetsExactlyTheBlocks) {
  // No file exists yet, so this step also has to create it.
  ASSERT_FALSE(ensureCodexSandboxConfig(config, "", log.logger, macPolicy()));
  EXPECT_EQ(Text(config), kSandboxBegin + "\nsandbox_mode = \"danger-full-access\"\n" + kSandboxEnd + "\n");
  EXPECT_TRUE(logged("codex sandbox: falling back to danger-full-access on macOS"));
  EXPECT_TRUE(logged("codex_version=unknown"));
  ASSERT_FALSE(ensureCodexMultiAgentConfig(config, "", log.logger));
  // The later step puts its block above the earlier one, with one empty line between them. Its
  // dotted key is still a root key there, since no table header comes before it.
  EXPECT_EQ(Text(config), kMultiBegin + "\nagents.enabled = false\n" + kMultiEnd + "\n\n" + kSandboxBegin +
                              "\nsandbox_mode = \"danger-full-access\"\n" + kSandboxEnd + "\n");

  const std::string ws = tmp.Join("ws.toml");
  ASSERT_FALSE(ensureCodexSandboxConfig(ws, "", log.logger, linuxPolicy({"/a", "/b"})));
  EXPECT_EQ(Text(ws), kSandboxBegin +
                          "\nsandbox_mode = \"workspace-write\"\n"
                          "sandbox_workspace_write.network_access = true\n"
                          "sandbox_workspace_write.writable_roots = [\"/a\", \"/b\"]\n" +
                          kSandboxEnd + "\n");
}

TEST_F(CodexBlocks, FullSequenceKeepsUserTablesParsesAndIsStable) {
  // Mixes settings that the steps must displace, such as read-only mode, the profile and the old
  // gateway table, with ones that must survive, such as model, [tui] and the openai provider.
  const std::string userText =
      "model = \"o4\"\n"
      "model_provider = \"openai\"\n"
      "profile = \"work\"\n"
      "sandbox_mode = \"read-only\"\n"
      "features.multi_agent = true\n"
      "\n"
      "[sandbox_workspace_write]\n"
      "network_access = false\n"
      "\n"
      "[tui]\n"
      "notifications = true\n"
      "\n"
      "[profiles.work]\n"
      "model = \"o3\"\n"
      "sandbox_mode = \"workspace-write\"\n"
      "\n"
      "[model_providers.tavix_gateway]\n"
      "base_url = \"http://old\"\n"
      "\n"
      "[model_providers.openai]\n"
      "name = \"OpenAI\"\n";
  Put(config, userText, 0600);
  ASSERT_FALSE(applyAll(config, log.logger, true));
  const std::string once = Text(config);
  // The file was put there with mode 0600, and rewriting it must not widen that.
  EXPECT_EQ(ModeOf(config), 0600u);

  toml::table t = ParseTOMLText(once);
  EXPECT_EQ(t["model"].value_or(std::string()), "o4");
  EXPECT_EQ(t["tui"]["notifications"].value_or(false), true);
  EXPECT_EQ(t["model_providers"]["openai"]["name"].value_or(std::string()), "OpenAI");
  EXPECT_EQ(t["model_provider"].value_or(std::string()), "tavix_gateway");
  // With the gateway on, both the profile selection and the profile tables go, so no profile can
  // bring back another model or sandbox mode.
  EXPECT_FALSE(t.contains("profile"));
  EXPECT_FALSE(t.contains("profiles"));
  EXPECT_EQ(t["sandbox_mode"].value_or(std::string()), "workspace-write");
  EXPECT_EQ(t["sandbox_workspace_write"]["network_access"].value_or(false), true);
  // Index 1 is the second root from applyAll; reading it back with its quotes intact proves the
  // escaping.
  EXPECT_EQ(t["sandbox_workspace_write"]["writable_roots"][1].value_or(std::string()), "/e/wiki \"x\"");
  EXPECT_EQ(t["agents"]["enabled"].value_or(true), false);
  // Version 0.177.3 takes agents.enabled, so the user's features.multi_agent must be absent, not
  // merely false.
  EXPECT_FALSE(t["features"]["multi_agent"]);
  auto gw = t["model_providers"]["tavix_gateway"];
  EXPECT_EQ(gw["base_url"].value_or(std::string()), "https://gw.example/v1");
  EXPECT_EQ(gw["env_key"].value_or(std::string()), "TAVIX_CODEX_GATEWAY_KEY");
  EXPECT_EQ(gw["wire_api"].value_or(std::string()), "responses");
  EXPECT_EQ(gw["env_http_headers"]["tavix_task_id"].value_or(std::string()), "TAVIX_GATEWAY_TASK_ID");
  size_t headers = 0;
  // Counts the header in the raw text, restarting one character past each hit. The user's own
  // table of that name must have been replaced, as TOML does not allow the same table to be
  // defined twice.
  for (size_t at = once.find("[model_providers.tavix_gateway]"); at != std::string::npos;
       at = once.find("[model_providers.tavix_gateway]", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 1u);
  // Root keys have to stand before the first table header, or they would belong to that table. The
  // gateway's own table therefore goes in a separate block at the end, where it cannot take in the
  // user's root keys.
  EXPECT_TRUE(HasPrefix(once, std::string(kCodexGatewayRootBlock.begin)));
  EXPECT_TRUE(HasSuffix(once, std::string(kCodexGatewayTableBlock.end) + "\n"));

  // The whole sequence again, and each step alone, change nothing.
  ASSERT_FALSE(applyAll(config, log.logger, true));
  EXPECT_EQ(Text(config), once);

  // The sandbox step twice on its own output: no second write, no second warning.
  const std::string mac = tmp.Join("mac.toml");
  Put(mac, userText);
  ASSERT_FALSE(ensureCodexSandboxConfig(mac, "", log.logger, macPolicy()));
  const std::string macOnce = Text(mac);
  // The macOS policy logs a warning when it writes, so an unchanged line count shows that the
  // second call took the early way out.
  const size_t lines = log.Lines().size();
  ASSERT_FALSE(ensureCodexSandboxConfig(mac, "", log.logger, macPolicy()));
  EXPECT_EQ(Text(mac), macOnce);
  EXPECT_EQ(log.Lines().size(), lines);
}

TEST_F(CodexBlocks, LegacySandboxDirectivesGoOnlyOnTheFirstRewrite) {
  // There is no managed block yet, so this run counts as the first rewrite: the profile's
  // sandbox_mode and the whole [sandbox_workspace_write] table go, while [x] is untouched.
  Put(config, "[profiles.a]\nsandbox_mode = \"read-only\"\n[sandbox_workspace_write]\nwritable_roots = []\n[x]\ny = 1\n");
  ASSERT_FALSE(ensureCodexSandboxConfig(config, "", log.logger, linuxPolicy()));
  std::string text = Text(config);
  EXPECT_FALSE(Contains(text, "read-only"));
  EXPECT_FALSE(Contains(text, "[sandbox_workspace_write]"));
  EXPECT_TRUE(Contains(text, "[x]\ny = 1"));
  // Lines added below an existing block stay.
  Put(config, text + "[profiles.b]\nsandbox_mode = \"read-only\"\n");
  // The block is now present, so the same kind of profile setting that was removed above is kept
  // this time.
  ASSERT_FALSE(ensureCodexSandboxConfig(config, "", log.logger, linuxPolicy()));
  EXPECT_TRUE(Contains(Text(config), "[profiles.b]\nsandbox_mode = \"read-only\""));
}

// A Codex older than the one that deprecated `features.multi_agent` still gets it.
TEST_F(CodexBlocks, FeaturesAndMemoriesTablesReceiveTheBlocks) {
  const char* kLegacy = "0.167.2";
  struct Case {
    const char* name;
    std::string in;
    // Receives the config text after both the multi-agent and the memory step have run.
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"features header with spaces and a comment", "[ features ]  # mine\n\n\nother = 1\nmulti_agent = true\n",
       [](const std::string& out) {
         // Multi-agent keeps the empty lines after its block, memory drops them.
         EXPECT_TRUE(Contains(out, "[ features ]  # mine\n" + std::string(kCodexMemoryFeatureBlock.begin) +
                                       "\nmemories = false\n" + std::string(kCodexMemoryFeatureBlock.end) + "\n" +
                                       kMultiBegin + "\nmulti_agent = false\n" + kMultiEnd + "\n\n\nother = 1\n"))
             << out;
         EXPECT_FALSE(Contains(out, "multi_agent = true"));
         EXPECT_FALSE(Contains(out, "features.multi_agent"));
         EXPECT_FALSE(Contains(out, "features.memories"));
       }},
      {"features sub-table does not count", "[features.x]\na = 1\n",
       [](const std::string& out) {
         // A [features.x] header does not open [features] itself, so there is no table body to put
         // the block in and the dotted root form is used.
         EXPECT_TRUE(Contains(out, "features.multi_agent = false")) << out;
         EXPECT_TRUE(Contains(out, "features.memories = false")) << out;
       }},
      {"memories table", "[memories]\n\n\ngenerate_memories = true\nother = 2\n",
       [](const std::string& out) {
         EXPECT_TRUE(Contains(out, "[memories]\n" + std::string(kCodexMemoryConfigBlock.begin) +
                                       "\ngenerate_memories = false\nuse_memories = false\n" +
                                       std::string(kCodexMemoryConfigBlock.end) + "\nother = 2\n"))
             << out;
         // Inside [memories] the keys are written without a prefix; a dotted form here would name
         // a nested table memories.memories.
         EXPECT_FALSE(Contains(out, "memories.generate_memories"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the previous case's result, so each case starts without managed blocks.
    Put(config, c.in);
    // The order shows in the expected text: each step inserts right below the table header, so the
    // memory block, written second, ends up above the multi-agent one.
    ASSERT_FALSE(ensureCodexMultiAgentConfig(config, kLegacy, log.logger));
    ASSERT_FALSE(ensureCodexMemoryConfig(config, log.logger));
    const std::string out = Text(config);
    c.check(out);
    ParseTOMLText(out);
    // Removing a block takes the empty lines after it along, so a second pass may
    // close up the lines the first one left; from then on nothing changes.
    ASSERT_FALSE(ensureCodexMultiAgentConfig(config, kLegacy, log.logger));
    ASSERT_FALSE(ensureCodexMemoryConfig(config, log.logger));
    const std::string twice = Text(config);
    ASSERT_FALSE(ensureCodexMultiAgentConfig(config, kLegacy, log.logger));
    ASSERT_FALSE(ensureCodexMemoryConfig(config, log.logger));
    // Compares the third pass with the second, not with the first, because the second may still
    // remove empty lines.
    EXPECT_EQ(Text(config), twice);
  }
}

// The multi-agent switch is the one the detected version reads: the current key from
// 0.168.0 on (and for an unknown version), the deprecated one before; either way the
// user's own setting of both goes, so the program sees exactly one switch, off.
TEST_F(CodexBlocks, MultiAgentSwitchFollowsTheDetectedVersion) {
  struct Case {
    const char* version;
    std::string in;
    std::string managed;  // the block's line
    std::string where;    // the text the block follows ("" at the top)
  };
  // The managed line depends on the version and on whether the matching table exists. With 0.177.3
  // and an [ agents ] table, the block goes under that header as a bare enabled = false; without
  // the table it is agents.enabled = false at the top.
  const Case cases[] = {
      {"0.177.3", "a = 1\nfeatures.multi_agent = true\nagents.enabled = true\n", "agents.enabled = false", ""},
      {"", "a = 1\n", "agents.enabled = false", ""},
      {"codex-cli 0.168.0", "[features]\nmulti_agent = true\n", "agents.enabled = false", ""},
      {"0.177.3", "[ agents ]  # mine\nenabled = true\nmax_depth = 2\n", "enabled = false", "[ agents ]  # mine\n"},
      {"0.167.2", "a = 1\n[agents]\nenabled = true\n", "features.multi_agent = false", ""},
      {"0.150.0", "[features]\nmulti_agent = true\n", "multi_agent = false", "[features]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " | " + c.in);
    Put(config, c.in);
    ASSERT_FALSE(ensureCodexMultiAgentConfig(config, c.version, log.logger));
    const std::string out = Text(config);
    EXPECT_TRUE(Contains(out, c.where + kMultiBegin + "\n" + c.managed + "\n" + kMultiEnd + "\n")) << out;
    // An empty where lets the check above match at any position, so the place at the top needs its
    // own check.
    if (c.where.empty()) {
      EXPECT_TRUE(HasPrefix(out, kMultiBegin)) << out;
    }
    toml::table t = ParseTOMLText(out);
    // Derived from the expected line: the features. prefix or the bare multi_agent key means the
    // deprecated switch. A bare enabled = false under [agents] is the current one.
    const bool legacy = HasPrefix(c.managed, "features.") || c.managed == "multi_agent = false";
    // A missing key reads as true here. For 0.177.3, features.multi_agent is gone and gives true,
    // which equals !legacy, while agents.enabled is false, which equals legacy.
    EXPECT_EQ(t["features"]["multi_agent"].value_or(true), !legacy) << out;
    EXPECT_EQ(t["agents"]["enabled"].value_or(true), legacy) << out;
    // The fallback above cannot tell a missing key from one set to true, so the switch not in use
    // is also checked to be absent.
    EXPECT_FALSE(legacy ? t["agents"]["enabled"] : t["features"]["multi_agent"]) << out;
    ASSERT_FALSE(ensureCodexMultiAgentConfig(config, c.version, log.logger));
    EXPECT_EQ(Text(config), out);
  }
  // 0.167.9 and 0.168.0 lie on either side of the boundary; a version that cannot be read counts
  // as current.
  EXPECT_TRUE(codexWantsLegacyMultiAgentSwitch("0.167.9"));
  EXPECT_FALSE(codexWantsLegacyMultiAgentSwitch("0.168.0"));
  EXPECT_FALSE(codexWantsLegacyMultiAgentSwitch("unknown"));
}

TEST_F(CodexBlocks, SwitchesLeaveNativeFeaturesAlone) {
  struct Case {
    const char* value;
    bool on;
  };
  // Values are trimmed and compared without regard to case. Anything outside the accepted words,
  // such as 2 or enabled, leaves the managed blocks in force.
  const Case cases[] = {{" TRUE ", true}, {"1", true}, {"on", true}, {"yes", true}, {"2", false}, {"enabled", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // These shadow the fixture's unset variables for one round and put that state back at the end
    // of it.
    ScopedEnv mem("TAVIX_CODEX_MEMORY", c.value);
    ScopedEnv multi("TAVIX_CODEX_MULTI_AGENT", c.value);
    Put(config, "a = 1\n");
    ASSERT_FALSE(ensureCodexMemoryConfig(config, log.logger));
    ASSERT_FALSE(ensureCodexMultiAgentConfig(config, "", log.logger));
    // The comparison itself must equal c.on: the text is untouched when the switch is on and
    // changed when it is off.
    EXPECT_EQ(Text(config) == "a = 1\n", c.on) << Text(config);
  }
  EXPECT_TRUE(logged("codex memory: leaving Codex native memory untouched per TAVIX_CODEX_MEMORY"));
}

TEST(CodexGateway, ProviderAndWireProtocol) {
  using Env = std::map<std::string, std::string>;
  struct ProviderCase {
    Env env;
    std::optional<std::string> base;
  };
  // A provider needs both a base URL and a key, and a key of spaces counts as missing. The URL
  // loses its padding and trailing slashes, and no /v1 is added at this stage.
  const ProviderCase providers[] = {
      {{{"TAVIX_CODEX_GATEWAY_BASE_URL", " https://gw/// "}, {"TAVIX_CODEX_GATEWAY_KEY", "k"}}, "https://gw"},
      {{{"TAVIX_CODEX_GATEWAY_BASE_URL", "https://gw"}}, std::nullopt},
      {{{"TAVIX_CODEX_GATEWAY_KEY", "k"}}, std::nullopt},
      {{{"TAVIX_CODEX_GATEWAY_BASE_URL", "https://gw"}, {"TAVIX_CODEX_GATEWAY_KEY", "  "}}, std::nullopt},
  };
  for (const ProviderCase& c : providers) {
    // Maps the provider to its URL alone, so that "no provider" and "wrong URL" can be told apart
    // in one comparison.
    auto p = CodexGatewayProviderFromCustomEnv(&c.env);
    EXPECT_EQ(p ? std::optional(p->BaseURL) : std::nullopt, c.base);
  }
  EXPECT_FALSE(CodexGatewayProviderFromCustomEnv(nullptr));

  struct WireCase {
    const char* version;
    const char* want;
  };
  // Responses starts at 0.131.0, and unreadable versions get it too. Parts compare as numbers:
  // v0.99.0 is older than 0.131.0, although "99" sorts after "131" as text.
  const WireCase wires[] = {{"0.130.9", "chat"},       {"codex-cli 0.130.9", "chat"}, {"v0.99.0", "chat"},
                            {"0.131.0", "responses"}, {"1.0.0", "responses"},        {"", "responses"},
                            {"dev", "responses"}};
  for (const WireCase& c : wires) EXPECT_EQ(CodexGatewayWireAPI(c.version), c.want) << c.version;

  // A root dotted sub-key of the gateway provider is the user's own and stays.
  EXPECT_EQ(stripCodexGatewayConflicts("model_providers.tavix_gateway.base_url = \"x\"\n'profile' = \"p\"\n"
                                       "profiles.a.model = \"m\"\n[t]\nprofile = \"kept: not the root\"\n"),
            "model_providers.tavix_gateway.base_url = \"x\"\n[t]\nprofile = \"kept: not the root\"\n");
}

// Adds nothing to CodexBlocks; it gives the shell environment tests a suite name of their own.
class CodexShellEnvFile : public CodexBlocks {};

TEST_F(CodexShellEnvFile, UserPoliciesAreCutAndTheBlockEndsTheFile) {
  // Sets the policy in four ways: a root table, its sub-table, an inline value in a profile and a
  // profile's sub-table. The multi-line string at the end only looks like a policy header and must
  // survive.
  const std::string userText =
      "model = \"o4\"\n"
      "\n"
      "[shell_environment_policy]  # the user's policy\n"
      "# a comment inside the table\n"
      "include_only = [\n"
      "  \"PATH\", # with a comment\n"
      "  \"HOME\",\n"
      "]\n"
      "exclude = ['''A''', \"\"\"B\"\"\"]\n"
      "\n"
      "[shell_environment_policy.set]\n"
      "FOO = \"bar\"  # trailing comment\n"
      "\n"
      "[profiles.work]\n"
      "model = \"o3\"\n"
      "shell_environment_policy = { inherit = \"none\" }\n"
      "\n"
      "[profiles.other.shell_environment_policy]\n"
      "inherit = \"all\"\n"
      "\n"
      "[tui]\n"
      "when = 1979-05-27 07:32:00\n"
      "notes = \"\"\"\n[shell_environment_policy]\n\"\"\"\n"
      "\n\n   \n";
  Put(config, userText, 0600);
  Error first = EnsureCodexShellEnvPolicyConfig(config, {"HOME", "PATH"}, &log.logger);
  ASSERT_FALSE(first) << first.Message();
  const std::string out = Text(config);
  EXPECT_EQ(ModeOf(config), 0600u);
  toml::table t = ParseTOMLText(out);
  auto* policy = t["shell_environment_policy"].as_table();
  ASSERT_TRUE(policy) << out;
  // Exactly the three managed keys: the user's exclude and the set table must be gone, not merged
  // in.
  EXPECT_EQ(policy->size(), 3u) << out;
  EXPECT_EQ((*policy)["inherit"].value_or(std::string()), "all");
  EXPECT_EQ((*policy)["ignore_default_excludes"].value_or(false), true);
  EXPECT_EQ((*policy)["include_only"][1].value_or(std::string()), "PATH");
  EXPECT_EQ(t["profiles"]["work"]["model"].value_or(std::string()), "o3");
  // Only the policy key is cut from this profile; its model, checked above, stays.
  EXPECT_FALSE(t["profiles"]["work"].as_table()->contains("shell_environment_policy"));
  // This profile held nothing but the policy, so its table may have vanished altogether and is
  // tested for null first.
  EXPECT_FALSE(t["profiles"]["other"].as_table() && t["profiles"]["other"].as_table()->contains("shell_environment_policy"));
  // TOML drops the line break right after the opening quotes, so the value begins with the
  // bracket. Cutting by lines that look like headers would have damaged it.
  EXPECT_EQ(t["tui"]["notes"].value_or(std::string()), "[shell_environment_policy]\n");
  EXPECT_EQ(t["model"].value_or(std::string()), "o4");
  // Comments on lines of their own and after a cut value remain, but one on the cut header's line
  // goes with the header.
  EXPECT_TRUE(Contains(out, "# a comment inside the table")) << out;
  EXPECT_TRUE(Contains(out, "  # trailing comment")) << out;
  EXPECT_FALSE(Contains(out, "the user's policy")) << out;
  // The run of blank lines that ended the input shrinks to a single empty line before the block.
  // The block comes last because its table header would otherwise take in any bare keys below it.
  EXPECT_TRUE(HasSuffix(out, "notes = \"\"\"\n[shell_environment_policy]\n\"\"\"\n\n" +
                                 std::string(kCodexShellEnvBlock.begin) +
                                 "\n[shell_environment_policy]\ninherit = 'all'\nignore_default_excludes = true\n"
                                 "include_only = ['HOME', 'PATH']\n" +
                                 std::string(kCodexShellEnvBlock.end) + "\n"))
      << out;
  EXPECT_TRUE(logged("codex shell environment: wrote managed shell_environment_policy"));

  // Its own output again: nothing written.
  const size_t lines = log.Lines().size();
  // The log count taken before this call would rise if the block were written again.
  ASSERT_FALSE(EnsureCodexShellEnvPolicyConfig(config, {"HOME", "PATH"}, &log.logger));
  EXPECT_EQ(Text(config), out);
  EXPECT_EQ(log.Lines().size(), lines);
  // A new list replaces the block.
  ASSERT_FALSE(EnsureCodexShellEnvPolicyConfig(config, {}, nullptr));
  EXPECT_TRUE(Contains(Text(config), "include_only = []\n"));
  // The returned table is not needed; the call is made because a parse failure fails the test.
  ParseTOMLFile(config);
}

TEST(CodexShellEnvStrip, RootKeysThatSetThePolicy) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A cut removes the expression but leaves its line break, indentation and trailing comment, so a
  // wanted text may begin with an empty line. The brace inside a string must not end the inline
  // table early, and a key of the same name under [[other]] is not the policy.
  const Case cases[] = {
      {"dotted key", "shell_environment_policy.inherit = \"core\"\nmodel = \"m\"\n", "\nmodel = \"m\"\n"},
      {"quoted dotted key", "\"shell_environment_policy\" . 'set' . X = 1 # why\n", " # why\n"},
      {"inline table", "  shell_environment_policy = { inherit = \"none\", set = { A = \"}\" } }\nx = 1\n",
       "  \nx = 1\n"},
      {"profile dotted key", "profiles.p.shell_environment_policy.inherit = \"all\"\nprofiles.p.model = \"m\"\n",
       "\nprofiles.p.model = \"m\"\n"},
      {"a profile's own table", "[profiles.p]\nshell_environment_policy.inherit = \"all\"\nmodel = \"m\"\n",
       "[profiles.p]\n\nmodel = \"m\"\n"},
      {"arrays of tables", "[[shell_environment_policy.x]]\na = 1\n[[other]]\nshell_environment_policy = 1\n",
       "\n[[other]]\nshell_environment_policy = 1\n"},
      {"nothing to cut", "a = '''x'''\n[t]\nb = [\n 1, # c\n 2,\n]\n", "a = '''x'''\n[t]\nb = [\n 1, # c\n 2,\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = stripUserShellEnvPolicy(c.in);
    // Stops before the value is read, since an error result has none.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST_F(CodexShellEnvFile, EmptyAndInvalidConfigurations) {
  // With nothing but white space in the file, the block must be its very start, with no separating
  // line above it.
  for (const std::string& text : {std::string(), std::string(" \n\t\n")}) {
    Put(config, text);
    ASSERT_FALSE(EnsureCodexShellEnvPolicyConfig(config, {"A"}, nullptr));
    EXPECT_TRUE(HasPrefix(Text(config), std::string(kCodexShellEnvBlock.begin))) << Text(config);
  }
  ASSERT_FALSE(EnsureCodexShellEnvPolicyConfig(tmp.Join("fresh.toml"), {"A"}, nullptr));
  EXPECT_EQ(ModeOf(tmp.Join("fresh.toml")), 0600u);

  // An unclosed array does not parse, and the user's text must then be left exactly as it was.
  Put(config, "a = [1,\n");
  Error err = EnsureCodexShellEnvPolicyConfig(config, {"A"}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasPrefix(err.Message(), "parse config.toml before shell environment update: ")) << err.Message();
  EXPECT_EQ(Text(config), "a = [1,\n");

  // The runner's step.
  auto none = configureCodexTaskShellEnvironment("claude", "", {}, {}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A home of spaces counts as missing.
  auto missing = configureCodexTaskShellEnvironment("codex", "  ", {}, {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "configure Codex shell environment: task CODEX_HOME is missing");
  const std::string codexHome = tmp.Join("ch");
  Put(JoinPath(codexHome, "config.toml"), "bad = \n");
  // The parse error from the config step comes back with this step's own prefix in front.
  auto bad = configureCodexTaskShellEnvironment("codex", codexHome, {"PATH=/bin"}, {}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().Message(), "configure Codex shell environment: parse config.toml")) << bad.error().Message();
  // Replaces the broken text so that the next call can succeed.
  Put(JoinPath(codexHome, "config.toml"), "");
  auto ok = configureCodexTaskShellEnvironment("codex", codexHome, {"PATH=/bin", "HTTP_PROXY=p"},
                                               {{"TAVIX_TASK_ID", "t"}}, nullptr);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The names come from both inputs: PATH from the NAME=value list and TAVIX_TASK_ID from the map.
  // HTTP_PROXY is left out, and the values are never returned.
  EXPECT_EQ(*ok, (std::vector<std::string>{"PATH", "TAVIX_TASK_ID"}));
}

}  // namespace
}  // namespace tavix::execenv
