// `setup self-host` through the built executable in a temporary HOME: the server is
// probed before anything is saved, so a wrong address never replaces a working setup.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/shell_quote.h"
#include "cmd/built_binary.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

using Ran = cmd::testing::RunResult;

class SetupBinaryTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  FakeServer server;
  std::string configPath = home.Join("inst/config.json");

  void writeConfig(const Json& cfg) {
    ASSERT_FALSE(MkdirAll(PathDir(configPath), 0700));
    ASSERT_FALSE(WriteFileAtomic(configPath, cfg.dump(), 0600));
  }
  std::string configText() {
    auto t = ReadFile(configPath);
    return t ? *t : "";
  }

  ProcessSpec spec(std::vector<std::string> args, std::string input, std::vector<std::string> env) {
    args.insert(args.end(), {"--config", configPath});
    ProcessSpec spec;
    spec.args = std::move(args);
    env.insert(env.end(), {"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.Path()});
    spec.env = std::move(env);
    spec.stdinData = std::move(input);
    spec.timeout = std::chrono::seconds(30);
    return spec;
  }
  // Standard input is a pipe: nobody is there to answer a question.
  Ran run(std::vector<std::string> args, std::string input, std::vector<std::string> env = {}) {
    return cmd::testing::runBuiltTavix(spec(std::move(args), std::move(input), std::move(env)));
  }
  // Standard input and output are a terminal (`script` gives the program one and types
  // `input` into it); the output is both streams as the terminal showed them.
  Ran runAtTerminal(std::vector<std::string> args, std::string input) {
    ProcessSpec s = spec(std::move(args), std::move(input), {});
    std::string command = ShellQuote(TAVIX_BINARY);
    for (const std::string& a : s.args) command += " " + ShellQuote(a);
    s.program = "script";
    s.args = {"-q", "-e", "-c", command, "/dev/null"};
    auto r = RunProcess(Context::Background(), s);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {-1, "", ""};
    return {r->exitCode, r->out + r->err, ""};
  }
};

TEST_F(SetupBinaryTest, UnreachableServerLeavesTheConfigurationUntouched) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}, {"workspace_id", "ws1"}});
  const std::string before = configText();
  // A closed port, a server whose health check answers without the expected 200, and
  // one that does not answer within TAVIX_HTTP_TIMEOUT (which the probe honours): each
  // is told as what it was.
  server.On("GET", "/health", Reply::JSON(204, Json::object()));
  FakeServer silent;
  silent.On("GET", "/health", Reply::Hang());
  struct Case {
    std::string url, found;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1", "is not reachable: the connection was refused.", {}},
      {server.URL(), "answered its health check (/health) with status 204, not 200.", {}},
      {silent.URL(), "did not answer its health check within 300ms (TAVIX_HTTP_TIMEOUT sets how long to wait).",
       {"TAVIX_HTTP_TIMEOUT=300ms"}},
  };
  for (const Case& c : cases) {
    const std::string& url = c.url;
    SCOPED_TRACE(url);
    Ran r = run({"setup", "self-host", "--yes", "--server-url", url, "--app-url", "http://127.0.0.1:2"}, "", c.env);
    // Nothing was set up: the network failure's exit status.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("Server at " + url + " " + c.found), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Your existing configuration was left unchanged."), std::string::npos) << r.err;
    EXPECT_EQ(configText(), before);
  }
}

// Blank variables are no setting: the local default is used, and nothing asks for
// the address of a remote front end.
TEST_F(SetupBinaryTest, BlankServerAndAppVariablesCountAsUnset) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}});
  const std::string before = configText();
  Ran r = run({"setup", "self-host", "--yes", "--port", "1"}, "", {"TAVIX_SERVER_URL=  ", "TAVIX_APP_URL= "});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err.find("is remote"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Server at http://localhost:1 is not reachable: the connection was refused."), std::string::npos)
      << r.err;
  EXPECT_EQ(configText(), before);
}

// A remote server (0.0.0.0 is not a loopback name, though it reaches this machine) is
// checked before anything is asked; without a terminal the front end's address must
// come as --app-url, and nothing is prompted for.
TEST_F(SetupBinaryTest, ARemoteServerIsCheckedFirstAndPipedInputNeedsTheAppURL) {
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  const std::string remote = "http://0.0.0.0:" + std::to_string(server.Port());
  Ran r = run({"setup", "self-host", "--yes", "--server-url", remote}, "https://app.example.com\n");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "--app-url is required when --server-url points at a remote host and standard input is not a "
                   "terminal (e.g. --app-url https://app.example.com)\n");
  EXPECT_EQ(server.RequestsTo("GET", "/health").size(), 1u);
  EXPECT_EQ(configText(), "");

  Ran closed = run({"setup", "self-host", "--yes", "--server-url", "http://0.0.0.0:1"}, "");
  EXPECT_EQ(closed.code, 2) << closed.err;
  EXPECT_NE(closed.err.find("Server at http://0.0.0.0:1 is not reachable: the connection was refused."),
            std::string::npos)
      << closed.err;
  EXPECT_EQ(closed.err.find("Enter the frontend app URL"), std::string::npos) << closed.err;
}

TEST_F(SetupBinaryTest, DecliningTheOverwriteChangesNothing) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}});
  const std::string before = configText();
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  if (!LookPath("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  Ran r = runAtTerminal({"setup", "self-host", "--server-url", server.URL()}, "\n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("http://127.0.0.1:9  ->  " + server.URL()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("This will reset your configuration. Continue? [y/N] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Aborted."), std::string::npos) << r.out;
  EXPECT_EQ(configText(), before);
}

// Without a terminal nothing is asked: the answer piped in does not count, the setup
// fails naming --yes, and neither the server nor the file is touched.
TEST_F(SetupBinaryTest, PipedInputIsNoAnswerToTheResetQuestion) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}});
  const std::string before = configText();
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  const std::string refusal =
      "resetting the existing configuration needs a confirmation, but standard input is not a terminal; re-run "
      "with --yes to confirm\n";
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"setup", "self-host", "--server-url", server.URL()},
        std::vector<std::string>{"setup"}, std::vector<std::string>{"setup", "cloud"}}) {
    SCOPED_TRACE(form.back());
    Ran r = run(form, "y\n", {"CI=true"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(configText(), before);
  }
  EXPECT_TRUE(server.RequestsTo("GET", "/health").empty());
}

// The cloud form replaces the whole configuration; without network it must not have
// dropped the token and workspace of a setup that worked. The run has no network at
// all: a private network namespace.
TEST_F(SetupBinaryTest, CloudSetupWithoutNetworkKeepsTheConfiguration) {
  ProcessSpec probe;
  probe.program = "unshare";
  probe.args = {"-n", "true"};
  auto can = RunProcess(Context::Background(), probe);
  if (!can || can->exitCode != 0) GTEST_SKIP() << "no private network namespace here (unshare -n)";
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}, {"workspace_id", "ws1"}});
  const std::string before = configText();
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"setup", "--yes"}, std::vector<std::string>{"setup", "cloud", "--yes"}}) {
    SCOPED_TRACE(form.size());
    ProcessSpec s = spec(form, "", {});
    s.args.insert(s.args.begin(), {"-n", TAVIX_BINARY});
    s.program = "unshare";
    auto r = RunProcess(Context::Background(), s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exitCode, 2) << r->err;
    EXPECT_NE(r->err.find("is not reachable: "), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("Your existing configuration was left unchanged."), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("Configured for Tavix Cloud"), std::string::npos) << r->err;
    EXPECT_EQ(configText(), before);
  }
}

// Setup for another server resets what belonged to the old one: an interrupted
// sign-in (here a device flow that fails) leaves the new server without a token, never
// with the old server's, and the next command does not carry the old token there.
TEST_F(SetupBinaryTest, ReachableServerIsSavedBeforeTheLoginWithoutTheOldServersToken) {
  FakeServer old;
  writeConfig({{"server_url", old.URL()},
               {"token", "tavix_pat_old"},
               {"workspace_id", "ws1"},
               {"user_id", "u1"},
               {"device_name", "my-box"}});
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  // The login (the device flow, as input is not a terminal) fails; the new URLs stay.
  server.On("POST", "/api/cli/device-auth", Reply::JSON(500, {{"error", "down"}}));
  Ran r = run({"setup", "self-host", "--yes", "--server-url", server.URL() + "/", "--app-url", "http://127.0.0.1:2"}, "");
  EXPECT_NE(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Configured for self-hosted server."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Setup complete"), std::string::npos) << r.err;
  auto cfg = ParseJSON(configText());
  ASSERT_TRUE(cfg) << configText();
  EXPECT_EQ((*cfg)["server_url"], server.URL());
  EXPECT_EQ((*cfg)["app_url"], "http://127.0.0.1:2");
  for (const char* gone : {"token", "token_server_url", "workspace_id", "user_id"}) {
    EXPECT_FALSE(cfg->contains(gone)) << gone << " in " << configText();
  }
  EXPECT_EQ((*cfg)["device_name"], "my-box");  // a setting of this machine, not of the server

  server.On("GET", "/api/issues", Reply::JSON(200, {{"issues", Json::array()}, {"total", 0}}));
  run({"issue", "list", "--workspace-id", "ws1"}, "");
  for (const auto& req : server.Requests()) EXPECT_EQ(req.Header("Authorization"), "") << req.target;
  EXPECT_TRUE(old.Requests().empty());
}

// Setup again for the same server keeps its sign-in.
TEST_F(SetupBinaryTest, SetupForTheSameServerKeepsItsToken) {
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  server.On("POST", "/api/cli/device-auth", Reply::JSON(500, {{"error", "down"}}));
  writeConfig({{"server_url", server.URL()}, {"token", "tavix_pat_keep"}, {"workspace_id", "ws1"}});
  run({"setup", "self-host", "--yes", "--server-url", server.URL() + "/", "--app-url", "http://127.0.0.1:2"}, "");
  auto cfg = ParseJSON(configText());
  ASSERT_TRUE(cfg) << configText();
  EXPECT_EQ((*cfg)["token"], "tavix_pat_keep");
  EXPECT_EQ((*cfg)["workspace_id"], "ws1");
}

// An address without its scheme is refused wherever it is set, with the URL it most
// likely means, and nothing is saved or sent.
TEST_F(SetupBinaryTest, AnAddressWithoutASchemeIsRefusedWhereverItIsSet) {
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  const std::string hostPort = server.URL().substr(std::string("http://").size());  // "127.0.0.1:<port>"
  const std::string hint = "; did you mean " + server.URL() + "?";
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string want;  // the whole of standard error
  };
  const std::vector<Case> cases = {
      {"config set server_url", {"config", "set", "server_url", hostPort}, {},
       "server_url must be an http:// or https:// URL, not \"" + hostPort + "\"" + hint},
      {"config set app_url", {"config", "set", "app_url", hostPort}, {},
       "app_url must be an http:// or https:// URL, not \"" + hostPort + "\"" + hint},
      {"setup --server-url", {"setup", "self-host", "--yes", "--server-url", hostPort, "--app-url", server.URL()}, {},
       "--server-url must be an http:// or https:// URL, not \"" + hostPort + "\"" + hint},
      {"setup TAVIX_APP_URL", {"setup", "self-host", "--yes", "--server-url", server.URL()}, {"TAVIX_APP_URL=" + hostPort},
       "TAVIX_APP_URL must be an http:// or https:// URL, not \"" + hostPort + "\"" + hint},
      {"global --server-url", {"issue", "list", "--server-url", hostPort}, {},
       "--server-url must be an http:// or https:// URL, not \"" + hostPort + "\"" + hint},
      {"TAVIX_SERVER_URL", {"issue", "list"}, {"TAVIX_SERVER_URL=" + hostPort},
       "TAVIX_SERVER_URL must be an http:// or https:// URL, not \"" + hostPort + "\"" + hint},
      {"a host name read as a scheme", {"config", "set", "server_url", "localhost:33227"}, {},
       "server_url must be an http:// or https:// URL, not \"localhost:33227\"; did you mean http://localhost:33227?"},
      {"another scheme", {"config", "set", "server_url", "ftp://files.test"}, {},
       "server_url must be an http:// or https:// URL, not \"ftp://files.test\""},
  };
  writeConfig({{"server_url", server.URL()}, {"token", "tavix_pat_keep"}, {"workspace_id", "ws1"}});
  const std::string before = configText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run(c.args, "", c.env);
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.err, c.want + "\n");
    EXPECT_EQ(configText(), before);
  }
  EXPECT_TRUE(server.Requests().empty());
  // One stored before this check was made is named as the setting to mend.
  writeConfig({{"server_url", hostPort}, {"token", "tavix_pat_keep"}});
  Ran r = run({"issue", "list", "--workspace-id", "ws1"}, "");
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_EQ(r.err, "server_url must be an http:// or https:// URL, not \"" + hostPort + "\"" + hint + "\n");
  EXPECT_TRUE(server.Requests().empty());
}

// The stored token goes to the server that issued it and to no other, whichever way
// the command is aimed elsewhere; TAVIX_TOKEN is sent as given.
class StoredTokenTest : public SetupBinaryTest {
 protected:
  FakeServer other;
  StoredTokenTest() {
    for (FakeServer* s : {&server, &other}) {
      s->On("GET", "/api/issues", Reply::JSON(200, {{"issues", Json::array()}, {"total", 0}}));
    }
  }
  // The Authorization headers each server received, in order.
  static std::vector<std::string> auths(const FakeServer& s) {
    std::vector<std::string> out;
    for (const auto& req : s.RequestsTo("GET", "/api/issues")) out.push_back(req.Header("Authorization"));
    return out;
  }
  Ran issueList(std::vector<std::string> extraArgs = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"issue", "list", "--workspace-id", "ws1"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return run(args, "", std::move(env));
  }
};

TEST_F(StoredTokenTest, IsNeverSentToAnotherServer) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
  };
  const std::vector<Case> cases = {
      {"--server-url", {"--server-url", other.URL()}, {}},
      {"TAVIX_SERVER_URL", {}, {"TAVIX_SERVER_URL=" + other.URL()}},
  };
  // Stored before the issuing server was kept beside the token: it counts as server_url's.
  for (const Json& stored : {Json{{"server_url", server.URL()}, {"token", "tavix_pat_a"}},
                             Json{{"server_url", server.URL() + "/"}, {"token", "tavix_pat_a"},
                                  {"token_server_url", server.URL()}}}) {
    writeConfig(stored);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Ran r = issueList(c.args, c.env);
      EXPECT_EQ(r.code, 3) << r.err;
      EXPECT_NE(r.err.find("the stored token was issued for " + server.URL()), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("'tavix login --server-url " + other.URL() + "'"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("or set TAVIX_TOKEN"), std::string::npos) << r.err;
      EXPECT_TRUE(auths(other).empty());
    }
  }
  // TAVIX_TOKEN goes where the command is aimed; the stored token to its own server.
  issueList({"--server-url", other.URL()}, {"TAVIX_TOKEN=tavix_pat_env"});
  EXPECT_EQ(auths(other), std::vector<std::string>{"Bearer tavix_pat_env"});
  issueList();
  EXPECT_EQ(auths(server), std::vector<std::string>{"Bearer tavix_pat_a"});
}

TEST_F(StoredTokenTest, KeepsItsServerWhenServerURLMoves) {
  // A token stored before its server was kept, then `config set server_url`: the token
  // stays the old server's.
  writeConfig({{"server_url", server.URL()}, {"token", "tavix_pat_a"}});
  ASSERT_EQ(run({"config", "set", "server_url", other.URL()}, "").code, 0);
  EXPECT_EQ(issueList().code, 3);
  EXPECT_TRUE(auths(other).empty());
  EXPECT_EQ((*ParseJSON(configText()))["token_server_url"], server.URL());
  // Back on its own server it is sent again.
  ASSERT_EQ(run({"config", "set", "server_url", server.URL()}, "").code, 0);
  issueList();
  EXPECT_EQ(auths(server), std::vector<std::string>{"Bearer tavix_pat_a"});
}

TEST_F(StoredTokenTest, WithNoServerStoredBelongsToTheFirstItIsUsedWith) {
  writeConfig({{"token", "tavix_pat_a"}});
  issueList({"--server-url", server.URL()});
  EXPECT_EQ(auths(server), std::vector<std::string>{"Bearer tavix_pat_a"});
  EXPECT_EQ((*ParseJSON(configText()))["token_server_url"], server.URL());
  EXPECT_EQ(issueList({"--server-url", other.URL()}).code, 3);
  EXPECT_TRUE(auths(other).empty());
}

}  // namespace
}  // namespace tavix
