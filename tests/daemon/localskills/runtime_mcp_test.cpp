// The runtime MCP inventory over one fixture home holding every agent program's
// configuration (Claude Code with two enabled plugins, Codex TOML, OpenCode, Cursor,
// OpenClaw): the merge as byte-exact JSON, the listing, plugins and their paths.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/localskills/local_skills.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

// Sets up one home with the MCP configuration of several agent programs and checks how it is
// listed and how it is merged with an agent's own. SetUp runs before each TEST_F, and a test may
// then overwrite a file or variable, since each query builds a new LocalSkills. Servers come from
// the user's file first and then from enabled plugins, the first of a name winning; the merge lays
// the agent's servers over that. The two plain TESTs skip the home and give JSON straight to
// runtimeMcpTransport and runtimeMcpSummaries.
class RuntimeMcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "str" isn't an object and " " is a blank name: the merge passes both through, the listing
    // drops both.
    Write(".claude.json", R"({"mcpServers":{"a":{"command":"user-a"},"beta":{"url":"u","disabled":true},
      "Alpha":{"enabled":"no","type":"SSE"},"str":"x"," ":{}}})");
    // The plugins drop out for different reasons: q is switched off, z has a blank install path
    // and gone has no install record, so only p and r stay.
    Write(".claude/settings.json", R"({"enabledPlugins":{"p@m":true,"q@m":false,"r@m":true,"z@m":true,"gone@m":true}})");
    // p has three records, and the one with user scope, pb, is taken although it is neither first
    // nor last. r has no user record, and its padded path must be trimmed.
    Write(".claude/plugins/installed_plugins.json",
          R"({"plugins":{"p@m":[{"scope":"project","installPath":")" + home.Join("pa") +
              R"("},{"scope":"user","installPath":")" + home.Join("pb") + R"("},{"scope":"local","installPath":")" +
              home.Join("pc") + R"("}],"q@m":[{"scope":"user","installPath":")" + home.Join("pq") +
              R"("}],"r@m":[{"scope":"local","installPath":"  )" + home.Join("pr") +
              R"(  "}],"z@m":[{"scope":"user","installPath":"  "}]}})");
    // p: its manifest's blank name keeps "p"; a second MCP file inside, two outside.
    Write("pb/.claude-plugin/plugin.json",
          R"({"name":"  ","mcpServers":["extra.json","/etc/passwd","../pa/.mcp.json"]})");
    // Both names clash with others: "a" loses to the user's file, and "shared" wins over r's
    // because p comes first.
    Write("pb/.mcp.json", R"({"mcpServers":{"shared":{"command":"p-shared"},"a":{"command":"plugin-a"}}})");
    Write("pb/extra.json", R"({"mcpServers":{"pe":{"type":"sse","url":"http://pe"}}})");
    // "never" marks a source that must not be read: this folder is named only by a project record
    // and by the manifest's "../pa" path, and both are passed over.
    Write("pa/.mcp.json", R"({"mcpServers":{"never":{"command":"x"}}})");
    Write("pq/.mcp.json", R"({"mcpServers":{"never":{"command":"x"}}})");
    Write("pr/.claude-plugin/plugin.json", R"({"name":" Rplug "})");
    Write("pr/.mcp.json", R"({"mcpServers":{"shared":{"url":"ws://other"},"rs":{"type":"websocket","url":"ws://rs"}}})");

    // Covers values whose JSON form matters: a mixed array, a boolean, a date and inline tables.
    // remote has no type, while typed has one plus both kinds of header table.
    Write("codex/config.toml", R"(model = "x"
[mcp_servers.remote]
url = "https://r"
http_headers = { X = "1" }
[mcp_servers.typed]
url = "https://t"
type = "sse"
headers = { Y = "2" }
http_headers = { Z = "3" }
[mcp_servers.local]
command = "run"
args = ["-v", 2, 1.5]
enabled = true
since = 1979-05-27T07:32:00Z
)");
    home.env.Set("CODEX_HOME", " " + home.Join("codex") + " ");
    Write("xdg/opencode/opencode.json", R"({"mcp":{"u":{"type":"remote","url":"https://u"}}})");
    home.env.Set("XDG_CONFIG_HOME", home.Join("xdg"));
    Write(".cursor/mcp.json", R"({"mcpServers":{"c":{"url":"https://c?a=1&b=<2>"}}})");
    Write("claw/openclaw.json", R"({"mcp":{"servers":{"oc":{"command":"c"}}},"servers":{"top":{}}})");
    Write("state/openclaw.json", R"({"mcp":{"servers":{"wrong":{}}}})");
    // This names the file itself and takes precedence over the state directory, whose "wrong"
    // server would show if it were read.
    home.env.Set("CLAWDBOT_CONFIG_PATH", home.Join("claw/openclaw.json"));
    home.env.Set("OPENCLAW_STATE_DIR", home.Join("state"));
  }

  void Write(const std::string& rel, const std::string& content) {
    const std::string path = home.Join(rel);
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, content, 0644));
  }

  LocalSkills Inventory() { return LocalSkills(LocalSkillsDeps{home.env}); }

  testsupport::TempHome home;
};

TEST_F(RuntimeMcpTest, MergeGivesSortedCompactJSON) {
  // Names sort by byte value, so " " and "Alpha" come before "a"; keys inside each entry are
  // sorted too, which moves "disabled" ahead of "url" for beta.
  const std::string claudeServers =
      R"(" ":{},"Alpha":{"enabled":"no","type":"SSE"},"a":{"command":"user-a"},"beta":{"disabled":true,"url":"u"},)"
      R"("pe":{"type":"sse","url":"http://pe"},"rs":{"type":"websocket","url":"ws://rs"},)"
      R"("shared":{"command":"p-shared"},"str":"x")";
  struct Case {
    std::string provider, agent, want;
  };
  for (const Case& c : std::vector<Case>{
           // The agent's "a" replaces the user's; other top-level keys go.
           {"claude", R"({"mcpServers":{"a":{"command":"agent-a"}},"other":1})",
            R"({"mcpServers":{" ":{},"Alpha":{"enabled":"no","type":"SSE"},"a":{"command":"agent-a"},)"
            R"("beta":{"disabled":true,"url":"u"},"pe":{"type":"sse","url":"http://pe"},)"
            R"("rs":{"type":"websocket","url":"ws://rs"},"shared":{"command":"p-shared"},"str":"x"}})"},
           {"codebuddy", "{}", "{\"mcpServers\":{" + claudeServers + "}}"},
           {"claude", R"({"mcpServers":[1]})", "{\"mcpServers\":{" + claudeServers + "}}"},
           {"codex", R"({"mcpServers":{"mine":{"command":"m"}}})",
            R"({"mcpServers":{"local":{"args":["-v",2,1.5],"command":"run","enabled":true,)"
            R"("since":"1979-05-27T07:32:00Z"},"mine":{"command":"m"},)"
            R"("remote":{"headers":{"X":"1"},"http_headers":{"X":"1"},"type":"http","url":"https://r"},)"
            R"("typed":{"headers":{"Y":"2"},"http_headers":{"Z":"3"},"type":"sse","url":"https://t"}}})"},
           {"opencode", R"({"mcp":{"o":{"type":"local","command":["x"]}}})",
            R"({"mcpServers":{"o":{"command":["x"],"type":"local"},"u":{"type":"remote","url":"https://u"}}})"},
           {"cursor", R"({"mcp":{"o":{}}})", R"({"mcpServers":{"c":{"url":"https://c?a=1\u0026b=\u003c2\u003e"}}})"},
           {"cursor", " {} ", R"({"mcpServers":{"c":{"url":"https://c?a=1\u0026b=\u003c2\u003e"}}})"},
           {"openclaw", "{}", R"({"mcpServers":{"oc":{"command":"c"}}})"},
           // Nothing to merge: the configuration comes back byte for byte.
           {"claude", "  null ", "  null "},
           {"claude", " \n ", " \n "},
           {"kiro", "[not json", "[not json"},
           {"pi", R"({"mcpServers":{}})", R"({"mcpServers":{}})"},
       }) {
    Result<std::string> got = Inventory().mergeRuntimeAndAgentMcpConfig(c.provider, c.agent);
    ASSERT_TRUE(got) << c.provider << " " << c.agent << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.provider << " " << c.agent;
  }
  // Unlike blank or null text, these fail: the text must parse and its top level must be an
  // object.
  for (const std::string bad : {"[1]", "{", "\"text\""}) {
    Result<std::string> got = Inventory().mergeRuntimeAndAgentMcpConfig("cursor", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("parse agent MCP config: ")) << got.error().Message();
  }
}

TEST_F(RuntimeMcpTest, ListingKeepsTheFirstOfEachNameAndSortsIgnoringCase) {
  auto claude = Inventory().listRuntimeLocalMcpServers("claude");
  ASSERT_FALSE(claude.err) << claude.err.Message();
  ASSERT_TRUE(claude.supported);
  // Sorting ignores case, so "a" precedes "Alpha". The string "no" isn't a boolean and leaves
  // Alpha enabled. The name from r's manifest appears trimmed in the source.
  EXPECT_EQ(OrderedJson(*claude.items).dump(),
            R"([{"name":"a","transport":"stdio","source":"User config","enabled":true},)"
            R"({"name":"Alpha","transport":"sse","source":"User config","enabled":true},)"
            R"({"name":"beta","transport":"http","source":"User config","enabled":false},)"
            R"({"name":"pe","transport":"sse","source":"Claude Plugin · p","enabled":true},)"
            R"({"name":"rs","transport":"http","source":"Claude Plugin · Rplug","enabled":true},)"
            R"({"name":"shared","transport":"stdio","source":"Claude Plugin · p","enabled":true}])");

  // Codex entries are listed as written: no added type.
  auto codex = Inventory().listRuntimeLocalMcpServers("codex");
  ASSERT_TRUE(codex.items);
  EXPECT_EQ(OrderedJson(*codex.items).dump(),
            R"([{"name":"local","transport":"stdio","source":"User config","enabled":true},)"
            R"({"name":"remote","transport":"http","source":"User config","enabled":true},)"
            R"({"name":"typed","transport":"sse","source":"User config","enabled":true}])");

  // An unsupported provider gives an empty list here, not an absent one as the skills listing
  // does.
  auto kiro = Inventory().listRuntimeLocalMcpServers("kiro");
  EXPECT_FALSE(kiro.supported);
  EXPECT_FALSE(kiro.err);
  EXPECT_TRUE(kiro.items && kiro.items->empty());

  // A supported provider without a file has no servers.
  home.env.Set("XDG_CONFIG_HOME", home.Join("nothing"));
  auto opencode = Inventory().listRuntimeLocalMcpServers("opencode");
  EXPECT_TRUE(opencode.supported);
  EXPECT_TRUE(opencode.items && opencode.items->empty());
  // With no runtime file the agent's servers are still rewritten under "mcpServers", and other
  // top-level keys such as "x" are dropped.
  Result<std::string> merged = Inventory().mergeRuntimeAndAgentMcpConfig("opencode", R"({"mcp":{"o":{}},"x":1})");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, R"({"mcpServers":{"o":{}}})");
}

TEST_F(RuntimeMcpTest, BrokenUserFilesFailTheCallButLeaveTheProviderSupported) {
  Write("codex/config.toml", "[mcp_servers\n");
  // Well-formed JSON, but with an array at the top level, which is reported as a parse failure
  // just like the broken TOML.
  Write(".cursor/mcp.json", "[1,2]");
  struct Case {
    std::string provider, prefix;
  };
  for (const Case& c : std::vector<Case>{{"codex", "parse runtime MCP config: "},
                                         {"cursor", "parse runtime MCP config: "}}) {
    auto list = Inventory().listRuntimeLocalMcpServers(c.provider);
    EXPECT_TRUE(list.supported) << c.provider;
    ASSERT_TRUE(list.err) << c.provider;
    EXPECT_TRUE(list.err.Message().starts_with(c.prefix)) << list.err.Message();
    Result<std::string> merged = Inventory().mergeRuntimeAndAgentMcpConfig(c.provider, "{}");
    ASSERT_FALSE(merged) << c.provider;
    EXPECT_TRUE(merged.error().Message().starts_with(c.prefix)) << merged.error().Message();
  }
  // A directory where the file should be is a read failure, not a missing file.
  std::filesystem::remove(home.Join(".cursor/mcp.json"));
  // The path exists but can't be read as a file, so it must not be taken for an empty
  // configuration.
  std::filesystem::create_directories(home.Join(".cursor/mcp.json"));
  auto list = Inventory().listRuntimeLocalMcpServers("cursor");
  ASSERT_TRUE(list.err);
  EXPECT_TRUE(list.err.Message().starts_with("read runtime MCP config: ")) << list.err.Message();
}

TEST(RuntimeMcpTransport, ByTypeThenByKeys) {
  struct Case {
    const char* entry;
    const char* want;
  };
  // A known type decides, with case ignored, even against the keys: "stdio" with a url stays
  // stdio. An unknown or non-string type falls through to the keys, command before url, so type 7
  // with both gives stdio and "websocket" with a url gives http.
  for (const Case& c : std::vector<Case>{
           {R"({"type":"SSE"})", "sse"},
           {R"({"type":"streamable-http"})", "http"},
           {R"({"type":"remote"})", "http"},
           {R"({"type":"Http"})", "http"},
           {R"({"type":"local"})", "stdio"},
           {R"({"type":"stdio","url":"x"})", "stdio"},
           {R"({"command":"x"})", "stdio"},
           {R"({"type":"websocket","url":"x"})", "http"},
           {R"({"type":7,"command":"x","url":"y"})", "stdio"},
           {R"({})", "unknown"},
       }) {
    EXPECT_EQ(runtimeMcpTransport(Json::parse(c.entry)), c.want) << c.entry;
  }
}

TEST(RuntimeMcpSummaries, EnabledFlags) {
  // Either flag can switch a server off, so "dis" is off although enabled is true. Only real
  // booleans count, which leaves "word" and "notbool" on. The string entry and the blank name give
  // no summary.
  Json table = Json::parse(R"({"on":{},"off":{"enabled":false},"dis":{"enabled":true,"disabled":true},
    "word":{"enabled":"no"},"notbool":{"disabled":"yes"},"str":"x","  ":{}})");
  std::map<std::string, bool> got;
  for (const auto& s : runtimeMcpSummaries(table, "src")) got[s.Name] = s.Enabled;
  EXPECT_EQ(got, (std::map<std::string, bool>{
                     {"dis", false}, {"notbool", true}, {"off", false}, {"on", true}, {"word", true}}));
}

TEST_F(RuntimeMcpTest, EnabledPluginsAndComponentPaths) {
  std::vector<std::string> got;
  for (const auto& p : listEnabledClaudePlugins(home.Path())) got.push_back(p.ID + "|" + p.Name + "|" + p.InstallPath);
  EXPECT_EQ(got, (std::vector<std::string>{"p@m|p|" + home.Join("pb"), "r@m|Rplug|" + home.Join("pr")}));

  // Without the user record, the last record's folder.
  Write(".claude/plugins/installed_plugins.json",
        R"({"plugins":{"p@m":[{"scope":"project","installPath":"/A"},{"scope":"User","installPath":"/B"},)"
        R"({"scope":"local","installPath":"/C"}]}})");
  // Scope matching is case-sensitive: "User" doesn't count as the user record, so /C is chosen
  // over /B. The other plugins are still enabled but have lost their records, hence one result.
  auto plugins = listEnabledClaudePlugins(home.Path());
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].InstallPath, "/C");

  // The fixture creates no such folder; the paths are returned without having to exist.
  const std::string root = "/opt/plug";
  const std::vector<std::string> defaults = {"/opt/plug/skills"};
  struct Case {
    const char* raw;
    std::vector<std::string> want;
  };
  // The defaults come first in each result. Paths that are absolute or leave the root are dropped:
  // "x/../../y" cleans to "../y". "a/" loses its slash, "skills" repeats the default and is listed
  // once, and "." means the root itself. One non-string element voids the whole array, so even "a"
  // is lost in ["a",3].
  for (const Case& c : std::vector<Case>{
           {R"("./extra")", {"/opt/plug/skills", "/opt/plug/extra"}},
           {R"(["a","/elsewhere/b","../up","x/../../y","a/","  "])", {"/opt/plug/skills", "/opt/plug/a"}},
           {R"(["skills","."])", {"/opt/plug/skills", "/opt/plug"}},
           {R"({"path":"x"})", {"/opt/plug/skills"}},
           {R"(["a",3])", {"/opt/plug/skills"}},
           {R"("   ")", {"/opt/plug/skills"}},
           {"null", {"/opt/plug/skills"}},
       }) {
    EXPECT_EQ(claudePluginComponentPaths(root, Json::parse(c.raw), defaults), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace tavix::daemon
