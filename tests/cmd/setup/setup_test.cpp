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
  // A closed port, and a server whose health check answers without the expected 200.
  server.On("GET", "/health", Reply::JSON(204, Json::object()));
  for (const std::string& url : {std::string("http://127.0.0.1:1"), server.URL()}) {
    SCOPED_TRACE(url);
    Ran r = run({"setup", "self-host", "--yes", "--server-url", url, "--app-url", "http://127.0.0.1:2"}, "");
    // Nothing was set up: the network failure's exit status.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("Server at " + url + " is not reachable."), std::string::npos) << r.err;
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
  EXPECT_NE(r.err.find("Server at http://localhost:1 is not reachable."), std::string::npos) << r.err;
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
  EXPECT_NE(closed.err.find("Server at http://0.0.0.0:1 is not reachable."), std::string::npos) << closed.err;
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
    EXPECT_NE(r->err.find("is not reachable."), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("Your existing configuration was left unchanged."), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("Configured for Tavix Cloud"), std::string::npos) << r->err;
    EXPECT_EQ(configText(), before);
  }
}

TEST_F(SetupBinaryTest, ReachableServerIsSavedBeforeTheLoginAndKeepsOtherSettings) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}, {"workspace_id", "ws1"}});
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
  EXPECT_EQ((*cfg)["token"], "tavix_pat_keep");
  EXPECT_EQ((*cfg)["workspace_id"], "ws1");
}

}  // namespace
}  // namespace tavix
