// What a user who mistypes sees: through the built executable, because a script only
// has the exit status to go by.
#include <gtest/gtest.h>

#include "base/json.h"
#include "binary_run.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix {
namespace {

using testapp::runBinary;

// Each test gets its own temporary home, and env() lists only PATH and HOME. Server address,
// workspace and token are absent until a test adds them.
class CommandErrorsTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::vector<std::string> env() const { return {"PATH=/usr/bin:/bin", "HOME=" + home.Path()}; }
};

// Standard error is compared whole, so a suggestion must appear for near misses such as "stpo" and
// must be missing where no name is close, as for "view" and "nosuch".
TEST_F(CommandErrorsTest, MistypedSubcommandsFailWithTheNearestNames) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"daemon", "stpo"}, "unknown command \"stpo\" for \"tavix daemon\"\n\nDid you mean this?\n\tstop\n"},
      {{"issue", "lsit"}, "unknown command \"lsit\" for \"tavix issue\"\n\nDid you mean this?\n\tlist\n"},
      // Flags before the word change nothing.
      {{"issue", "--output", "json", "lsit"},
       "unknown command \"lsit\" for \"tavix issue\"\n\nDid you mean this?\n\tlist\n"},
      {{"issue", "view", "TAV-12"}, "unknown command \"view\" for \"tavix issue\"\n"},
      {{"auth", "stauts"}, "unknown command \"stauts\" for \"tavix auth\"\n\nDid you mean this?\n\tstatus\n"},
      {{"dameon", "status"}, "unknown command \"dameon\" for \"tavix\"\n\nDid you mean this?\n\tdaemon\n"},
      {{"nosuch"}, "unknown command \"nosuch\" for \"tavix\"\n"},
  };
  for (const Case& c : cases) {
    auto r = runBinary(TAVIX_BINARY, c.args, env());
    // The remainder picks the second word, or the first when there is only one: 1 % 1 is 0, which
    // keeps the index inside the vector for {"nosuch"}.
    EXPECT_EQ(r.code, 1) << c.args[1 % c.args.size()];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "no help page may pass for success";
  }
}

TEST_F(CommandErrorsTest, GroupsAndHelpStillAnswerWhatTheyKnow) {
  // A group named alone shows its help and succeeds.
  auto group = runBinary(TAVIX_BINARY, {"issue"}, env());
  EXPECT_EQ(group.code, 0) << group.err;
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(group.out.rfind("Work with issues\n", 0), 0u) << group.out;

  auto known = runBinary(TAVIX_BINARY, {"help", "daemon", "stop"}, env());
  EXPECT_EQ(known.code, 0) << known.err;
  EXPECT_NE(known.out.find("tavix daemon stop"), std::string::npos) << known.out;

  // An unknown topic is a failure, whether at the top or below a group.
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "nosuch"},
                                        std::vector<std::string>{"help", "daemon", "stpo"}}) {
    auto r = runBinary(TAVIX_BINARY, args, env());
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.err.rfind("Unknown help topic [", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Every command with --output refuses a form it does not have, the same way and
// before anything is sent; a sign-in that is missing or refused exits 3.
TEST_F(CommandErrorsTest, RefusedOutputFormsAndSignInFailuresHaveTheirExitStatus) {
  testsupport::FakeServer server;
  std::vector<std::string> e = env();
  // With server, workspace and token all given, a refusal below can only be about the output form.
  e.insert(e.end(), {"TAVIX_SERVER_URL=" + server.URL(), "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_TOKEN=tavix_pat_user"});
  // The label case joins flag and value with an equals sign, so both spellings are covered.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"issue", "list", "--output", "yaml"},
        std::vector<std::string>{"daemon", "status", "--output", "yaml"},
        std::vector<std::string>{"label", "list", "--output=yaml"},
        std::vector<std::string>{"agent", "list", "--output", "yaml"}}) {
    auto r = runBinary(TAVIX_BINARY, args, e, home.Path());
    EXPECT_EQ(r.code, 5) << args[0] << " " << r.err;
    EXPECT_EQ(r.err, "unsupported output format \"yaml\" (expected table or json)\n") << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // This command offers text where the others offer table, so its message differs while the exit
  // status stays 5.
  auto version = runBinary(TAVIX_BINARY, {"version", "--output", "yaml"}, env());
  EXPECT_EQ(version.code, 5);
  EXPECT_EQ(version.err, "unsupported output format \"yaml\" (expected text or json)\n");
  // Has to come before the sign-in part, which does contact this server; here it proves that none
  // of the refused commands did.
  EXPECT_TRUE(server.Requests().empty());

  // Starts again from env() because e already carries a token, and the first run must have none.
  std::vector<std::string> signedOut = env();
  signedOut.push_back("TAVIX_SERVER_URL=" + server.URL());
  auto none = runBinary(TAVIX_BINARY, {"auth", "status"}, signedOut);
  EXPECT_EQ(none.code, 3) << none.err;
  EXPECT_EQ(none.err, "Not authenticated. Run 'tavix login' to authenticate.\n");
  // From here the server rejects the token added on the next line, so the same command now fails
  // for a refused sign-in and no longer for a missing one. Both exit with 3 and only the message
  // tells them apart.
  server.On("GET", "/api/me", testsupport::Reply::JSON(401, {{"error", "bad token"}}));
  signedOut.push_back("TAVIX_TOKEN=tavix_pat_old");
  auto refused = runBinary(TAVIX_BINARY, {"auth", "status"}, signedOut);
  EXPECT_EQ(refused.code, 3) << refused.err;
  EXPECT_EQ(refused.err.rfind("Token is invalid or expired: ", 0), 0u) << refused.err;
}

}  // namespace
}  // namespace tavix
