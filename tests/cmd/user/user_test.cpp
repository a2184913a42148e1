// `tavix user profile ...` typed as a user types it.
#include <gmock/gmock.h>

#include "cmd/server_command.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

class UserCommandTest : public testing::ServerCommandTest {};

TEST_F(UserCommandTest, UpdateWiring) {
  server.On("PATCH", "/api/me", Reply::JSON(200, {{"id", "u"}, {"name", "Ann"}, {"email", "a@x"}}));
  // The empty argument must survive parsing as "given"; if it were taken for absent, the command
  // would fail with nothing to update.
  auto r = tavix({"user", "profile", "update", "--description", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/me").back().body, R"({"profile_description":""})");
  EXPECT_THAT(r.out, HasSubstr("PROFILE DESCRIPTION  (not set)\n"));

  // Piped text keeps its backslash, which JSON writes doubled, and loses only the final newline.
  r = tavixWithStdin({"user", "profile", "update", "--description-stdin", "--output", "json"}, "a\\b\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/me").back().body, R"({"profile_description":"a\\b"})");

  // Counted before the two refusals below and compared after both, so neither may reach the
  // server.
  std::size_t sent = server.RequestsTo("PATCH", "/api/me").size();
  r = tavix({"user", "profile", "update", "--clear", "--description", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--clear cannot be combined with --description / --description-stdin / --description-file\n");
  r = tavix({"user", "profile", "update", "--description-file", "/etc/hostname"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("resolves outside the current working directory"));
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/me").size(), sent);

  r = tavix({"user", "profile", "update", "--help"});
  // The help must print the escapes as typed, a backslash and a letter, not as a real newline or
  // tab.
  EXPECT_THAT(r.out, HasSubstr("  --description \"...\"          inline (decodes \\n / \\t escapes)\n"));
}

}  // namespace
}  // namespace tavix::cmd
