// `tavix skill ...` typed as a user types it: flag wiring, argument checks and exit codes.
#include <gmock/gmock.h>

#include "cmd/server_command.h"
#include "support/ports.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Reply;

// Each test scripts a reply for a method and path with server.On, runs the command, then checks
// the exit code, the output and the request the server recorded. The reply has to be registered
// before the command that needs it runs.
class SkillCommandTest : public testing::ServerCommandTest {};

TEST_F(SkillCommandTest, FlagsReachTheRequest) {
  server.On("PUT", "/api/skills/sk-1", Reply::JSON(200, {{"id", "sk-1"}, {"name", "n"}}));
  // Both spellings of an empty value, "--description=" and "--content" followed by "", must count
  // as given: the body carries them as "", while the name, whose flag is absent, is left out.
  auto r = tavix({"skill", "update", "sk-1", "--description=", "--content", "", "--config", "{\"n\": 1.50}",
                  "--output", "text"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Skill updated: n (sk-1)\n");
  auto req = server.RequestsTo("PUT", "/api/skills/sk-1").back();
  // Comparing raw text pins the key order and the number's spelling; after parsing, 1.50 and 1.5
  // would look equal.
  EXPECT_EQ(req.body, R"({"description":"","content":"","config":{"n":1.50}})");
  EXPECT_EQ(req.Header("X-Workspace-ID"), "ws-1");

  server.On("POST", "/api/skills", Reply::JSON(201, {{"id", "sk-2"}, {"name", "md"}}));
  MkdirAll(work + "/s", 0755);
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // command reads it.
  std::ofstream(work + "/s/SKILL.md") << "# Hello\n";
  r = tavix({"skill", "create", "--name", "md", "--content-file", "s/SKILL.md"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/skills").back().body, R"({"name":"md","content":"# Hello\n"})");
  // With no --output flag the reply comes out as JSON indented by two spaces.
  EXPECT_EQ(r.out, "{\n  \"id\": \"sk-2\",\n  \"name\": \"md\"\n}\n");

  // Piped input is no answer: nothing is asked, and the failure names the flag.
  r = tavixWithStdin({"skill", "delete", "sk-1"}, "y\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "deleting a skill needs a confirmation, but standard input is not a terminal; re-run with --yes "
                   "to confirm\n");
}

TEST_F(SkillCommandTest, ImportTokenFromEnvironmentOrStdinIsNeverPrinted) {
  // The HTTP status is 200, yet the "conflict" in the body must still end the command with 1.
  server.On("POST", "/api/skills/import", Reply::JSON(200, {{"status", "conflict"}, {"reason", "exists"},
                                                              {"existing_skill", {{"name", "x"}, {"id", "sk-0"}}}}));
  auto r = tavix({"skill", "import", "--url", "https://gitee.com/a/b", "--output", "text", "--debug"},
                 {"GITEE_TOKEN=env-secret"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Skill import conflict: x (sk-0)\nReason: exists\n");
  EXPECT_THAT(r.err, HasSubstr("exists"));
  EXPECT_EQ(server.RequestsTo("POST", "/api/skills/import").back().JSONBody()["gitee_token"], "env-secret");

  // The error text repeats the token on purpose, so printing it unchanged would leak the secret.
  server.On("POST", "/api/skills/import", Reply::Text(502, "bad gateway for stdin-secret"));
  r = tavixWithStdin({"skill", "import", "--url", "https://gitee.com/a/b", "--gitee-token-stdin", "--debug"},
                     "stdin-secret\n");
  EXPECT_EQ(r.code, 1);
  // The newline that ended the piped line is not part of the token sent.
  EXPECT_EQ(server.RequestsTo("POST", "/api/skills/import").back().JSONBody()["gitee_token"], "stdin-secret");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("stdin-secret")));
  // Absence alone would also hold if the error text were dropped; the marker shows that something
  // was printed with the secret replaced.
  EXPECT_THAT(r.err, HasSubstr("[REDACTED]"));
}

TEST_F(SkillCommandTest, ArgumentChecksAndHelp) {
  auto r = tavix({"skill", "get"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: accepts 1 arg, received 0\n\n"));
  EXPECT_THAT(r.err + r.out, HasSubstr("Get skill details (includes files)"));
  r = tavix({"skill", "files", "delete", "sk-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: accepts 2 args, received 1\n\n"));
  // Both wrong argument counts are refused before any request goes out.
  EXPECT_TRUE(server.Requests().empty());

  r = tavix({"skill", "import", "--help"});
  EXPECT_THAT(r.out, HasSubstr("Import a skill from a URL (a supported skill registry, github.com, or gitee.com) "
                               "or a local .skill/.zip archive"));
  r = tavix({"--help"});
  EXPECT_THAT(r.out, HasSubstr("  skill:"));
  EXPECT_THAT(r.out, HasSubstr("  squad:"));
  EXPECT_THAT(r.out, HasSubstr("  workspace:"));
  EXPECT_THAT(r.out, HasSubstr("  user:"));
}

// Each kind of failure ends with its own exit status.
TEST_F(SkillCommandTest, ExitCodes) {
  struct Case {
    int status;
    int code;
  };
  for (Case c : {Case{401, 3}, Case{403, 3}, Case{404, 4}, Case{400, 5}, Case{422, 5}, Case{500, 1}}) {
    // Registering the route again replaces its reply, so each pass sees its own status.
    server.On("GET", "/api/skills", Reply::JSON(c.status, {{"error", "nope"}}));
    EXPECT_EQ(tavix({"skill", "list"}).code, c.code) << c.status;
  }
  auto r = tavix({"skill", "list"}, {"TAVIX_SERVER_URL=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort())});
  EXPECT_EQ(r.code, 2) << r.err;
  r = tavix({"skill", "create"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--name is required\n");
}

}  // namespace
}  // namespace tavix::cmd
