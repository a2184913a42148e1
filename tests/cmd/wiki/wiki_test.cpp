// `tavix wiki ...` typed as a user types it.
#include <gmock/gmock.h>

#include <fstream>

#include "cmd/object_command_kit.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

class WikiCmdTest : public testing::ObjectCommandTest {
 protected:
  // PATCH is registered with a wildcard, so one reply serves an update to whichever page id a test
  // uses.
  WikiCmdTest() {
    server.On("POST", "/api/wiki-pages", Reply::JSON(201, {{"id", "w-1"}, {"title", "T"}}));
    server.On("PATCH", "/api/wiki-pages/*", Reply::JSON(200, {{"id", "w-1"}, {"title", "T"}}));
  }
};

TEST_F(WikiCmdTest, FlagsReachTheRequests) {
  // The shell-style argument holds a backslash and a t, not a tab. The body's \t is JSON for a
  // real tab, so --content decodes escapes. Position 0 must still be sent, because zero counts as
  // given.
  auto created = tavix({"wiki", "create", "--title", "T", "--position", "0", "--content", "a\\tb"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/wiki-pages").back().body, R"({"title":"T","content":"a\tb","position":0})");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // command opens page.md. The file's final newline does not reach the request.
  std::ofstream(work + "/page.md") << "body\n";
  auto updated = tavix({"wiki", "update", "w-1", "--content-file", "page.md", "--position", "1.25"});
  ASSERT_EQ(updated.code, 0) << updated.err;
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/wiki-pages/w-1").back().body, R"({"content":"body","position":1.25})");
}

TEST_F(WikiCmdTest, ExitCodes) {
  server.On("GET", "/api/wiki-pages/*", Reply::JSON(404, {{"error", "page not found"}}));
  server.On("DELETE", "/api/wiki-pages/*", Reply::JSON(403, {{"error", "no"}}));
  // Replaces the 200 reply from the constructor, so the same update that succeeds above now ends
  // with code 5.
  server.On("PATCH", "/api/wiki-pages/*", Reply::JSON(422, {{"error", "bad"}}));
  expectExits({
      {{"wiki", "get", "w-1"}, 4, "not found"},
      {{"wiki", "delete", "w-1"}, 3, ""},
      {{"wiki", "update", "w-1", "--title", "x"}, 5, ""},
      {{"wiki", "list"}, 2, "", {deadServer()}},
      {{"wiki", "create", "--title", "T", "--content-file", "/etc/passwd"}, 1,
       "To use a file from elsewhere, pipe it in with --content-stdin."},
      {{"wiki", "update", "w-1", "--allow-external-file"}, 1, "unknown flag: --allow-external-file"},
      {{"wiki", "get"}, 1, "Error: accepts 1 arg, received 0\n\n"},
  });
  // The refused --content-file stops the create before anything is posted.
  EXPECT_TRUE(server.RequestsTo("POST", "/api/wiki-pages").empty());
}

}  // namespace
}  // namespace tavix::cmd
