// `tavix squad ...` typed as a user or a squad leader agent types it.
#include <gmock/gmock.h>

#include "cmd/server_command.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

// Runs whole command lines, so flag names, defaults and argument counts are tested along with the
// command. The result carries the exit code and both output streams.
class SquadCommandTest : public testing::ServerCommandTest {};

TEST_F(SquadCommandTest, FlagWiring) {
  server.On("POST", "/api/squads/sq-1/members", Reply::JSON(201, {{"ok", true}}));
  // Neither --type nor --role is given, so the body below shows their defaults, "agent" and
  // "member".
  auto r = tavix({"squad", "member", "add", "sq-1", "--member-id", "m1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/squads/sq-1/members").back().body,
            R"({"member_type":"agent","member_id":"m1","role":"member"})");

  server.On("PATCH", "/api/squads/sq-1/members/role", Reply::JSON(200, {{"ok", true}}));
  r = tavix({"squad", "member", "set-role", "sq-1", "--member-id", "u1", "--member-type", "member", "--role",
             "lead", "--output", "table"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Member u1 role updated to lead.\n");
  // set-role names its kind --member-type.
  r = tavix({"squad", "member", "set-role", "sq-1", "--member-id", "u1", "--type", "member", "--role", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown flag: --type"));

  server.On("PUT", "/api/squads/sq-1", Reply::JSON(200, {{"id", "sq-1"}, {"name", "n"}}));
  // The equals sign with nothing after it passes an empty value. That counts as a given flag, so
  // the update sends "avatar_url":"" instead of failing for want of fields.
  r = tavix({"squad", "update", "sq-1", "--avatar-url="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("PUT", "/api/squads/sq-1").back().body, R"({"avatar_url":""})");
}

TEST_F(SquadCommandTest, ArgumentChecks) {
  // list takes no arguments, so an extra word is reported as an unknown command.
  auto r = tavix({"squad", "list", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unknown command \"extra\" for \"tavix squad list\"\n");
  r = tavix({"squad", "activity", "PEL-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: accepts 2 args, received 1\n\n"));
  r = tavix({"squad", "create", "--name", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--leader is required (agent name or ID)\n");
  // Covers the three runs above: each one fails before anything is sent to the server.
  EXPECT_TRUE(server.Requests().empty());
  r = tavix({"squad", "activity", "--help"});
  EXPECT_THAT(r.out, HasSubstr("  no_action  — leader evaluated and decided no action needed\n"));
}

TEST_F(SquadCommandTest, AgentRecordsAnEvaluation) {
  const char* issue = "11111111-2222-3333-4444-555555555555";
  // The GET turns PEL-1 into the UUID that the POST path needs, while the message on stderr keeps
  // the reference as typed.
  server.On("GET", "/api/issues/PEL-1", Reply::JSON(200, {{"id", issue}, {"identifier", "PEL-1"}}));
  server.On("POST", std::string("/api/issues/") + issue + "/squad-evaluated", Reply::JSON(200, {{"id", "ev"}}));
  auto r = tavix({"squad", "activity", "PEL-1", "failed", "--reason", "tool crashed", "--output", "json"},
                 {"TAVIX_TOKEN=tvt_task", "TAVIX_AGENT_ID=agent-1", "TAVIX_TASK_ID=task-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Squad evaluation recorded: failed (issue PEL-1)\n");
  EXPECT_EQ(r.out, "{\n  \"id\": \"ev\"\n}\n");
  auto req = server.RequestsTo("POST", std::string("/api/issues/") + issue + "/squad-evaluated").back();
  EXPECT_EQ(req.body, R"({"outcome":"failed","reason":"tool crashed"})");
  // The task ID comes from TAVIX_TASK_ID in the environment passed above and travels as a header,
  // not in the body.
  EXPECT_EQ(req.Header("X-Task-ID"), "task-1");
}

}  // namespace
}  // namespace tavix::cmd
