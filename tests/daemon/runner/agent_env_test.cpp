/*
 * Checks which environment variables an agent process is started with and the helpers that decide
 * them. Most tests call buildAgentEnv through Build, with a fake host, config and task, and
 * compare the whole map, so an unexpected variable fails as surely as a missing one. Others cover
 * the helpers for blocked names, task tokens, log text, language, runtime config, traces, temp
 * directories and launch arguments. AgentSpawnEnvTest joins the steps: the runner's variables are
 * merged over the daemon's environment, unwanted names are dropped and duplicates are resolved.
 */
#include "daemon/runner/agent_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/child_env.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/captured_log.h"
#include "support/temp_home.h"
#include "task_runner_parts.h"

namespace tavix::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The daemon as buildAgentEnv sees it: installed at /opt/t/bin/tavix, PATH /usr/bin,
// home /home/u, no DingTalk program unless a test gives one.
agentEnvHost Host(std::string dws = "") {
  agentEnvHost host;
  // The include roots hold an empty entry and a repeated one, so that the composed list has
  // something to drop.
  host.env = Env::FromList({"PATH=/usr/bin", "HOME=/home/u", "OPENCLAW_INCLUDE_ROOTS=/a::/r:/a"});
  host.executable = [] { return Result<std::string>("/opt/t/bin/tavix"); };
  // Captures dws by value because the lambda is called after Host has returned.
  host.dwsPath = [dws](const Env&) { return dws; };
  return host;
}

Config Cfg() {
  Config cfg;
  cfg.ServerBaseURL = "https://tavix.example";
  cfg.HealthPort = 19514;
  return cfg;
}

Task ClaudeTask() {
  Task t;
  t.ID = "t1";
  t.AgentID = "a1";
  t.WorkspaceID = "w1";
  // The blanks around the token are deliberate: Identity expects it trimmed.
  t.AuthToken = "  tvt_task  ";
  t.Agent = AgentData{};
  t.Agent->Name = "Coder";
  return t;
}

// What a plain ClaudeTask gets through Build. PATH is the directory of the daemon's executable,
// then the inherited PATH, then .local/bin under the home directory.
envMap Identity() {
  return {{"TAVIX_TOKEN", "tvt_task"},      {"TAVIX_SERVER_URL", "https://tavix.example"},
          {"TAVIX_DAEMON_PORT", "19514"},   {"TAVIX_WORKSPACE_ID", "w1"},
          {"TAVIX_AGENT_NAME", "Coder"},    {"TAVIX_AGENT_ID", "a1"},
          {"TAVIX_TASK_ID", "t1"},          {"TAVIX_TASK_RUN_ID", "20260102T030405.000000006Z"},
          {"TAVIX_TASK_SLOT", "2"},         {"PATH", "/opt/t/bin:/usr/bin:/home/u/.local/bin"}};
}

// The agent name, run ID and slot 2 are the ones Identity expects, so change them together. A null
// env stands for a task without prepared directories. The default host is a temporary that lives
// until the call ends.
envMap Build(const Task& task, std::string_view provider, const execenv::Environment* env = nullptr,
             const Logger& logger = {}, const agentEnvHost& host = Host()) {
  return buildAgentEnv(task, provider, Cfg(), "Coder", "20260102T030405.000000006Z", 2, env, logger, host);
}

TEST(BuildAgentEnvTest, ClaudeTaskGetsIdentityHomesAndFilteredCustomEnv) {
  Task task = ClaudeTask();
  // Three kinds of entry are mixed here: names that are blocked whatever their case, names that
  // pass through, and HERMES_HOME, which is not blocked but is replaced by the environment's own
  // directory.
  task.Agent->CustomEnv = {{"path", "/evil"},
                           {"Tavix_Token", "tvx_stolen"},
                           {"TAVIX_SERVER_URL", "https://elsewhere"},
                           {"PELLUMO_TOKEN", "tvx_stolen_too"},
                           {"Pellumo_Server_Url", "https://elsewhere"},
                           {"TAVIX_CODEX_GATEWAY_KEY", "gk"},
                           {"XDG_CONFIG_HOME", "/custom/config"},
                           {"HERMES_HOME", "/custom/hermes"},
                           {"LD_PRELOAD", "/tmp/evil.so"},
                           {"NODE_OPTIONS", "--require /tmp/evil.js"},
                           {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
                           {"ANTHROPIC_MODEL", "m1"}};
  execenv::Environment env;
  env.TaskHome = "/e/home";
  env.HermesHome = "/e/hermes";
  env.CursorDataDir = "/e/cursor";
  testsupport::CapturedLog log;

  envMap want = Identity();
  // Insert does not overwrite, so PATH, TAVIX_TOKEN and TAVIX_SERVER_URL keep their Identity
  // values, which shows that the custom ones had no effect. HERMES_HOME is /e/hermes because the
  // prepared directory is applied over the custom value, the reverse of XDG_CONFIG_HOME.
  want.insert({{"HOME", "/e/home"},
                {"XDG_CACHE_HOME", "/e/home/.cache"},
                {"XDG_CONFIG_HOME", "/custom/config"},  // not protected: the agent's value wins
                {"XDG_DATA_HOME", "/e/home/.local/share"},
                {"XDG_STATE_HOME", "/e/home/.local/state"},
                {"npm_config_cache", "/e/home/.npm"},
                {"CURSOR_DATA_DIR", "/e/cursor"},
                {"TAVIX_CODEX_GATEWAY_KEY", "gk"},
                {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
                {"ANTHROPIC_MODEL", "m1"},
                {"HERMES_HOME", "/e/hermes"}});
  EXPECT_EQ(Build(task, "claude", &env, log.logger), want);

  // Joined into one text so that the checks do not depend on the order of the log lines.
  std::string lines;
  for (const auto& l : log.Lines()) lines += l + "\n";
  EXPECT_THAT(lines, HasSubstr("custom_env: blocked key skipped key=path"));
  // The key is logged in the spelling the agent used, not in a normalized one.
  EXPECT_THAT(lines, HasSubstr("key=Tavix_Token"));
  EXPECT_THAT(lines, HasSubstr("key=TAVIX_SERVER_URL"));
  EXPECT_THAT(lines, HasSubstr("key=PELLUMO_TOKEN"));
  EXPECT_THAT(lines, HasSubstr("key=Pellumo_Server_Url"));
  EXPECT_THAT(lines, HasSubstr("custom_env: blocked key skipped key=LD_PRELOAD"));
  EXPECT_THAT(lines, HasSubstr("custom_env: blocked key skipped key=NODE_OPTIONS"));
  // Only keys may be logged, not values. This substring also covers tvx_stolen_too, and "/evil"
  // below also covers /tmp/evil.so and /tmp/evil.js.
  EXPECT_THAT(lines, Not(HasSubstr("tvx_stolen")));
  EXPECT_THAT(lines, Not(HasSubstr("/evil")));
}

// Each row changes a plain task through setup and lists in extra the only variables that may be
// added to Identity.
TEST(BuildAgentEnvTest, RequestContextVariables) {
  struct Case {
    std::string name;
    std::function<void(Task&)> setup;
    envMap extra;
  };
  const std::vector<Case> cases = {
      {"plain task: identity and PATH only", [](Task&) {}, {}},
      {"channel task with empty ids and a blank decision token",
       [](Task& t) {
         // A channel ID alone brings in all three channel variables, with the unset IDs as empty
         // strings. The decision token differs: it is trimmed, and a blank one is left out
         // entirely.
         t.ChannelID = "c1";
         t.ChannelRepoDecisionToken = "  \t";
       },
       {{"TAVIX_CHANNEL_ID", "c1"}, {"TAVIX_CHANNEL_MESSAGE_ID", ""}, {"TAVIX_CHANNEL_THREAD_ROOT_ID", ""}}},
      {"channel task with a decision token",
       [](Task& t) {
         t.ChannelID = "c1";
         t.ChannelMessageID = "m1";
         t.ChannelThreadRootMsgID = "r1";
         // Trimmed to "dt" in the expected variable.
         t.ChannelRepoDecisionToken = " dt ";
       },
       {{"TAVIX_CHANNEL_ID", "c1"},
        {"TAVIX_CHANNEL_MESSAGE_ID", "m1"},
        {"TAVIX_CHANNEL_THREAD_ROOT_ID", "r1"},
        {"TAVIX_CHANNEL_REPO_DECISION_TOKEN", "dt"}}},
      {"decision token without a channel is ignored", [](Task& t) { t.ChannelRepoDecisionToken = "dt"; }, {}},
      {"autopilot run",
       [](Task& t) {
         t.AutopilotRunID = "ar";
         t.AutopilotID = "ap";
       },
       {{"TAVIX_AUTOPILOT_RUN_ID", "ar"}, {"TAVIX_AUTOPILOT_ID", "ap"}}},
      {"quick-create with two attachments",
       [](Task& t) {
         // The prompt is what marks a quick-create task; the task ID variable then repeats the
         // task's own ID, t1.
         t.QuickCreatePrompt = "make it";
         // Deliberately not in sorted order: the JSON array must keep the order given.
         t.QuickCreateAttachmentIDs = {"f2", "f1"};
       },
       {{"TAVIX_QUICK_CREATE_TASK_ID", "t1"}, {"TAVIX_QUICK_CREATE_ATTACHMENT_IDS", R"(["f2","f1"])"}}},
      {"quick-create without attachments", [](Task& t) { t.QuickCreatePrompt = "make it"; },
       {{"TAVIX_QUICK_CREATE_TASK_ID", "t1"}}},
  };
  // A new task per row, so that no setup leaks into the next one.
  for (const Case& c : cases) {
    Task task = ClaudeTask();
    c.setup(task);
    envMap want = Identity();
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(Build(task, "claude"), want) << c.name;
  }
}

TEST(BuildAgentEnvTest, PathIsComposedFromWhatResolves) {
  struct Case {
    std::string name;
    agentEnvHost host;
    std::optional<std::string> path;
  };
  agentEnvHost noExe = Host();
  noExe.executable = [] { return Result<std::string>(Fail(NewError("no executable"))); };
  // Without an executable, a home or a dws program there is nothing to add, so PATH is left out of
  // the map altogether instead of repeating the host's /usr/bin.
  agentEnvHost nothing = noExe;
  nothing.env = Env::FromList({"PATH=/usr/bin"});
  const std::vector<Case> cases = {
      {"all three", Host("/opt/dws/bin/dws"), "/opt/t/bin:/usr/bin:/home/u/.local/bin:/opt/dws/bin"},
      {"no executable", noExe, "/usr/bin:/home/u/.local/bin"},
      {"nothing resolves", nothing, std::nullopt},
  };
  for (const Case& c : cases) {
    envMap got = Build(ClaudeTask(), "claude", nullptr, {}, c.host);
    // Uses find because operator[] would insert an empty PATH and hide the difference between
    // absent and empty.
    auto it = got.find("PATH");
    EXPECT_EQ(it == got.end() ? std::nullopt : std::optional<std::string>(it->second), c.path) << c.name;
  }
}

TEST(BuildAgentEnvTest, DesktopAgentsAndOpenclawPaths) {
  execenv::Environment env;
  env.OpenclawConfigPath = "/e/openclaw-config.json";
  env.OpenclawIncludeRoot = "/r";

  // The provider vazazodiv shares the .ziverer directory and file name. With operator[] a missing
  // variable reads as an empty string and fails the comparison; absence itself is checked with
  // count.
  envMap v = Build(ClaudeTask(), "vazazodiv", &env);
  EXPECT_EQ(v["OPENCLAW_CONFIG_PATH"], "/e/openclaw-config.json");  // the environment's path is kept
  EXPECT_EQ(v["OPENCLAW_HOME"], "/home/u/.ziverer");
  EXPECT_EQ(v["OPENCLAW_STATE_DIR"], "/home/u/.ziverer");
  EXPECT_EQ(v["OPENCLAW_CONFIG_FILE_NAME"], "ziverer.json");
  // The environment's root /r comes first, then the host's /a::/r:/a without its empty entry and
  // repeats, which leaves /r:/a.
  EXPECT_EQ(v["OPENCLAW_INCLUDE_ROOTS"], "/r:/a");
  EXPECT_EQ(v.count("TAVIX_NO_ENV_DIAGNOSTICS"), 0u);

  // With no environment the config path is derived from the home directory. The include roots are
  // not set either, although the host has a list, because there is no root to put in front.
  envMap z = Build(ClaudeTask(), "ziverer");
  EXPECT_EQ(z["OPENCLAW_CONFIG_PATH"], "/home/u/.ziverer/ziverer.json");
  EXPECT_EQ(z["TAVIX_NO_ENV_DIAGNOSTICS"], "1");
  EXPECT_EQ(z.count("OPENCLAW_INCLUDE_ROOTS"), 0u);

  // Without HOME the desktop paths cannot be built, and the diagnostics switch is left out along
  // with them.
  agentEnvHost homeless = Host();
  homeless.env = Env::FromList({"PATH=/usr/bin"});
  envMap h = Build(ClaudeTask(), "ziverer", nullptr, {}, homeless);
  EXPECT_EQ(h.count("OPENCLAW_HOME"), 0u);
  EXPECT_EQ(h.count("TAVIX_NO_ENV_DIAGNOSTICS"), 0u);
  EXPECT_EQ(Build(ClaudeTask(), "claude").count("OPENCLAW_HOME"), 0u);
}

TEST(AgentEnvTest, BlockedNames) {
  // Matching ignores case but needs the whole name or a prefix that ends in an underscore: PATH2,
  // MYHOME, OLD_PRELOAD, ENVIRONMENT and a bare PELLUMO all pass. The gateway names are exceptions
  // within the otherwise blocked TAVIX_ and PELLUMO_ prefixes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PATH", true},          {"path", true},          {"Home", true},
      {"TMPDIR", true},        {"ZDOTDIR", true},       {"CODEX_HOME", true},
      {"OPENCLAW_INCLUDE_ROOTS", true},                 {"cursor_mcp_auth_source", true},
      {"TAVIX_TOKEN", true},   {"tavix_token", true},   {"TAVIX_DAEMON_CONTROL_SECRET", true},
      {"TAVIX_GATEWAY_TASK_ID", false},                 {"tavix_claude_gateway_key", false},
      {"TAVIX_CODEX_GATEWAY_BASE_URL", false},          {"PATH2", false},
      {"MYHOME", false},       {"XDG_CONFIG_HOME", false}, {"HERMES_HOME", false},
      {"npm_config_cache", false},
      // The former prefix is read as TAVIX_ by the tavix the agent runs.
      {"PELLUMO_TOKEN", true}, {"pellumo_server_url", true}, {"PELLUMO_DAEMON_CONTROL_SECRET", true},
      {"PELLUMO_CLAUDE_GATEWAY_KEY", false},             {"PELLUMO", false},
      // The loader and interpreter start-up variables run code before the agent does.
      {"LD_PRELOAD", true},    {"LD_LIBRARY_PATH", true}, {"ld_audit", true},
      {"DYLD_INSERT_LIBRARIES", true},                  {"NODE_OPTIONS", true},
      {"BASH_ENV", true},      {"ENV", true},           {"PYTHONSTARTUP", true},
      {"PERL5OPT", true},      {"RUBYOPT", true},
      // The agent programs' own settings and model base URLs are a feature.
      {"CLAUDE_CONFIG_DIR", false},                     {"ANTHROPIC_BASE_URL", false},
      {"OPENAI_BASE_URL", false},                       {"ENVIRONMENT", false},
      {"OLD_PRELOAD", false},  {"NODE_ENV", false},
  };
  for (const auto& [name, blocked] : cases) EXPECT_EQ(isBlockedEnvKey(name), blocked) << name;

  // An empty map yields no value at all rather than an empty map.
  EXPECT_FALSE(sanitizeAgentEnv({}).has_value());
  EXPECT_EQ(sanitizeAgentEnv({{"Path", "x"}, {"FOO", "1"}, {"TAVIX_GATEWAY_TASK_ID", "g"}}),
            (envMap{{"FOO", "1"}, {"TAVIX_GATEWAY_TASK_ID", "g"}}));
}

TEST(AgentEnvTest, IncludeRoots) {
  // Traced: start with /r, add /a, skip the empty entry, skip /r and /a as already present.
  EXPECT_EQ(composeOpenclawIncludeRoots("/r", "/a::/r:/a"), "/r:/a");
  EXPECT_EQ(composeOpenclawIncludeRoots("R", "A::R:A:B"), "R:A:B");
  EXPECT_EQ(composeOpenclawIncludeRoots("R", ""), "R");
  // Without a root of its own the result is no value, even though the inherited list is not empty.
  EXPECT_EQ(composeOpenclawIncludeRoots("", "A"), std::nullopt);
}

// Only the prefix is checked, and with its case: a bare "tvt_" is accepted while "TVT_abc" is
// refused. Trimming comes first, so a token of blanks counts as missing. The errors name the task
// ID and not the token.
TEST(AgentEnvTest, TaskTokenChecks) {
  struct Case {
    std::string token;
    std::string credential;  // "" when refused
    std::string error;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"tvt_abc", "tvt_abc", "", "task_token"},
      {"  tvt_abc\n", "tvt_abc", "", "task_token"},
      {"tvt_", "tvt_", "", "task_token"},
      {"", "", "refusing to spawn agent: task has no task-scoped auth_token (task_id=t1)", "missing"},
      {" \t ", "", "refusing to spawn agent: task has no task-scoped auth_token (task_id=t1)", "missing"},
      {"tavix_pat_user", "", "refusing to spawn agent: task auth_token is not a task token (task_id=t1)",
       "non_task_token"},
      {"TVT_abc", "", "refusing to spawn agent: task auth_token is not a task token (task_id=t1)",
       "non_task_token"},
  };
  for (const Case& c : cases) {
    Task task = ClaudeTask();
    task.AuthToken = c.token;
    auto got = agentTaskCredential(task);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.token << ": " << got.error().Message();
      EXPECT_EQ(*got, c.credential);
    } else {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // The type is checked for refused tokens as well, since it must classify them without failing.
    EXPECT_EQ(taskAuthTokenType(task), c.type) << c.token;
  }
}

TEST(AgentEnvTest, LogHelpers) {
  // Sorted by byte value, so capitals come before small letters; "A" and "a" stay separate keys.
  EXPECT_THAT(customEnvKeys({{"B", "1"}, {"a", "2"}, {"A", "3"}}), ElementsAre("A", "B", "a"));
  EXPECT_THAT(customEnvKeys({}), IsEmpty());

  Task task = ClaudeTask();
  EXPECT_EQ(taskAgentName(task), "Coder");
  // A blank name and a missing agent both fall back to "Agent".
  task.Agent->Name = "   ";
  EXPECT_EQ(taskAgentName(task), "Agent");
  task.Agent.reset();
  EXPECT_EQ(taskAgentName(task), "Agent");

  std::string text(240, 'x');
  text[10] = '\n';
  std::string cut = truncateLog("  " + text + "  ", 200);
  // The outer blanks go first and the newline becomes a space, then the text is cut to 200
  // characters: 10 + 1 + 189. The ellipsis comes on top of the limit.
  EXPECT_EQ(cut, std::string(10, 'x') + " " + std::string(189, 'x') + "…");
  EXPECT_EQ(truncateLog(" a\nb ", 200), "a b");

  // Nine fraction digits are expected, so 6 nanoseconds must appear as 000000006; a clock type
  // with coarser ticks would lose them.
  SysTime t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
              std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::nanoseconds(6);
  EXPECT_EQ(newTraceRunID(t), "20260102T030405.000000006Z");
}

TEST(AgentEnvTest, VisibleLanguage) {
  Task task = ClaudeTask();
  EXPECT_EQ(detectVisibleLanguage(task), "en");
  // The byte \xff is not valid UTF-8; detection must get past it and still answer "en".
  task.TriggerCommentContent = "please fix \xff the build";
  EXPECT_EQ(detectVisibleLanguage(task), "en");
  // One Han character in one of the texts is enough, even with the English comment still set.
  task.ChatMessage = "ok 修";
  EXPECT_EQ(detectVisibleLanguage(task), "zh");
  task.ChatMessage = "こんにちは";  // kana are not Han
  EXPECT_EQ(detectVisibleLanguage(task), "en");
}

// The mode comes back as it was written, even one that draws a warning such as "cloud"; the
// fallback to local is only announced in the log here. The pin is filled in gateway mode only, so
// the host given with mode "local" is dropped. Gateway mode without a gateway object gives an
// empty pin and no warning.
TEST(AgentEnvTest, OpenclawRuntimeConfig) {
  struct Case {
    std::string raw;
    std::string mode;
    execenv::OpenclawGatewayPin pin;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"", "", {}, ""},
      {"{", "", {}, "openclaw runtime_config: parse failed; falling back to local mode"},
      {R"({"mode":"cloud"})", "cloud", {}, "openclaw runtime_config: unrecognized mode; falling back to local mode"},
      {R"({"mode":"local","gateway":{"host":"h"}})", "local", {}, ""},
      {R"({"mode":"gateway"})", "gateway", {}, ""},
      {R"({"mode":"gateway","gateway":{"host":"gw","port":18789,"token":"k","tls":true}})", "gateway",
       {"gw", 18789, "k", true}, ""},
  };
  for (const Case& c : cases) {
    testsupport::CapturedLog log;
    auto [mode, pin] = decodeOpenclawRuntimeConfig(c.raw, log.logger);
    EXPECT_EQ(mode, c.mode) << c.raw;
    EXPECT_EQ(pin.Host, c.pin.Host) << c.raw;
    EXPECT_EQ(pin.Port, c.pin.Port) << c.raw;
    EXPECT_EQ(pin.Token, c.pin.Token) << c.raw;
    EXPECT_EQ(pin.TLS, c.pin.TLS) << c.raw;
    auto lines = log.Lines();
    if (c.warning.empty()) {
      EXPECT_THAT(lines, IsEmpty()) << c.raw;
    } else {
      // Has to be an ASSERT: lines[0] below would be out of range if nothing had been logged.
      ASSERT_EQ(lines.size(), 1u) << c.raw;
      EXPECT_THAT(lines[0], HasSubstr(c.warning));
    }
  }
}

TEST(AgentEnvTest, DisplayTrace) {
  std::vector<std::string> seen;
  agent::TraceCallback cb = [&](const std::string& ch, const std::string& content, const std::string& raw) {
    seen.push_back(ch + "|" + content + "|" + raw);
  };
  emitDaemonDisplayTrace(cb, "status", "Plan mode unavailable", "a<b");
  emitDaemonDisplayTrace(cb, "plan_stage", "Plan mode", "", Json{{"stage", "approved"}});
  // An empty callback must be skipped, since calling an empty std::function throws. It also adds
  // nothing to seen, which stays at two entries.
  emitDaemonDisplayTrace(nullptr, "status", "t", "c");
  EXPECT_THAT(seen, ElementsAre(R"(display_event|{"content":"a\u003cb","title":"Plan mode unavailable","type":"status"}|)",
                                R"(display_event|{"content":"","metadata":{"stage":"approved"},"title":"Plan mode","type":"plan_stage"}|)"));
}

TEST(AgentEnvTest, TaskTempDir) {
  testsupport::TempHome home;
  // Gives the base directory choice a TMPDIR of the test's own instead of the process's.
  Env env = Env::FromList({"TMPDIR=" + home.Path()});
  EXPECT_EQ(ensureTaskTempDir("", "w", "t", env).error().Message(), "env root is empty");
  // An ID made only of blanks is refused like an empty one.
  EXPECT_EQ(ensureTaskTempDir("/e", " ", "t", env).error().Message(), "workspace id is empty");
  EXPECT_EQ(ensureTaskTempDir("/e", "w", " ", env).error().Message(), "task id is empty");

  auto dir = ensureTaskTempDir("/e", "w", "t", env);
  ASSERT_TRUE(dir) << dir.error().Message();
  // The parent is compared with the helper's answer, not with TMPDIR, because the helper may
  // choose another base.
  EXPECT_EQ(PathDir(*dir), socketSafeTempBaseDir(env));
  EXPECT_TRUE(HasPrefix(PathBase(*dir), "tavix-task-"));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. What remains must be 0700, so only the owner
  // can enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::rmdir(dir->c_str());
}

TEST(AgentEnvTest, RunnerAdditionsWinAndCopyOnlyGatewayPins) {
  // The custom TMPDIR is there to be overwritten: the runner's directory must win for TMPDIR and
  // be set for TMP and TEMP too.
  envMap out = {{"TAVIX_TOKEN", "tvt_a"}, {"TMPDIR", "/custom"}};
  // Two entries must not be copied: the gateway task ID because it is empty, and ANTHROPIC_MODEL
  // because it is not a gateway variable.
  const envMap shared = {{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "http://127.0.0.1:47820"},
                         {"TAVIX_CLAUDE_GATEWAY_KEY", "sk"},
                         {"TAVIX_GATEWAY_TASK_ID", ""},
                         {"ANTHROPIC_MODEL", "m"}};
  applyAgentRunEnv(out, {&shared, "tvt_a", "/tmp/tavix-task-x", "/state/agent-zdotdir"});
  EXPECT_EQ(out, (envMap{{"TAVIX_TOKEN", "tvt_a"},
                         {"TAVIX_CLAUDE_GATEWAY_BASE_URL", "http://127.0.0.1:47820"},
                         {"TAVIX_CLAUDE_GATEWAY_KEY", "sk"},
                         {"TMPDIR", "/tmp/tavix-task-x"},
                         {"TMP", "/tmp/tavix-task-x"},
                         {"TEMP", "/tmp/tavix-task-x"},
                         {"ZDOTDIR", "/state/agent-zdotdir"}}));
}

// What the agent process finally sees: the daemon's environment without its own
// credentials, with the task's variables and the control port and secret on top.
class AgentSpawnEnvTest : public ::testing::Test, protected runnertest::TaskRunnerParts {};

// The secrets are planted in the daemon's own environment under the current prefix, the former one
// and a lower-case spelling. The test then follows the list through the merge to the entries the
// child would receive.
TEST_F(AgentSpawnEnvTest, DaemonCredentialsNeverReachTheAgent) {
  home.env.Set("TAVIX_TOKEN", "tvx_daemon_secret");
  home.env.Set("PELLUMO_TOKEN", "tvx_legacy_secret");
  home.env.Set("pellumo_server_url", "https://legacy");
  home.env.Set("LANG", "C.UTF-8");
  TaskRunner& runner = Make();

  Task task = ClaudeTask();
  task.Agent->CustomEnv = {{"PELLUMO_HINT", "agent's own"}};
  envMap vars = runner.agentEnvForRun(task, "claude", "Coder", "run-1", 0, nullptr,
                                      {nullptr, "tvt_task", "/tmp/tavix-task-y", ""}, log.logger);
  // What the spawned child sees: of two entries of one name the later one (the
  // process's own TMPDIR, for one, is replaced by the task's).
  std::vector<std::string> child = DedupEnv(agent::mergeEnv(home.env.List(), vars, runner.agentEnvUnset()));

  // Compares the full name up to the first "=", so a name that merely starts alike does not match.
  // A variable that is absent gives nullopt, which differs from one that is set but empty.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& e : child)
      if (e.substr(0, e.find('=')) == name) return e.substr(e.find('=') + 1);
    return std::nullopt;
  };
  EXPECT_EQ(value("TAVIX_TOKEN"), "tvt_task");
  // The port and secret are those of the bound control server, not the HealthPort that
  // buildAgentEnv puts in from the config in the tests above.
  EXPECT_EQ(value("TAVIX_DAEMON_PORT"), std::to_string(runnertest::kBoundControlPort));
  EXPECT_EQ(value("TAVIX_DAEMON_CONTROL_SECRET"), std::string(runnertest::kBoundControlSecret));
  EXPECT_EQ(value("PELLUMO_TOKEN"), std::nullopt);
  EXPECT_EQ(value("pellumo_server_url"), std::nullopt);
  // The former prefix is read as TAVIX_, so a custom one is blocked like TAVIX_HINT.
  EXPECT_EQ(value("PELLUMO_HINT"), std::nullopt);
  EXPECT_EQ(value("LANG"), "C.UTF-8");
  EXPECT_EQ(value("TMPDIR"), "/tmp/tavix-task-y");
  // Searches whole entries, so a secret that had been copied under some other name would be found
  // too.
  for (const auto& e : child) {
    EXPECT_THAT(e, Not(HasSubstr("tvx_daemon_secret")));
    EXPECT_THAT(e, Not(HasSubstr("tvx_legacy_secret")));
  }
  EXPECT_TRUE(LogHas("agent spawn env prepared"));
  EXPECT_TRUE(LogHas("task_auth_token_type=task_token"));
  // The log lists the custom keys as the agent gave them, including this one, which is then
  // blocked.
  EXPECT_TRUE(LogHas("custom_env_keys=PELLUMO_HINT"));
}

}  // namespace
}  // namespace tavix::daemon

namespace tavix::daemon {
namespace {

// The profile option is removed only when the second argument is true, in both spellings. The
// two-word form loses the flag and its value: "--verbose -p work --x" becomes "--verbose --x".
TEST(HermesLaunchArgsTest, ProfileSelectionLeavesOnlyWithTheTaskHome) {
  const std::vector<std::string> twoWords = {"--verbose", "-p", "work", "--x"};
  const std::vector<std::string> inlineForm = {"--profile=work", "--x"};
  EXPECT_EQ(hermesLaunchArgs(twoWords, false), twoWords);
  EXPECT_EQ(hermesLaunchArgs(twoWords, true), (std::vector<std::string>{"--verbose", "--x"}));
  EXPECT_EQ(hermesLaunchArgs(inlineForm, true), (std::vector<std::string>{"--x"}));
  // "Bad" is not accepted as a profile name, so the pair is passed on unchanged instead of being
  // removed.
  EXPECT_EQ(hermesLaunchArgs({"-p", "Bad"}, true), (std::vector<std::string>{"-p", "Bad"}));
}

}  // namespace
}  // namespace tavix::daemon
