/*
 * Checks how the daemon obtains its login token. Each test writes a CLI configuration into a
 * temporary home, calls ResolveAuth with a new Client, and then looks at both the returned error
 * and the token the client holds. The two have to agree: after a failure the client must be left
 * without a token.
 */
#include "daemon/state/daemon_auth.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/config_file.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

TEST(ResolveAuthTest, InstallsTheTokenOrAsksToLogIn) {
  struct Case {
    std::string profile;
    std::string token;
    std::string wantErr;
  } cases[] = {
      {"", "tok-123", ""},
      {"work", "tok-456", ""},
      {"", "", "not authenticated: run 'tavix login' first"},
      {"work", "", "not authenticated: run 'tavix login --profile work' first"},
  };
  for (const Case& c : cases) {
    testsupport::TempHome home;
    cli::CLIConfig saved;
    saved.Token = c.token;
    // An Error converts to true when something went wrong, so ASSERT_FALSE means that the save
    // worked.
    ASSERT_FALSE(cli::SaveCLIConfigForInstance(home.env, c.profile, "", saved));
    Config cfg;
    cfg.Profile = c.profile;
    Client client("http://127.0.0.1:1");
    testsupport::CapturedLog log;
    Error err = ResolveAuth(home.env, cfg, client, log.logger);
    EXPECT_EQ(err ? err.Message() : "", c.wantErr) << c.profile;
    EXPECT_EQ(client.Token(), c.token);
    for (const std::string& line : log.Lines()) {
      // The empty token needs its own test because find("") matches at position 0 of any line.
      // Otherwise the token must not appear in the log.
      EXPECT_EQ(c.token.empty() || line.find(c.token) == std::string::npos, true) << line;
    }
  }
}

// The daemon follows the commands' rule: the stored token goes only to the server
// that issued it (a token stored before that was kept counts as server_url's).
TEST(ResolveAuthTest, TheStoredTokenGoesOnlyToItsServer) {
  struct Case {
    std::string serverURL, tokenServerURL, daemonServer;
    bool sent;
  } cases[] = {
      {"http://a.test:1", "", "http://a.test:1", true},
      {"http://a.test:1/", "", "http://A.test:1", true},
      {"http://b.test:2", "http://a.test:1", "http://a.test:1", true},
      {"http://a.test:1", "", "http://b.test:2", false},
      {"http://b.test:2", "http://a.test:1", "http://b.test:2", false},
      {"", "", "http://b.test:2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverURL + " " + c.tokenServerURL + " -> " + c.daemonServer);
    testsupport::TempHome home;
    cli::CLIConfig saved;
    saved.Token = "tok-123";
    saved.ServerURL = c.serverURL;
    saved.TokenServerURL = c.tokenServerURL;
    ASSERT_FALSE(cli::SaveCLIConfigForInstance(home.env, "", "", saved));
    Config cfg;
    cfg.ServerBaseURL = c.daemonServer;
    Client client(c.daemonServer);
    testsupport::CapturedLog log;
    Error err = ResolveAuth(home.env, cfg, client, log.logger);
    EXPECT_EQ(client.Token(), c.sent ? "tok-123" : "");
    if (c.sent) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("the stored token was issued for"), std::string::npos) << err.Message();
    }
  }
}

TEST(ResolveAuthTest, UnreadableConfigurationFails) {
  testsupport::TempHome home;
  const std::string path = home.Join("cfg.json");
  // The file exists but is not JSON, which must be reported as a load failure and not as a missing
  // login.
  ASSERT_FALSE(WriteFileAtomic(path, "{not json", 0600));
  Config cfg;
  cfg.ConfigPath = path;
  Client client("http://127.0.0.1:1");
  testsupport::CapturedLog log;
  Error err = ResolveAuth(home.env, cfg, client, log.logger);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("load CLI config: ", 0), 0u) << err.Message();
  EXPECT_EQ(client.Token(), "");
}

}  // namespace
}  // namespace tavix::daemon
