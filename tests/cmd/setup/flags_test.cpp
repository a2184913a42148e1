// The flags of `setup` and its verbs read into their options records, checked through
// the run seam without probing, saving or signing in.
#include <gtest/gtest.h>

#include "cmd/parse_verb.h"
#include "cmd/setup/setup.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(SetupFlagsTest, CloudFillsItsRecord) {
  auto plain = parseVerb(&newSetupCloudCmd, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->Yes);
  EXPECT_EQ(plain->CallbackHost, "");
  auto given = parseVerb(&newSetupCloudCmd, {"--yes", "--callback-host", "10.0.0.2", "https://x"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_TRUE(given->Yes);
  EXPECT_EQ(given->CallbackHost, "10.0.0.2");
  EXPECT_EQ(given->Args, std::vector<std::string>{"https://x"});
}

// Each URL is its flag when given, else its variable, else the stored configuration; a
// flag given blank passes over the variable, and a port flag passes over the stored URL
// for the local default on that port.
TEST(SetupFlagsTest, SelfHostURLsComeFromFlagThenEnvironmentThenConfiguration) {
  cli::CLIConfig stored;
  stored.ServerURL = "https://cfg.example/";
  stored.AppURL = "https://app.cfg.example";
  Env env;
  env.Set("TAVIX_SERVER_URL", " https://env.example ");
  env.Set("TAVIX_APP_URL", "https://app.env.example");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    cli::CLIConfig stored;
    SelfHostChoice want;
  };
  for (const Case& c : std::vector<Case>{
           {"given", {"--server-url", " https://flag.example/ ", "--app-url", "https://app.flag.example"}, env, stored,
            {"https://flag.example", true, "https://app.flag.example"}},
           {"given empty", {"--server-url=", "--app-url="}, env, stored,
            {"https://cfg.example", true, "https://app.cfg.example"}},
           {"given empty, nothing stored", {"--server-url=", "--app-url="}, env, {}, {"http://localhost:8080", false, ""}},
           {"absent, environment", {}, env, stored, {"https://env.example", true, "https://app.env.example"}},
           {"absent, configuration", {}, Env(), stored, {"https://cfg.example", true, "https://app.cfg.example"}},
           {"ports over the configuration", {"--port", "9090", "--frontend-port", "4000"}, Env(), stored,
            {"http://localhost:9090", false, ""}},
           {"nothing", {}, Env(), {}, {"http://localhost:8080", false, ""}},
       }) {
    SCOPED_TRACE(c.name);
    auto o = parseVerb(&newSetupSelfHostCmd, c.args);
    ASSERT_TRUE(o) << o.error().Message();
    SelfHostChoice got = chooseSelfHostURLs(*o, c.env, c.stored);
    EXPECT_EQ(got.serverURL, c.want.serverURL);
    EXPECT_EQ(got.explicitServer, c.want.explicitServer);
    EXPECT_EQ(got.appURL, c.want.appURL);
  }
}

TEST(SetupFlagsTest, SelfHostKnowsWhichFlagsWereGiven) {
  auto plain = parseVerb(&newSetupSelfHostCmd, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->ServerURL);
  EXPECT_FALSE(plain->AppURL);
  EXPECT_FALSE(plain->Port);
  EXPECT_FALSE(plain->FrontendPort);
  EXPECT_FALSE(plain->Yes);
  auto given = parseVerb(&newSetupSelfHostCmd, {"--server-url=", "--port", "8080", "--yes", "--callback-host", "h"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->ServerURL, std::optional<std::string>(""));
  EXPECT_EQ(given->Port, std::optional<std::int64_t>(8080));
  EXPECT_FALSE(given->FrontendPort);
  EXPECT_TRUE(given->Yes);
  EXPECT_EQ(given->CallbackHost, "h");
}

}  // namespace
}  // namespace tavix::cmd
