// `tavix knowledge search` typed as a user or an agent types it.
#include <gmock/gmock.h>

#include "cmd/object_command_kit.h"

namespace tavix::cmd {
namespace {

using testsupport::Reply;

class KnowledgeCmdTest : public testing::ObjectCommandTest {};

TEST_F(KnowledgeCmdTest, FlagsAndExitCodes) {
  server.On("POST", "/api/knowledge/search", Reply::JSON(200, {{"results", Json::array()}}));
  auto r = tavix({"knowledge", "search", "retry storms", "--issue", " PEL-1 ", "--limit", "2", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The body is compared as text, so key order matters as well as the trimmed issue key.
  EXPECT_EQ(server.RequestsTo("POST", "/api/knowledge/search").back().body,
            R"({"query":"retry storms","limit":2,"issue_id":"PEL-1"})");
  EXPECT_EQ(r.out, "{\n  \"results\": []\n}\n");

  server.On("POST", "/api/knowledge/search", Reply::JSON(401, {{"error", "login"}}));
  // A row holds the arguments, the exit code, the expected error text and optional extra settings.
  // With a dead server a plain search exits 2, but a limit of 0 still exits 1, which shows that
  // the limit is checked before any connection.
  expectExits({
      {{"knowledge", "search", "q"}, 3, ""},
      {{"knowledge", "search", "q"}, 2, "", {deadServer()}},
      {{"knowledge", "search", "q", "--limit", "0"}, 1, "--limit must be greater than 0", {deadServer()}},
      {{"knowledge", "search"}, 1, "Error: accepts 1 arg, received 0\n\n"},
  });
}

}  // namespace
}  // namespace tavix::cmd
