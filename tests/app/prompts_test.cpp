// Where prompts and waits of the built executable are printed.
#include <gtest/gtest.h>

#include "base/json.h"
#include "binary_run.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix {
namespace {

using testapp::runBinary;

class PromptsTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::vector<std::string> env() const { return {"PATH=/usr/bin:/bin", "HOME=" + home.Path()}; }
};

// A script that reads the output of a sign-in gets no prompt in it, and a sign-in
// without a terminal says at once what it waits for.
TEST_F(PromptsTest, PromptsAndWaitsGoToStandardError) {
  testsupport::FakeServer server;
  server.On("GET", "/api/me", testsupport::Reply::JSON(200, {{"id", "u1"}, {"name", "Ada"}, {"email", "a@x"}}));
  server.On("GET", "/api/workspaces", testsupport::Reply::JSON(200, Json::array()));
  server.On("POST", "/api/cli/device-auth", testsupport::Reply::JSON(500, {{"error", "down"}}));
  std::vector<std::string> e = env();
  e.push_back("TAVIX_SERVER_URL=" + server.URL());
  auto token = runBinary(TAVIX_BINARY, {"login", "--token"}, e, home.Path(), std::chrono::seconds(20),
                         "tavix_pat_piped0123456789\n");
  EXPECT_EQ(token.code, 0) << token.err;
  EXPECT_EQ(token.out, "");
  EXPECT_EQ(token.err.rfind("Enter your personal access token: ", 0), 0u) << token.err;

  auto device = runBinary(TAVIX_BINARY, {"login"}, e, home.Path(), std::chrono::seconds(20), "");
  EXPECT_NE(device.code, 0);
  EXPECT_EQ(device.err.rfind("Standard input is not a terminal: signing in with a device code.", 0), 0u)
      << device.err;
}

}  // namespace
}  // namespace tavix
