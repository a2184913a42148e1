// `setup self-host` through the built executable in a temporary HOME: the server is
// probed before anything is saved, so a wrong address never replaces a working setup.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "built_binary.h"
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

  Ran run(std::vector<std::string> args, std::string input, std::vector<std::string> env = {}) {
    args.insert(args.end(), {"--config", configPath});
    ProcessSpec spec;
    spec.args = std::move(args);
    env.insert(env.end(), {"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.Path()});
    spec.env = std::move(env);
    spec.stdinData = std::move(input);
    spec.timeout = std::chrono::seconds(30);
    return cmd::testing::runBuiltTavix(std::move(spec));
  }
};

TEST_F(SetupBinaryTest, UnreachableServerLeavesTheConfigurationUntouched) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}, {"workspace_id", "ws1"}});
  const std::string before = configText();
  // A closed port, and a server whose health check answers without the expected 200.
  server.On("GET", "/health", Reply::JSON(204, Json::object()));
  for (const std::string& url : {std::string("http://127.0.0.1:1"), server.URL()}) {
    SCOPED_TRACE(url);
    Ran r = run({"setup", "self-host", "--server-url", url, "--app-url", "http://127.0.0.1:2"}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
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
  Ran r = run({"setup", "self-host", "--port", "1"}, "y\n", {"TAVIX_SERVER_URL=  ", "TAVIX_APP_URL= "});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("is remote"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Server at http://localhost:1 is not reachable."), std::string::npos) << r.err;
  EXPECT_EQ(configText(), before);
}

TEST_F(SetupBinaryTest, DecliningTheOverwriteChangesNothing) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}});
  const std::string before = configText();
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  Ran r = run({"setup", "self-host", "--server-url", server.URL()}, "\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("http://127.0.0.1:9  ->  " + server.URL()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Aborted."), std::string::npos) << r.err;
  EXPECT_EQ(configText(), before);
}

TEST_F(SetupBinaryTest, ReachableServerIsSavedBeforeTheLoginAndKeepsOtherSettings) {
  writeConfig({{"server_url", "http://127.0.0.1:9"}, {"token", "tavix_pat_keep"}, {"workspace_id", "ws1"}});
  server.On("GET", "/health", Reply::JSON(200, Json::object()));
  // The login (the device flow, as input is not a terminal) fails; the new URLs stay.
  server.On("POST", "/api/cli/device-auth", Reply::JSON(500, {{"error", "down"}}));
  Ran r = run({"setup", "self-host", "--server-url", server.URL() + "/", "--app-url", "http://127.0.0.1:2"}, "yes\n");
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
