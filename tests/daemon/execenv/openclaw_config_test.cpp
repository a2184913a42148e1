/*
 * Checks how a configuration for one task is built on top of the user's own OpenClaw
 * configuration. A fake shell program stands in for the command line tool: tests store its answers
 * as files, run the preparation, then read the JSON written to the task's root and the list of
 * calls made. The preparation first asks where the user's file is, then for the agents, and for
 * the resolved configuration when the task brings its own servers. The tests follow each step
 * through its answers, fallbacks and error texts. The last test calls the text classifiers and the
 * snapshot decoder directly.
 */
#include "daemon/execenv/openclaw_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

namespace fs = std::filesystem;

// Parent directories are created as needed, and the default mode is readable and writable by the
// owner alone.
void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode changes; a script still open for writing could not be run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// A file that cannot be opened reads as "", so a missing call record simply means no calls.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::perms kExec = fs::perms::owner_all;

// A stand-in OpenClaw program: each command line answers from files named after its
// words ("config_file_.out", ".err", ".rc"); a command without an answer is unknown.
// Every call and the environment it got are recorded.
class FakeOpenclaw {
 public:
  // The script's printf repeats its format for each argument, so "config file" gives the key
  // "config_file_". It prints the stored error text and output, then exits with the stored code if
  // there is one. The unknown-command branch is reached only when neither a code nor an output is
  // stored. The file "pwd" is overwritten by each call, while the environment is kept per command.
  // The directory is placed in single quotes, so its path must not contain one.
  explicit FakeOpenclaw(const testsupport::TempHome& home, const std::string& name = "openclaw")
      : dir_(home.Join("fake-oc")), bin_(home.Join("bin/" + name)) {
    fs::create_directories(dir_);
    writeFile(bin_,
              "#!/bin/sh\n"
              "d='" + dir_ + "'\n"
              "key=$(printf '%s_' \"$@\")\n"
              "echo \"$*\" >> \"$d/calls\"\n"
              "env > \"$d/env.$key\"\n"
              "pwd > \"$d/pwd\"\n"
              "[ -f \"$d/$key.err\" ] && cat \"$d/$key.err\" >&2\n"
              "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
              "[ -f \"$d/$key.rc\" ] && exit $(cat \"$d/$key.rc\")\n"
              "[ -f \"$d/$key.out\" ] || { echo \"error: unknown command '$1'\" >&2; exit 1; }\n"
              "exit 0\n",
              kExec);
  }
  const std::string& bin() const { return bin_; }
  // The output file is written even when empty, which makes the command known. A zero code or an
  // empty error text writes nothing and also removes nothing, so the values of an earlier answer
  // to the same command stay in force until a test deletes those files.
  void answer(const std::string& command, const std::string& out, int rc = 0, const std::string& err = "") const {
    // This must build the same key as the script does: each space becomes "_" and one more is
    // added at the end, so "agents list --json" becomes "agents_list_--json_".
    const std::string key = dir_ + "/" + ReplaceAll(command, " ", "_") + "_";
    writeFile(key + ".out", out);
    if (rc != 0) writeFile(key + ".rc", std::to_string(rc));
    if (!err.empty()) writeFile(key + ".err", err);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const std::string& l : Split(readFile(dir_ + "/calls"), "\n")) {
      // The record ends with a line feed, so splitting yields an empty last piece, which is
      // dropped.
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  std::string envOf(const std::string& command) const {
    return readFile(dir_ + "/env." + ReplaceAll(command, " ", "_") + "_");
  }

 private:
  std::string dir_, bin_;
};

class OpenclawConfigTest : public ::testing::Test {
 protected:
  OpenclawConfigTest() : oc(home), root(home.Join("env-root")), work(home.Join("work")) {
    fs::create_directories(root);
    fs::create_directories(work);
    // This is just a path; the file does not exist until a test writes it, so having no user
    // configuration is the starting state.
    userConfig = home.Join(".openclaw/openclaw.json");
  }

  OpenclawConfigOptions options(const std::string& provider = "openclaw") const {
    OpenclawConfigOptions o;
    o.Bin = oc.bin();
    o.Provider = provider;
    return o;
  }
  Result<OpenclawConfig> prepare(const OpenclawConfigOptions& o) const {
    // The environment is passed in explicitly, so tests set variables on home.env and leave that
    // of the test process alone.
    return prepareOpenclawConfigIn(root, work, o, home.env);
  }
  Json written() const { return Json::parse(readFile(JoinPath(root, "openclaw-config.json"))); }

  // home has to come before oc, root and work, whose initialisers use it.
  testsupport::TempHome home;
  FakeOpenclaw oc;
  std::string root, work, userConfig;
};

TEST_F(OpenclawConfigTest, WithoutAUserConfigurationOnlyTheTasksSettingsAreWritten) {
  // The program names a path where no file exists; that absence on disk is what makes this the
  // case without a user configuration.
  oc.answer("config file", userConfig + "\n");
  OpenclawConfigOptions o = options();
  o.McpConfig = R"({"mcpServers":{"docs":{"url":"http://127.0.0.1:9/mcp"}}})";
  // The fields are host, port, token and the TLS flag. A token that is not empty is what yields
  // the "auth" object expected below.
  o.Gateway = {"gw.local", 18789, "tok", true};
  auto r = prepare(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->configPath, JoinPath(root, "openclaw-config.json"));
  EXPECT_EQ(r->includeRoot, "");
  EXPECT_EQ(written(), Json::parse(R"({
    "agents": {"defaults": {"workspace": ")" + work + R"("}},
    "mcp": {"servers": {"docs": {"url": "http://127.0.0.1:9/mcp"}}},
    "gateway": {"host": "gw.local", "port": 18789, "tls": true, "auth": {"mode": "token", "token": "tok"}}
  })"));
  struct stat st {};
  ASSERT_EQ(::stat(r->configPath.c_str(), &st), 0);
  // The file holds the gateway token, so no one but the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Comparing parsed JSON cannot see layout, so the indentation is checked on the raw text.
  EXPECT_TRUE(HasPrefix(readFile(r->configPath), "{\n  \"agents\": {\n    \"defaults\"")) << "two-space, sorted";
  EXPECT_EQ(oc.calls(), std::vector<std::string>{"config file"}) << "nothing else is read without a user file";
}

TEST_F(OpenclawConfigTest, TheUserFileIsIncludedOrReplacedByASnapshotWithoutItsServers) {
  writeFile(userConfig, "{}");
  // The path has to be found after a coloured log line and freed from its single quotes.
  oc.answer("config file", "\x1b[2mchecking\x1b[0m\n'" + userConfig + "'\n");
  // Entries that are not objects are dropped, and each remaining agent gets the task's work
  // directory: "coder" loses "/elsewhere", and "reviewer", which had none, gains one.
  oc.answer("config get agents.list --json",
            R"([{"id":"coder","workspace":"/elsewhere"}, "stray", 7, {"id":"reviewer"}])");
  // Just the top-level mcp.servers is taken out, and mcp goes with it once it is empty. The
  // "servers" under "other" is ordinary data and stays.
  oc.answer("config get --json",
            R"({"mcp":{"servers":{"mine":{"command":"x"}}},"models":{"a":1},"other":{"mcp":{"servers":1}}})");
  const Json agents = Json::parse(R"([{"id":"coder","workspace":")" + work + R"("},{"id":"reviewer","workspace":")" +
                                  work + R"("}])");

  // No managed servers: the user's own file, and its directory as include root.
  auto plain = prepare(options());
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->includeRoot, home.Join(".openclaw"));
  Json cfg = written();
  EXPECT_EQ(cfg["$include"], Json::array({userConfig}));
  EXPECT_EQ(cfg["agents"]["list"], agents);
  EXPECT_FALSE(cfg.contains("mcp"));
  EXPECT_FALSE(fs::exists(JoinPath(root, "openclaw-user-snapshot.json")));

  // Managed servers, even none: a snapshot without the user's servers.
  OpenclawConfigOptions o = options();
  // An empty object still counts as managed: "servers" is written as {}, and the user's own
  // servers must not come back through the include.
  o.McpConfig = "{}";
  auto managed = prepare(o);
  ASSERT_TRUE(managed) << managed.error().Message();
  EXPECT_EQ(managed->includeRoot, "");
  cfg = written();
  const std::string snap = JoinPath(root, "openclaw-user-snapshot.json");
  EXPECT_EQ(cfg["$include"], Json::array({snap}));
  EXPECT_EQ(cfg["mcp"], Json::parse(R"({"servers":{}})"));
  EXPECT_EQ(Json::parse(readFile(snap)), Json::parse(R"({"models":{"a":1},"other":{"mcp":{"servers":1}}})"));

  // A resolved configuration of null: nothing is included.
  oc.answer("config get --json", "null\n");
  managed = prepare(o);
  ASSERT_TRUE(managed) << managed.error().Message();
  EXPECT_FALSE(written().contains("$include"));
}

TEST_F(OpenclawConfigTest, AgentsFromTheRegistryOrOfNoObjectGiveNoAgentsList) {
  writeFile(userConfig, "{}");
  oc.answer("config file", userConfig);
  struct Case {
    const char* name;
    std::string agentsOut, agentsErr;
    int agentsRC;
    bool registry;
  };
  // A list without a single object gives no "list" key at all, not an empty one. In the second row
  // the registry does name an agent, and still no list is written.
  const Case cases[] = {
      {"only non-object entries", R"(["a", 1, null])", "", 0, false},
      {"missing key, registry lists agents", "", "Config path not found: agents.list", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc.answer("config get agents.list --json", c.agentsOut, c.agentsRC, c.agentsErr);
    oc.answer("agents list --json", R"([{"id":"from-registry"}])");
    auto r = prepare(options());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(written()["agents"].contains("list")) << written().dump();
  }
  // An older program without the registry subcommand counts as none.
  fs::remove(home.Join("fake-oc/agents_list_--json_.out"));
  // The answer to agents.list is still "not found" from the last row, so the registry is asked
  // again and the fake now rejects that command.
  auto r = prepare(options());
  ASSERT_TRUE(r) << r.error().Message();
  // Any other failure of the agents query fails the preparation.
  oc.answer("config get agents.list --json", "", 2, "permission denied");
  r = prepare(options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "read openclaw agents.list: openclaw config get agents.list --json: exit status 2 (stderr: permission "
            "denied)");
}

TEST_F(OpenclawConfigTest, ConfigFileOutputsAndTheirFailures) {
  // out, err and rc are what the fake answers to "config file"; error is the complete message
  // expected, compared for equality.
  struct Case {
    const char* name;
    std::string out, err;
    int rc;
    std::string error;  // "" succeeds
  };
  // Escapes and quotes are removed before a line is judged to be a path, so a line holding just a
  // colour code counts as empty output. An unset variable is an error and does not expand to
  // nothing, which would have turned the path into "/openclaw.json". In the error text the line
  // feed of the output appears in escaped form.
  const Case cases[] = {
      {"quoted path with escapes after logs", "log: starting\n\x1b[32m\"" + userConfig + "\"\x1b[0m\n", "", 0, ""},
      {"tilde path", "~/.openclaw/openclaw.json\n", "", 0, ""},
      {"only log lines", "starting\nready\n", "", 0,
       "locate openclaw active config: `openclaw config file` returned no whole-line config path in output "
       "\"starting\\nready\""},
      {"blank", " \x1b[0m \n", "", 0, "locate openclaw active config: `openclaw config file` returned empty output"},
      {"unset variable", "$OPENCLAW_STATE_DIR/openclaw.json\n", "", 0,
       "locate openclaw active config: expand $OPENCLAW_STATE_DIR in openclaw config path "
       "\"$OPENCLAW_STATE_DIR/openclaw.json\": environment variable is not set"},
      {"another failure", "", "boom", 3, "locate openclaw active config: openclaw config file: exit status 3 (stderr: boom)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc.answer("config file", c.out, c.rc, c.err);
    auto r = prepare(options());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // answer() leaves old error texts and codes in place, so without these removals the exit
    // status 3 of the last row would carry over to the answer below.
    fs::remove(home.Join("fake-oc/config_file_.err"));
    fs::remove(home.Join("fake-oc/config_file_.rc"));
  }
  // A variable that is set expands.
  home.env.Set("OC_DIR", home.Join(".openclaw"));
  oc.answer("config file", "${OC_DIR}/openclaw.json\n");
  writeFile(userConfig, "{}");
  oc.answer("config get agents.list --json", "[]");
  auto r = prepare(options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->includeRoot, home.Join(".openclaw"));
}

TEST_F(OpenclawConfigTest, ProgramsWithoutConfigFileFallBackToTheKnownPlaces) {
  // No answer for "config file": the fake rejects it as an unknown command.
  writeFile(home.Join(".clawdbot/moltbot.json"), "{}");
  // The agents query is still answered, so the fallback concerns nothing but finding the file.
  oc.answer("config get agents.list --json", "[]");
  auto r = prepare(options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(written()["$include"], Json::array({home.Join(".clawdbot/moltbot.json")}));

  // An earlier candidate that is a directory ends the discovery.
  fs::create_directories(home.Join(".openclaw/clawdbot.json"));
  r = prepare(options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().Message(), "locate openclaw active config: fallback after unsupported `openclaw "
                                             "config file` (openclaw config file: exit status 1 (stderr: error: "
                                             "unknown command 'config')): openclaw config path "))
      << r.error().Message();

  // OPENCLAW_CONFIG_PATH is the answer, existing or not.
  home.env.Set("OPENCLAW_CONFIG_PATH", "~/custom/oc.json");
  // The directory that failed the search a moment ago is still there, so success shows that the
  // variable is consulted before the candidates. The file it names does not exist, hence no
  // include.
  r = prepare(options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(written().contains("$include"));
  EXPECT_EQ(r->includeRoot, "");
}

TEST_F(OpenclawConfigTest, TheTasksServersAreCheckedStrictly) {
  struct Case {
    std::string raw;
    std::string error;  // "" passes
  };
  // A command of " " counts as missing, and so does a url that is not a string. Servers are
  // checked in key order and not in the order written: with "b" null and "a" wrong, the error
  // names "a".
  const Case cases[] = {
      {"", ""},
      {" null ", ""},
      {R"({"mcpServers":{}})", ""},
      {R"({"mcpServers":{"a":{"command":" x "},"b":{"url":"http://h"}}})", ""},
      {R"({"mcpServers":{"a":{"command":" "}}})",
       "render openclaw mcp_config: mcp_servers.a must declare either `command` (stdio) or `url` (http/sse)"},
      {R"({"mcpServers":{"b":null,"a":{"url":5}}})",
       "render openclaw mcp_config: mcp_servers.a must declare either `command` (stdio) or `url` (http/sse)"},
      {R"({"mcpServers":{"b":null}})", "render openclaw mcp_config: mcp_servers.b must be a JSON object"},
      {R"({"mcpServers":{"b":[1]}})", "render openclaw mcp_config: mcp_servers.b: "},
      {"{oops", "render openclaw mcp_config: parse mcp_config json: "},
  };
  oc.answer("config file", userConfig);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    OpenclawConfigOptions o = options();
    o.McpConfig = c.raw;
    auto r = prepare(o);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // The "mcp" key appears exactly when the task sends something: "" and " null " leave it out,
      // while an empty mcpServers object writes it.
      EXPECT_EQ(written().contains("mcp"), !TrimSpace(c.raw).empty() && TrimSpace(c.raw) != "null");
    } else {
      ASSERT_FALSE(r);
      // Some messages end in the JSON parser's own words, so just the start is compared.
      EXPECT_TRUE(HasPrefix(r.error().Message(), c.error)) << r.error().Message();
    }
  }
}

TEST_F(OpenclawConfigTest, TheDesktopAgentSeesItsOwnHomeOnly) {
  // The fake prints the variable's name and not a path. The test never sets that variable in
  // home.env, so the expansion has to use the environment prepared for the program.
  oc.answer("config file", "$OPENCLAW_CONFIG_PATH\n");
  auto r = prepare(options("vazazodiv"));
  ASSERT_TRUE(r) << r.error().Message();
  const std::string env = oc.envOf("config file");
  // The line feed in the search text makes the whole value match, not just its beginning.
  EXPECT_TRUE(Contains(env, "OPENCLAW_HOME=" + home.Join(".ziverer") + "\n")) << env;
  EXPECT_TRUE(Contains(env, "OPENCLAW_CONFIG_PATH=" + home.Join(".ziverer/ziverer.json") + "\n")) << env;
  EXPECT_FALSE(home.env.Lookup("OPENCLAW_HOME")) << "the daemon's environment is left alone";
  // The file "pwd" holds the directory of the latest call, with a line feed that is trimmed.
  EXPECT_EQ(TrimSpace(readFile(home.Join("fake-oc/pwd"))), home.Path()) << "commands run in the user's home";
}

TEST_F(OpenclawConfigTest, ZivererCopiesTheDesktopConfigurationInWhole) {
  // An installation: <root>/bin/ziverer, the embedded runtime and its module.
  FakeOpenclaw zv(home, "ziverer");
  const std::string install = home.Join("bin/..");
  writeFile(home.Join("openclaw/dist/plugin-sdk/config-runtime.js"), "export {}\n");
  const std::string snapshotOut = home.Join("snapshot.json");
  writeFile(home.Join("node/bin/node"), "#!/bin/sh\nenv > '" + home.Join("node.env") + "'\ncat '" + snapshotOut + "'\n",
            kExec);
  writeFile(home.Join(".ziverer/ziverer.json"), "{}");
  zv.answer("config get agents.list --json", R"([{"id":"desk"}])");
  // This input covers what is kept and what goes: "$include" is dropped, "servers" is replaced
  // while "other" beside it stays, and the model entry "keep" survives.
  writeFile(snapshotOut, R"({"exists":true,"valid":true,"issues":[],"sourceConfig":{
      "$include":["x.json"],"agents":{"defaults":{"models":{"keep":{"a":1},"m1":{"old":true}}}},
      "mcp":{"other":1,"servers":{"theirs":{}}}}})");
  OpenclawConfigOptions o = options("ziverer");
  o.Bin = zv.bin();
  // The blanks are trimmed, so this selects the existing entry "m1", whose old content gives way
  // to an empty object.
  o.Model = " m1 ";
  o.McpConfig = R"({"mcpServers":{"ours":{"command":"run"}}})";
  // A gateway is given here, yet the expected result has none: this provider's configuration
  // leaves it out.
  o.Gateway = {"gw", 1, "", false};
  auto r = prepare(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->includeRoot, "");
  EXPECT_EQ(written(), Json::parse(R"({"agents":{"defaults":{"models":{"keep":{"a":1},"m1":{}},"workspace":")" + work +
                                   R"("},"list":[{"id":"desk","workspace":")" + work +
                                   R"("}]},"mcp":{"other":1,"servers":{"ours":{"command":"run"}}}})"));
  const std::string nodeEnv = readFile(home.Join("node.env"));
  EXPECT_TRUE(Contains(nodeEnv, "OPENCLAW_CONFIG_FILE_NAME=ziverer.json\n")) << nodeEnv;
  EXPECT_TRUE(Contains(nodeEnv, "OPENCLAW_CONFIG_PATH=" + home.Join(".ziverer/ziverer.json") + "\n")) << nodeEnv;

  // Issues are joined with "; ". A path is trimmed and put before its message, an issue without a
  // path gives the message alone, and an empty issue adds nothing.
  writeFile(snapshotOut, R"({"exists":true,"valid":false,"issues":[{"path":" agents ","message":"bad"},{"path":"","message":"also"},{}]})");
  r = prepare(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read tavixai source config: config snapshot is invalid: agents: bad; also");
  (void)install;
}

// What a current openclaw (2026.9.6) answers: failed queries as JSON on standard
// output, "Unknown config path" for the legacy `agents.list` even when the user's file
// has one, and no form of `config get` for the whole configuration. The agents then
// come from the registry (no `agents.list` is written, which that version would
// reject), and the snapshot is made from the user's file itself.
TEST_F(OpenclawConfigTest, ACurrentProgramIsReadTheWayItAnswers) {
  // The leading // line means that a strict JSON parser would reject this file, so the reader has
  // to accept comments.
  writeFile(userConfig, "// mine\n{\"agents\":{\"list\":[{\"id\":\"main\"}]},\n \"$include\": [\"extra.json\", \"/abs/more.json\"],\n"
                        " \"mcp\":{\"servers\":{\"mine\":{\"command\":\"x\"}},\"keep\":1}}\n");
  oc.answer("config file", userConfig + "\n");
  // The reason stands on standard output and there is no error text, so the missing key is
  // recognised only if both streams are looked at.
  oc.answer("config get agents.list --json",
            R"({"ok": false, "error": {"type": "cli_error", "message": "Unknown config path: agents.list. Run openclaw config schema to inspect valid paths."}})",
            1);
  oc.answer("agents list --json", R"([{"id":"main","workspace":"/w","bindings":0,"isDefault":true}])");
  oc.answer("config get --json",
            "{\"ok\": false, \"error\": {\"type\": \"cli_error\", \"message\": \"Missing required argument \\\"path\\\".\\nTry: openclaw config get --help\"}}",
            1, "Missing required argument \"path\".\nTry: openclaw config get --help\n");
  OpenclawConfigOptions o = options();
  o.McpConfig = R"({"mcpServers":{"tavix":{"command":"tavix"}}})";
  auto r = prepare(o);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string snap = JoinPath(root, "openclaw-user-snapshot.json");
  const Json cfg = written();
  EXPECT_EQ(cfg["$include"], Json::array({snap}));
  EXPECT_FALSE(cfg["agents"].contains("list")) << cfg.dump();
  EXPECT_EQ(cfg["mcp"]["servers"], Json::parse(R"({"tavix":{"command":"tavix"}})"));
  // A relative include is made absolute against the user's directory, since the snapshot lies
  // elsewhere and "extra.json" would no longer be found beside it. mcp keeps "keep" and loses its
  // servers.
  EXPECT_EQ(Json::parse(readFile(snap)), Json::parse(R"({"agents":{"list":[{"id":"main"}]},"mcp":{"keep":1},
      "$include":[")" + home.Join(".openclaw/extra.json") + R"(","/abs/more.json"]})"));
  // The order shows that the program is still asked for the whole configuration first; reading the
  // file directly is the fallback.
  EXPECT_EQ(oc.calls(), (std::vector<std::string>{"config file", "config get agents.list --json", "agents list --json",
                                                  "config get --json"}));

  // A user file the snapshot cannot read fails the preparation with its reason.
  writeFile(userConfig, "{ not json");
  r = prepare(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().Message(), "read openclaw resolved config: parse openclaw config " + userConfig))
      << r.error().Message();
}

// A failing query's text carries what the program said, from either stream: its JSON
// answer's message and issues, or its last line, bounded and with credentials masked.
TEST_F(OpenclawConfigTest, FailureTextsCarryTheProgramsMessageFromEitherStream) {
  writeFile(userConfig, "{}");
  oc.answer("config file", userConfig);
  const std::string cmd = "read openclaw agents.list: openclaw config get agents.list --json: exit status 2";
  struct Case {
    const char* name;
    std::string out, err, want;
  };
  // Issues follow the message as "path: message". For plain text the last line is used, without
  // colours. When both streams say the same, it is shown once, as stderr. The 2000 letters are cut
  // to 500 plus an ellipsis.
  const Case cases[] = {
      {"JSON answer with issues",
       R"({"ok":false,"error":{"message":"OpenClaw config is invalid"},"issues":[{"path":"agents","message":"Unrecognized key: \"list\""}]})",
       "", cmd + " (output: OpenClaw config is invalid; agents: Unrecognized key: \"list\")"},
      {"plain text, last line", "loading plugins\nfatal: \x1b[31mbroken\x1b[0m\n", "", cmd + " (output: fatal: broken)"},
      {"a credential in the answer", R"({"error":"request failed: Authorization: Bearer sk-live-123456"})", "",
       cmd + " (output: request failed: Authorization: [REDACTED])"},
      {"both streams saying the same", R"({"error":{"message":"denied"}})", "denied\n", cmd + " (stderr: denied)"},
      {"both streams differing", "why\n", "denied\n", cmd + " (stderr: denied) (output: why)"},
      {"nothing said", "", "", cmd},
      {"a long answer", std::string(2000, 'x'), "", cmd + " (output: " + std::string(500, 'x') + "\u2026)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc.answer("config get agents.list --json", c.out, 2, c.err);
    // An empty error text does not replace the old one, so without this removal "nothing said"
    // would still report the "denied" of the row before it.
    if (c.err.empty()) fs::remove(home.Join("fake-oc/config_get_agents.list_--json_.err"));
    auto r = prepare(options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(OpenclawConfigTexts, FailureTestsAndSnapshotDecoding) {
  EXPECT_TRUE(isOpenclawConfigFileUnsupported("openclaw config file: exit status 1 (stderr: error: too many arguments for 'config')"));
  EXPECT_TRUE(isOpenclawConfigFileUnsupported("openclaw config file: Unknown thing"));
  EXPECT_FALSE(isOpenclawConfigFileUnsupported("openclaw config file: permission denied"));
  // The capitals show that letter case does not matter in this test of the text.
  EXPECT_TRUE(isOpenclawKeyMissing("Config key NOT SET"));
  EXPECT_TRUE(isOpenclawKeyMissing("openclaw config get agents.list --json: exit status 1 (output: Unknown config "
                                    "path: agents.list. Run openclaw config schema to inspect valid paths.)"));
  EXPECT_FALSE(isOpenclawKeyMissing("timeout"));
  EXPECT_TRUE(isOpenclawUnknownSubcommand("program does not recognize agents"));
  EXPECT_FALSE(isOpenclawUnknownSubcommand("denied"));

  // A null or absent part gives its own message, and an invalid snapshot is explained by its
  // issues: an empty issue adds nothing, while one with just a path gives ": p".
  struct Case {
    const char* out;
    std::string error;
  };
  for (const Case& c : {Case{"nope", "parse config snapshot: "}, Case{R"({"exists":false})", "config snapshot does not exist"},
                        Case{R"({"exists":true,"valid":true})", "config snapshot has no source config"},
                        Case{R"({"exists":true,"valid":false,"issues":[{}]})", "config snapshot is invalid"},
                        Case{R"({"exists":true,"valid":false,"issues":[{"path":"p"}]})", "config snapshot is invalid: p"},
                        Case{R"({"exists":true,"valid":true,"sourceConfig":{"a":1}})", ""}}) {
    auto r = decodeZiverERSourceConfig(c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.out;
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_TRUE(HasPrefix(r.error().Message(), c.error)) << r.error().Message();
      // An expected text ending in ": " is a prefix that the parser's words follow; every other
      // text must be the complete message, which rules out a stray suffix.
      if (!HasSuffix(c.error, ": ")) {
        EXPECT_EQ(r.error().Message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace tavix::execenv
