// auth and config commands, run as a user types them, against a temporary HOME and
// the fake server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/auth/login_flows.h"
#include "cmd/bootstrap.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using testing::runTavix;
using testsupport::FakeServer;
using testsupport::Reply;
using testsupport::TempHome;

class CommandsTest : public ::testing::Test {
 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    std::vector<std::string> list = home.env.List();
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
  }
  testing::RunResult tavix(std::vector<std::string> args, std::vector<std::string> extra = {},
                           std::string workDir = "/tmp") {
    args.insert(args.begin(), "tavix");
    return runTavix(args, env(std::move(extra)), std::move(workDir));
  }
  std::string configPath() { return home.Join(".tavix/config.json"); }
  std::string configText() {
    auto t = ReadFile(configPath());
    return t ? *t : "";
  }
  TempHome home;
};

TEST_F(CommandsTest, ConfigSetAndShow) {
  auto r = tavix({"config", "set", "poll_interval", "10s"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Set poll_interval = 10s\n");
  EXPECT_EQ(tavix({"config", "set", "agent_timeout", "0s"}).code, 0);
  EXPECT_EQ(tavix({"config", "set", "heartbeat_interval", " 15s "}).code, 0);
  EXPECT_EQ(tavix({"config", "set", "channel", "beta"}).code, 0);

  auto show = tavix({"config", "show"});
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(show.out,
            "Config file: " + configPath() + "\n"
            "server_url:                        (not set)\n"
            "app_url:                           (not set)\n"
            "workspace_id:                      (not set)\n"
            "update_manifest_url:               (not set)\n"
            "channel:                           beta\n"
            "device_name:                       (not set)\n"
            "runtime_name:                      (not set)\n"
            "max_concurrent_tasks:              (not set)\n"
            "poll_interval:                     10s\n"
            "heartbeat_interval:                15s\n"
            "agent_timeout:                     0s (disabled)\n"
            "codex_semantic_inactivity_timeout: (not set)\n"
            "codex_handshake_timeout:           (not set)\n"
            "disable_auto_update:               false\n"
            "auto_update_check_interval:        (not set)\n");
  EXPECT_EQ(tavix({"config"}).out, show.out);

  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.Join(".tavix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(home.Join(".tavix"))) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }

  EXPECT_EQ(tavix({"config", "set", "agent_timeout", ""}).code, 0);
  EXPECT_NE(tavix({"config", "show"}).out.find("agent_timeout:                     (not set)\n"),
            std::string::npos);
  EXPECT_EQ(configText().find("agent_timeout"), std::string::npos);
}

TEST_F(CommandsTest, RejectedValuesLeaveTheFileByteIdentical) {
  ASSERT_EQ(tavix({"config", "set", "poll_interval", "10s"}).code, 0);
  const std::string before = configText();
  struct Case {
    std::string key, value, err;
  };
  const std::vector<Case> cases = {
      {"poll_interval", "0s",
       "poll_interval must be positive (got 0s); use `config set poll_interval \"\"` to clear it"},
      {"poll_interval", " 15s ",
       "poll_interval must be a duration (e.g. 10s, 500ms): \" 15s \" is not a duration (a number and a "
       "unit, such as 90s, 5m or 1h30m)"},
      {"heartbeat_interval", "fast",
       "heartbeat_interval must be a duration (e.g. 10s, 500ms): \"fast\" is not a duration (a number and "
       "a unit, such as 90s, 5m or 1h30m)"},
      {"agent_timeout", "10",
       "agent_timeout must be a duration (e.g. 10m, 0s to disable): \"10\" is not a duration (a number "
       "and a unit, such as 90s, 5m or 1h30m)"},
      {"heartbeat_interval", "-1m30s",
       "heartbeat_interval must be positive (got -1m30s); use `config set heartbeat_interval \"\"` "
       "to clear it"},
      {"agent_timeout", "-5s",
       "agent_timeout must be >= 0 (got -5s); use 0s to disable the cap or \"\" to clear the "
       "persisted value"},
      {"disable_auto_update", "yes", "disable_auto_update must be 'true' or 'false' (got \"yes\")"},
      {"max_concurrent_tasks", "-1", "max_concurrent_tasks must be >= 0 (got -1)"},
      {"max_concurrent_tasks", "many",
       "max_concurrent_tasks must be an integer: \"many\" is not a whole number"},
      {"max_concurrent_tasks", "99999999999999999999",
       "max_concurrent_tasks must be an integer: \"99999999999999999999\" is out of range"},
      {"token", "x",
       "unknown config key \"token\" (supported: server_url, app_url, workspace_id, "
       "update_manifest_url, device_name, runtime_name, max_concurrent_tasks, poll_interval, "
       "heartbeat_interval, agent_timeout, codex_semantic_inactivity_timeout, "
       "codex_handshake_timeout, disable_auto_update, auto_update_check_interval)"},
  };
  for (const auto& c : cases) {
    // "--" lets values such as -1m30s through as arguments.
    auto r = tavix({"config", "set", "--", c.key, c.value});
    EXPECT_EQ(r.code, 1) << c.key;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(configText(), before);
  }
  auto count = tavix({"config", "set", "poll_interval"});
  EXPECT_EQ(count.code, 1);
  EXPECT_EQ(count.err.rfind("Error: accepts 2 args, received 1\n\nSet a CLI configuration value.\n", 0), 0u);
  EXPECT_EQ(count.out, "");
}

TEST_F(CommandsTest, LegacyConfigIsCopiedOnFirstUse) {
  std::filesystem::create_directories(home.Join(".pellumo"));
  std::ofstream(home.Join(".pellumo/config.json")) << R"({"server_url":"https://old.example"})";
  auto show = tavix({"config", "show"});
  EXPECT_NE(show.out.find("server_url:                        https://old.example\n"),
            std::string::npos)
      << show.out << show.err;
  EXPECT_NE(configText().find("https://old.example"), std::string::npos);
}

TEST_F(CommandsTest, AuthStatusAndLogout) {
  FakeServer server;
  server.On("GET", "/api/me", Reply::JSON(200, {{"name", "Ada"}, {"email", "ada@example.com"}}));
  ASSERT_EQ(tavix({"config", "set", "server_url", server.URL()}).code, 0);

  // Not signed in and a refused token are sign-in failures: exit status 3.
  auto none = tavix({"auth", "status"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.err, "Not authenticated. Run 'tavix login' to authenticate.\n");

  // Inside an agent's run without a task token: the same sentence, which scripts and
  // agents read; only --debug says why.
  for (const char* ctx : {"TAVIX_AGENT_ID=a1", "TAVIX_TASK_ID=t1"}) {
    auto agent = tavix({"auth", "status"}, {ctx, "TAVIX_SERVER_URL=" + server.URL()});
    EXPECT_EQ(agent.code, 3);
    EXPECT_EQ(agent.err, "Not authenticated. Run 'tavix login' to authenticate.\n");
    auto debug = tavix({"auth", "status", "--debug"}, {ctx, "TAVIX_SERVER_URL=" + server.URL()});
    EXPECT_EQ(debug.err, "Not authenticated. Run 'tavix login' to authenticate.\n[debug] TAVIX_TOKEN is required in "
                         "agent execution context; daemon did not inject a task token\n");
  }

  auto ok = tavix({"auth", "status"}, {"TAVIX_TOKEN=tavix_pat_0123456789abcdef"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.err, "Server:  " + server.URL() + "\nUser:    Ada (ada@example.com)\n"
                    "Token:   tavix_pat_01...\n");
  auto req = server.WaitForRequest("GET", "/api/me");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Authorization"), "Bearer tavix_pat_0123456789abcdef");
  EXPECT_EQ(req->Header("X-Client-Platform"), "cli");
  EXPECT_FALSE(req->Header("X-Client-Version").empty());
  EXPECT_EQ(req->Header("X-Workspace-ID"), "");

  server.On("GET", "/api/me", Reply::JSON(401, {{"error", "bad token"}}));
  auto bad = tavix({"auth", "status"}, {"TAVIX_TOKEN=tavix_pat_x"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.err.rfind("Token is invalid or expired: GET /api/me returned 401", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("\nRun 'tavix login' to re-authenticate.\n"), std::string::npos);

  EXPECT_EQ(tavix({"auth", "logout"}).err, "Not authenticated.\n");
  // Stored credentials: logout clears the token only.
  std::ofstream(configPath()) << R"({"server_url":")" + server.URL() +
                                     R"(","token":"tavix_pat_stored","workspace_id":"w1"})";
  auto out = tavix({"auth", "logout"});
  EXPECT_EQ(out.err, "Token removed. You are now logged out.\n");
  EXPECT_EQ(configText().find("tavix_pat_stored"), std::string::npos);
  EXPECT_NE(configText().find("\"workspace_id\": \"w1\""), std::string::npos) << configText();
  EXPECT_NE(configText().find(server.URL()), std::string::npos);
}

TEST_F(CommandsTest, MissingServerEndsWithAHintThisBuildCanFollow) {
  // The hint names setup, which this build has.
  auto r = tavix({"auth", "status"}, {"TAVIX_TOKEN=tavix_pat_x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No server configured. Run 'tavix setup' first.\n");
  // A profile named on the command line (perhaps mistyped) is named in the answer.
  auto p = tavix({"--profile", "nosuchprof", "issue", "list"}, {"TAVIX_TOKEN=tavix_pat_x"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "No server configured for profile \"nosuchprof\". Run 'tavix setup --profile nosuchprof' first, or "
                   "check the profile's name.\n");
}

TEST_F(CommandsTest, AuthStatusTellsTheTokenFromTheServer) {
  FakeServer server;
  struct Case {
    const char* name;
    Reply answer;
    int code;
    std::string err;  // the start of what is printed
  };
  const std::vector<Case> cases = {
      {"401", Reply::JSON(401, {{"error", "bad"}}), 3, "Token is invalid or expired: "},
      {"403", Reply::JSON(403, {{"error", "no"}}), 3, "Token is invalid or expired: "},
      {"404", Reply::Status(404, "404 page not found"), 4,
       "Could not check authentication: the server answered GET /api/me with status 404."},
      {"503", Reply::Status(503, "down"), 1,
       "Could not check authentication: the server answered GET /api/me with status 503."},
      {"list", Reply::JSON(200, Json::array()), 1, "decode GET /api/me answer: "},
      {"number name", Reply::JSON(200, {{"name", 5}, {"email", "e"}}), 1, "decode GET /api/me answer: "},
      {"nobody", Reply::JSON(200, Json::object()), 1, "decode GET /api/me answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("GET", "/api/me", c.answer);
    auto r = tavix({"auth", "status", "--server-url", server.URL()}, {"TAVIX_TOKEN=tavix_pat_x"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("User:"), std::string::npos) << r.err;
  }
  // No server at all: the network sentence and its exit code, never "invalid token".
  std::string gone = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  auto r = tavix({"auth", "status", "--server-url", gone}, {"TAVIX_TOKEN=tavix_pat_x"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err.find("invalid or expired"), std::string::npos) << r.err;
}

TEST_F(CommandsTest, BrokenConfigurationIsReportedWithItsPath) {
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  std::ofstream(configPath()) << R"({"token": "tavix_pat_kept", )";
  const std::string parse = "parse CLI config " + configPath() + ": ";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"auth", "status"}, std::vector<std::string>{"auth", "logout"},
        std::vector<std::string>{"config", "show"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = tavix(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind(parse, 0), 0u) << r.err;
    for (const char* misleading : {"No server configured", "Not authenticated"}) {
      EXPECT_EQ(r.err.find(misleading), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(configText(), R"({"token": "tavix_pat_kept", )");
}

TEST_F(CommandsTest, URLPasswordsAreNeverShown) {
  FakeServer server;
  server.On("GET", "/api/me", Reply::JSON(200, {{"name", "A\x1b[2J"}, {"email", "a@x"}}));
  std::string withPassword = "http://ann:s3cret@" + server.URL().substr(7);
  auto set = tavix({"config", "set", "server_url", withPassword});
  auto show = tavix({"config", "show"});
  auto status = tavix({"auth", "status"}, {"TAVIX_TOKEN=tavix_pat_x"});
  std::string gone = "http://ann:s3cret@127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  auto failing = tavix({"auth", "status", "--debug", "--server-url", gone}, {"TAVIX_TOKEN=tavix_pat_x"});
  for (const auto* r : {&set, &show, &status, &failing}) {
    EXPECT_EQ((r->out + r->err).find("s3cret"), std::string::npos) << r->out << r->err;
  }
  EXPECT_NE(show.out.find("http://ann:xxxxx@127.0.0.1:"), std::string::npos) << show.out;
  EXPECT_NE(status.err.find("Server:  http://ann:xxxxx@127.0.0.1:"), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("User:    A\\x1b[2J (a@x)"), std::string::npos) << status.err;
  EXPECT_EQ(failing.code, 2);
  EXPECT_NE(failing.err.find("ann:xxxxx@"), std::string::npos) << failing.err;
}

TEST_F(CommandsTest, ProfileNamesAreOnePathElement) {
  for (const std::string& bad : {std::string("../x"), std::string(".."), std::string("."),
                                 std::string("a\\b"), std::string(""), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto r = tavix({"config", "set", "channel", "x", "--profile", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("invalid profile name ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(PathExists(home.Join(".tavix")));
  EXPECT_FALSE(PathExists(home.Join("x")));
  EXPECT_EQ(tavix({"config", "set", "channel", "x", "--profile", "dev"}).code, 0);
}

TEST_F(CommandsTest, LinkedConfigurationDirectoryIsNoTaskMarker) {
  // Dotfiles keep ~/.tavix elsewhere and link it; a command below HOME is still the
  // user's own, with the user's token.
  FakeServer server;
  server.On("GET", "/api/me", Reply::JSON(200, {{"name", "Ann"}, {"email", "a@x"}}));
  std::filesystem::create_directories(home.Join("dotfiles/tavix"));
  std::filesystem::create_directories(home.Join("project"));
  std::filesystem::create_directory_symlink(home.Join("dotfiles/tavix"), home.Join(".tavix"));
  ASSERT_EQ(tavix({"config", "set", "server_url", server.URL()}).code, 0);
  std::ofstream(home.Join("dotfiles/tavix/config.json"))
      << R"({"server_url":")" + server.URL() + R"(","token":"tavix_pat_user"})";
  auto r = tavix({"auth", "status"}, {}, home.Join("project"));
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("User:    Ann (a@x)"), std::string::npos) << r.err;

  // A real leftover marker elsewhere is named where it stops a command (auth status
  // names it only under --debug; without it the sentence is the plain one).
  std::string task = home.Join("work/t1");
  std::filesystem::create_directories(task + "/.tavix");
  std::ofstream(task + "/.tavix/agent-task.json") << R"({"managed_by":"tavix-daemon","task_id":"t"})";
  auto stopped = tavix({"auth", "status", "--debug"}, {}, task);
  EXPECT_NE(stopped.err.find("detected an agent task marker at " + task + "/.tavix/agent-task.json"),
            std::string::npos)
      << stopped.err;
}

TEST_F(CommandsTest, ServerURLFlagBeatsEnvironmentAndIsNormalised) {
  FakeServer server;
  server.On("GET", "/api/me", Reply::JSON(200, {{"name", "N"}, {"email", "e"}}));
  std::string ws = "ws" + server.URL().substr(4) + "/ws";
  auto r = tavix({"auth", "status", "--server-url", ws},
                 {"TAVIX_TOKEN=tavix_pat_x", "TAVIX_SERVER_URL=http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.rfind("Server:  " + server.URL() + "\n", 0), 0u) << r.err;
}

TEST(BootstrapTest, LoginPrefixesAndFieldText) {
  EXPECT_FALSE(validateLoginTokenPrefix("tavix_pat_abc"));
  EXPECT_FALSE(validateLoginTokenPrefix("pellumo_pat_abc"));
  EXPECT_EQ(validateLoginTokenPrefix("abc").Message(),
            "invalid token format: must start with tavix_pat_ or pellumo_pat_ or tavix_node_pat_");
  Json obj = Json::parse(R"({"n":1000000,"f":1.5,"b":true,"s":"x","o":{"b":2,"a":[1,"y"]},"z":null})");
  EXPECT_EQ(strVal(obj, "n"), "1e+06");
  EXPECT_EQ(strVal(obj, "f"), "1.5");
  EXPECT_EQ(strVal(obj, "b"), "true");
  EXPECT_EQ(strVal(obj, "s"), "x");
  EXPECT_EQ(strVal(obj, "o"), "map[a:[1 y] b:2]");
  EXPECT_EQ(strVal(obj, "z"), "");
  EXPECT_EQ(strVal(obj, "missing"), "");
}

}  // namespace
}  // namespace tavix::cmd

namespace tavix::cmd {
namespace {

// A command that only builds the REST client, to see the bootstrap's decisions.
struct ProbeRun {
  Error err;
  std::string agentID, taskID, workspace, token;
};

ProbeRun probe(std::vector<std::string> env, const std::string& workDir) {
  auto root = NewRootCmd();
  ProbeRun result;
  auto cmd = std::make_unique<cmdkit::Command>("probe", "probe");
  cmd->run = [&](cmdkit::Command& c, const std::vector<std::string>&) -> Error {
    auto client = newAPIClient(c);
    if (!client) return client.error();
    result.agentID = (*client)->AgentID;
    result.taskID = (*client)->TaskID;
    result.workspace = (*client)->WorkspaceID;
    result.token = (*client)->Token;
    return {};
  };
  root->AddCommand(std::move(cmd));
  std::istringstream in;
  std::ostringstream out, err;
  cmdkit::Invocation inv;
  inv.io = {&in, &out, &err};
  inv.env = Env::FromList(std::move(env));
  inv.workDir = workDir;
  result.err = root->Execute(inv, {"probe"});
  return result;
}

TEST(BootstrapTest, AgentContextNeverFallsBackToTheUserConfig) {
  TempHome home;
  std::filesystem::create_directories(home.Join(".tavix"));
  std::ofstream(home.Join(".tavix/config.json"))
      << R"({"server_url":"http://127.0.0.1:9","token":"tavix_pat_user","workspace_id":"user-ws"})";
  std::vector<std::string> base = home.env.List();
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> list = base;
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
  };

  // Outside any context the stored values serve.
  ProbeRun plain = probe(with({}), home.Path());
  ASSERT_FALSE(plain.err) << plain.err.Message();
  EXPECT_EQ(plain.token, "tavix_pat_user");
  EXPECT_EQ(plain.workspace, "user-ws");

  // An agent without an injected token is refused, never given the user's.
  ProbeRun noToken = probe(with({"TAVIX_AGENT_ID=a1"}), home.Path());
  EXPECT_EQ(noToken.err.Message(),
            "TAVIX_TOKEN is required in agent execution context; daemon did not inject a task token");
  ProbeRun userToken = probe(with({"TAVIX_AGENT_ID=a1", "TAVIX_TOKEN=tavix_pat_user"}), home.Path());
  EXPECT_EQ(userToken.err.Message(),
            "agent execution context requires TAVIX_TOKEN to be a task-scoped tvt_ token");
  ProbeRun task = probe(with({"TAVIX_AGENT_ID=a1", "TAVIX_TASK_ID=t1", "TAVIX_TOKEN=tvt_abc"}),
                        home.Path());
  ASSERT_FALSE(task.err) << task.err.Message();
  EXPECT_EQ(task.workspace, "");  // not the user's workspace
  EXPECT_EQ(task.agentID, "a1");
  EXPECT_EQ(task.taskID, "t1");

  // Only a leftover workspaces-root marker: the message names it.
  std::string root = home.Join("tavix_workspaces");
  std::filesystem::create_directories(root + "/.tavix");
  std::filesystem::create_directories(root + "/w/t");
  std::ofstream(root + "/.tavix/daemon_task_context.json") << R"({"managed_by":"tavix-daemon-task"})";
  ProbeRun leftover = probe(with({}), root + "/w/t");
  EXPECT_EQ(leftover.err.Message(),
            "agent execution context requires TAVIX_TOKEN to be a task-scoped tvt_ token; detected "
            "a daemon task marker at " + root + "/.tavix/daemon_task_context.json - if you are not "
            "running inside an agent task this is likely a leftover, remove it and retry");
  EXPECT_FALSE(probe(with({"TAVIX_TOKEN=tvt_ok"}), root + "/w/t").err);
}

}  // namespace
}  // namespace tavix::cmd
