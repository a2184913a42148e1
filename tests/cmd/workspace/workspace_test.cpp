// `tavix workspace ...` typed as a user types it: flag wiring, argument checks, and the
// configuration file that switch writes.
#include <gmock/gmock.h>

#include "cli/config_file.h"
#include "cmd/server_command.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

// The ids differ from the first digit, so the prefix "1234" is enough to pick kW1 without
// ambiguity.
constexpr const char* kW1 = "1234abcd-0000-4000-8000-000000000001";
constexpr const char* kW2 = "5678abcd-0000-4000-8000-000000000002";

class WorkspaceCommandTest : public testing::ServerCommandTest {
 protected:
  WorkspaceCommandTest() {
    // The list is registered for each test because switch, update and invite resolve slugs and
    // prefixes through it.
    server.On("GET", "/api/workspaces",
              Reply::JSON(200, Json::array({{{"id", kW1}, {"name", "One"}, {"slug", "one"}},
                                            {{"id", kW2}, {"name", "Two"}, {"slug", "two"}}})));
  }
};

// Goes through the global flags, --config and then --profile, to show that the path the command
// line settles on is the one switch writes.
TEST_F(WorkspaceCommandTest, SwitchWritesTheFileTheCommandResolved) {
  std::string explicitPath = home.Join("custom/config.json");
  auto r = tavix({"--config", explicitPath, "workspace", "switch", "two"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Switched to workspace: Two (") + kW2 + ")\n");
  // Built from HOME alone, so reading back finds files under the test's home and takes nothing
  // from the real environment.
  tavix::Env env = Env::FromList({"HOME=" + home.Path()});
  EXPECT_EQ(cli::LoadCLIConfigForInstance(env, "", explicitPath)->WorkspaceID, kW2);
  // With --config given, the default file must not appear.
  EXPECT_FALSE(PathExists(home.Join(".tavix/config.json")));

  // No --config this time, so the prefix match is saved in the dev profile, where the list below
  // finds its star.
  r = tavix({"--profile", "dev", "workspace", "switch", "1234"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cli::LoadCLIConfigForInstance(env, "dev", "")->WorkspaceID, kW1);

  // The list reflects the profile's default once the environment does not override it.
  r = tavix({"--profile", "dev", "workspace", "list"}, {"TAVIX_WORKSPACE_ID="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "   ID        NAME  SLUG\n*  1234abcd  One   one\n   5678abcd  Two   two\n");
}

TEST_F(WorkspaceCommandTest, ArgumentChecksAndWiring) {
  // These calls break argument counts and must fail while parsing. The wording differs by verb:
  // create reports a stray word as an unknown command, and switch adds an "Error: " prefix and a
  // blank line.
  auto r = tavix({"workspace", "get", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "accepts at most 1 arg(s), received 2\n");
  r = tavix({"workspace", "member", "invite"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "accepts between 1 and 2 arg(s), received 0\n");
  r = tavix({"workspace", "create", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unknown command \"x\" for \"tavix workspace create\"\n");
  r = tavix({"workspace", "switch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: accepts 1 arg, received 0\n\n"));
  // Checked before the valid calls below, which do send requests.
  EXPECT_TRUE(server.Requests().empty());

  server.On("PATCH", std::string("/api/workspaces/") + kW1, Reply::JSON(200, {{"id", kW1}}));
  // The slug "one" is resolved to kW1 before the PATCH. Of the two newlines on stdin the inner one
  // is kept and the last dropped, and the prefix goes out as typed.
  r = tavixWithStdin({"workspace", "update", "one", "--description-stdin", "--issue-prefix", "ONE"}, "first\nsecond\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("PATCH", std::string("/api/workspaces/") + kW1).back().body,
            R"({"description":"first\nsecond","issue_prefix":"ONE"})");

  server.On("POST", std::string("/api/workspaces/") + kW2 + "/members",
            Reply::JSON(201, {{"invitee_email", "x@y"}, {"role", "member"}, {"status", "pending"}}));
  // "two" must resolve to kW2, since its members route is the one registered for POST.
  r = tavix({"workspace", "member", "invite", "X@Y", "two"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Invitation sent to x@y (role: member, status: pending)\n");

  // An emptied token ends with code 3, and the message names the command to run next.
  r = tavix({"workspace", "list"}, {"TAVIX_TOKEN="});
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(r.err, HasSubstr("not authenticated: run 'tavix login' first"));

  // Help goes to standard output, and --name and --slug are not demanded when it is asked for.
  r = tavix({"workspace", "create", "--help"});
  EXPECT_THAT(r.out, HasSubstr("EXAMPLES\n  tavix workspace create --name \"Support Team\" --slug support-team "
                               "--issue-prefix SUP\n"));
}

}  // namespace
}  // namespace tavix::cmd
