// `tavix ops ...` and `tavix integration ...` as a user types them.
#include <gmock/gmock.h>

#include "cmd/server_command.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testing::ServerCommandTest;
using testsupport::Reply;

// Checks go through the full command line, so a verb that is not attached to its group or a flag
// that is not bound to its option fails here.
class OpsCommandTest : public ServerCommandTest {};

TEST_F(OpsCommandTest, FlagsAndArguments) {
  server.On("GET", "/api/ops/audit-log", Reply::JSON(200, {{"audit_log", Json::array()}}));
  // Both filters end up in the query string, limit before action, and the audit_log array is
  // printed without its enclosing object.
  auto r = tavix({"ops", "audit", "list", "--limit", "7", "--action", "ops.grant", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(server.Requests().back().target, "/api/ops/audit-log?limit=7&action=ops.grant");
  server.On("PUT", "/api/ops/config/mode", Reply::JSON(200, {{"ok", true}}));
  r = tavix({"ops", "config", "set", "mode", "1.50"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The number keeps the text the user typed. Reading it into a floating-point value and writing
  // it back would turn 1.50 into 1.5.
  EXPECT_EQ(server.Requests().back().body, R"({"value":1.50})");

  r = tavix({"ops", "config", "set", "mode"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "accepts 2 arg(s), received 1\n");
  r = tavix({"ops", "whoami"}, {"TAVIX_TOKEN="});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "not authenticated: run 'tavix login' first\n");
  // A group called without a verb prints its help and exits with 0, so it is not treated as an
  // error.
  r = tavix({"ops", "grant"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("revoke"));
  // The console stays out of the root help.
  EXPECT_EQ(tavix({}).out.find("  ops"), std::string::npos);
}

// --output of the verbs that only print reaches their run: the table by default, JSON
// when asked for.
TEST_F(OpsCommandTest, OutputFlagOfThePrintingVerbs) {
  server.On("GET", "/api/ops/grants", Reply::JSON(200, {{"grantees", Json::array()}}));
  // Only one field is in the reply; the three others must still be printed, as false, so that the
  // JSON always has the same keys.
  server.On("GET", "/api/ops/whoami", Reply::JSON(200, {{"ops", false}}));
  server.On("GET", "/api/ops/config", Reply::JSON(200, {{"config", Json::array()}}));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // An empty grant list is a sentence in the table form but [] in JSON, which keeps the JSON
  // readable by a program. Both spellings of the flag, "--output json" and "--output=json", are
  // covered.
  for (const Case& c : std::vector<Case>{
           {{"ops", "grant", "list"}, "no explicit ops grants\n"},
           {{"ops", "grant", "list", "--output", "json"}, "[]\n"},
           {{"ops", "whoami", "--output=json"},
            "{\n  \"ops\": false,\n  \"host_owner\": false,\n  \"granted\": false,\n  \"host_configured\": false\n}\n"},
           {{"ops", "config", "get", "--output", "json"}, "[]\n"},
       }) {
    auto r = tavix(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST_F(OpsCommandTest, IntegrationWiring) {
  // --repo is matched against owner and name joined by a slash: "acme" and "api" give "acme/api",
  // which leads to id c-1. The replay route below needs that id, so the list is read first.
  server.On("GET", "/api/workspaces/ws-1/gitee/webhook-configs",
            Reply::JSON(200, {{"configs", {{{"id", "c-1"}, {"repo_owner", "acme"}, {"repo_name", "api"}}}}}));
  server.On("POST", "/api/workspaces/ws-1/gitee/webhook-configs/c-1/replay",
            Reply::JSON(200, {{"pr_number", 12}, {"state", "open"}, {"repo", "acme/api"}}));
  auto r = tavix({"integration", "replay", "--repo", "acme/api", "--pr", "12", "--output", "table"},
                 {"GITEE_TOKEN=gt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Replayed PR #12 (acme/api): state=open\n");
  // The pull request number goes into the query, while the number printed above comes back in the
  // reply.
  EXPECT_EQ(server.Requests().back().target, "/api/workspaces/ws-1/gitee/webhook-configs/c-1/replay?pr=12");

  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. It has to be refused
  // while the flags are read, not wrapped round to 0 and sent.
  r = tavix({"integration", "replay", "--repo", "acme/api", "--pr", "4294967296"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "invalid argument \"4294967296\" for \"--pr\" flag: out of range\n");
  // A stray word after this verb is reported as an unknown command, not as a wrong argument count
  // as with "ops config set".
  r = tavix({"integration", "list", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unknown command \"extra\" for \"tavix integration list\"\n");
  // The list holds acme/api alone, so the lookup fails and the message names the repository that
  // was asked for.
  r = tavix({"integration", "test", "--repo", "acme/nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no webhook config found for acme/nope"));
  // Unlike ops, this group is shown in the root help.
  EXPECT_THAT(tavix({}).out, HasSubstr("  integration:"));
}

}  // namespace
}  // namespace tavix::cmd
