/*
 * Tests the squad commands by calling their run functions directly against a test server with
 * canned replies. A test registers a reply for a method and path, runs a command with env(), then
 * checks the returned Error, the texts in out and err, and the request the server recorded. An
 * Error that converts to false means success. Registering the same route again changes the reply
 * for the runs that follow, so the order of steps within a test matters.
 */
#include "cmd/squad/manage.h"
#include "cli/agent_resolver.h"

#include <gmock/gmock.h>

#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

constexpr const char* kBot = "b0b0b0b0-0000-4000-8000-000000000001";
constexpr const char* kRobot = "f00df00d-0000-4000-8000-000000000002";

// Serves two agents to the tests that look up a leader. "Robot" contains "bot" when case is
// ignored, so the two names can show both exact and partial matches.
class SquadTest : public IssueKit {
 protected:
  SquadTest() {
    server.On("GET", "/api/agents",
              Reply::JSON(200, Json::array({{{"id", kBot}, {"name", "Bot"}}, {{"id", kRobot}, {"name", "Robot"}}})));
  }
};

TEST_F(SquadTest, ListShowsMemberCounts) {
  Json squads = Json::array();
  // Only a number that is at least 1 is shown: 0, -2, null and the string "5" all become a dash.
  // 3.7 is cut to 3, and 2e6 is written out as 2000000 without an exponent.
  for (Json count : {Json(3), Json(0), Json(-2), Json(nullptr), Json("5"), Json(3.7), Json(2e6)}) {
    squads.push_back({{"id", "s" + std::to_string(squads.size())}, {"name", "N"}, {"leader_id", "L"},
                      {"member_count", count}});
  }
  // A squad with nothing but an ID still gets a row, with blank name and leader and a dash for the
  // count.
  squads.push_back({{"id", "s7"}});
  server.On("GET", "/api/squads", Reply::JSON(200, squads));
  ASSERT_FALSE(runSquadList(env(), {"table"}));
  EXPECT_EQ(out.str(),
            "ID  NAME  LEADER ID  MEMBERS\n"
            "s0  N     L          3\n"
            "s1  N     L          -\n"
            "s2  N     L          -\n"
            "s3  N     L          -\n"
            "s4  N     L          -\n"
            "s5  N     L          3\n"
            "s6  N     L          2000000\n"
            "s7                   -\n");
  // For an empty list the table mode leaves stdout empty and puts the notice on stderr, while the
  // json mode prints an empty array and no notice, so its output can still be parsed.
  server.On("GET", "/api/squads", Reply::JSON(200, Json::array()));
  ASSERT_FALSE(runSquadList(env(), {"table"}));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "No squads found.\n");
  ASSERT_FALSE(runSquadList(env(), {"json"}));
  EXPECT_EQ(out.str(), "[]\n");
  EXPECT_EQ(err.str(), "");
  // The 401 must survive the "list squads: " prefix as a kind of error, since the exit code is
  // derived from it.
  server.On("GET", "/api/squads", Reply::Status(401, "no"));
  Error failed = runSquadList(env(), {"table"});
  EXPECT_THAT(failed.Message(), StartsWith("list squads: "));
  EXPECT_EQ(ExitCodeFor(failed), ExitAuth);
}

TEST_F(SquadTest, GetLines) {
  // The reply has neither description nor instructions: the Description line is printed with an
  // empty value, but there is no Instructions line.
  server.On("GET", "/api/squads/sq-1",
            Reply::JSON(200, {{"id", "sq-1"}, {"name", "Core"}, {"leader_id", kBot}, {"created_at", "2024"}}));
  ASSERT_FALSE(runSquadGet(env(), {"sq-1", "table"}));
  EXPECT_EQ(out.str(), std::string("ID:           sq-1\n"
                                   "Name:         Core\n"
                                   "Description:  \n"
                                   "Leader ID:    ") +
                           kBot + "\nCreated:      2024\n");
  server.On("GET", "/api/squads/sq-1", Reply::JSON(200, {{"id", "sq-1"}, {"instructions", "Be brief"}}));
  ASSERT_FALSE(runSquadGet(env(), {"sq-1", "table"}));
  EXPECT_THAT(out.str(), HasSubstr("Created:      \nInstructions: Be brief\n"));
  ASSERT_FALSE(runSquadGet(env(), {"sq-1", "json"}));
  EXPECT_EQ(out.str(), "{\n  \"id\": \"sq-1\",\n  \"instructions\": \"Be brief\"\n}\n");
  // The slash in the ID is escaped as %2F in the request target, so the ID stays a single path
  // segment. The route itself is registered in its decoded form.
  server.On("GET", "/api/squads/x/y", Reply::JSON(200, {{"id", "x/y"}}));
  ASSERT_FALSE(runSquadGet(env(), {"x/y", "json"}));
  EXPECT_EQ(server.Requests().back().target, "/api/squads/x%2Fy");
}

TEST_F(SquadTest, LeaderResolution) {
  auto c = client();
  struct Case {
    std::string input;
    std::string id;  // or the error
  };
  // A full UUID is returned as typed, even the upper-case one that matches no served agent. "bot"
  // occurs in both names but equals one of them when case is ignored, so it is not ambiguous; "o"
  // equals neither and is. The ambiguity error lists each match with the first 8 characters of its
  // ID.
  const std::vector<Case> cases = {
      {"robot", kRobot},
      {std::string(kBot), kBot},
      {"A0B0B0B0-0000-4000-8000-000000000001", "A0B0B0B0-0000-4000-8000-000000000001"},
      // An exact name wins over the names that contain it; a blank never picks one.
      {"bot", std::string(kBot)},
      {"BOT", std::string(kBot)},
      {"o", "ambiguous agent \"o\"; matches:\n  \"Bot\" (b0b0b0b0)\n  \"Robot\" (f00df00d)"},
      {"", "agent name or ID is required"},
      {"zed", "no agent found matching \"zed\""},
  };
  for (const auto& k : cases) {
    auto got = resolveAgent(Context::Background(), *c, k.input);
    EXPECT_EQ(got ? *got : got.error().Message(), k.id) << k.input;
  }
  // The last case had to consult the agent list, and that request carries the workspace as its
  // query.
  EXPECT_EQ(server.Requests().back().raw_query, "workspace_id=ws-1");
  // With an empty workspace even a name that would match fails, and the message tells the user how
  // to set one.
  auto noWorkspace = resolveAgent(Context::Background(), *client(""), "bot");
  EXPECT_EQ(noWorkspace.error().Message(),
            "workspace ID is required to resolve agents; use --workspace-id or set TAVIX_WORKSPACE_ID");
}

TEST_F(SquadTest, CreateAndUpdate) {
  server.On("POST", "/api/squads", Reply::JSON(201, {{"id", "sq-1"}, {"name", "Core"}}));
  // The options are name, description, leader and output, in that order. The first two runs each
  // lack one required value, and the third has a leader that matches both agents.
  EXPECT_EQ(runSquadCreate(env(), {"Core", "", "", "json"}).Message(), "--leader is required (agent name or ID)");
  EXPECT_EQ(runSquadCreate(env(), {"", "", "rob", "json"}).Message(), "--name is required");
  EXPECT_THAT(runSquadCreate(env(), {"Core", "", "o", "json"}).Message(), StartsWith("resolve leader: ambiguous agent"));
  // None of the three failures may have created a squad, so the leader has to be resolved before
  // the POST.
  EXPECT_TRUE(server.RequestsTo("POST", "/api/squads").empty());
  // "rob" is found in "Robot" alone, so part of a name is enough here. The empty description is
  // left out of the body, unlike the "Team" sent further down.
  ASSERT_FALSE(runSquadCreate(env(), {"Core", "", "rob", "text"}));
  EXPECT_EQ(server.RequestsTo("POST", "/api/squads").back().body,
            std::string(R"({"name":"Core","leader_id":")") + kRobot + "\"}");
  EXPECT_EQ(out.str(), "Squad created: Core (sq-1)\n");
  ASSERT_FALSE(runSquadCreate(env(), {"Core", "Team", std::string(kBot), "json"}));
  EXPECT_EQ(server.RequestsTo("POST", "/api/squads").back().body,
            std::string(R"({"name":"Core","leader_id":")") + kBot + R"(","description":"Team"})");
  EXPECT_EQ(out.str(), "{\n  \"id\": \"sq-1\",\n  \"name\": \"Core\"\n}\n");

  server.On("PUT", "/api/squads/sq-1", Reply::JSON(200, {{"id", "sq-1"}, {"name", "New"}}));
  // Update fields tell unset from empty: a field left unset is not sent, while one set to "" is
  // sent as an empty string to clear the value. With no field set the command fails.
  SquadUpdateOptions u;
  u.SquadID = "sq-1";
  u.Output = "text";
  EXPECT_EQ(runSquadUpdate(env(), u).Message(),
            "no fields to update; use flags like --name, --description, --instructions, --leader");
  u.AvatarURL = "";
  ASSERT_FALSE(runSquadUpdate(env(), u));
  EXPECT_EQ(server.RequestsTo("PUT", "/api/squads/sq-1").back().body, R"({"avatar_url":""})");
  EXPECT_EQ(out.str(), "Squad updated: New (sq-1)\n");
  // AvatarURL is still "" from the step before, so it appears in the next body too, after the
  // fields set here.
  u.Name = "New";
  u.Description = "";
  u.Instructions = "Go";
  u.Leader = "robot";
  ASSERT_FALSE(runSquadUpdate(env(), u));
  EXPECT_EQ(server.RequestsTo("PUT", "/api/squads/sq-1").back().body,
            std::string(R"({"name":"New","description":"","instructions":"Go","leader_id":")") + kRobot +
                R"(","avatar_url":""})");
  u.Leader = "nobody";
  EXPECT_EQ(runSquadUpdate(env(), u).Message(), "resolve leader: no agent found matching \"nobody\"");
  // The leader is reset because "nobody" would fail to resolve, and the run has to get as far as
  // the PUT to meet the 404.
  server.On("PUT", "/api/squads/sq-1", Reply::Status(404, "gone"));
  u.Leader.reset();
  EXPECT_THAT(runSquadUpdate(env(), u).Message(), StartsWith("update squad: "));
}

TEST_F(SquadTest, DeleteAndMembers) {
  // The reply body is there to be ignored: the json output below is built from the squad ID, not
  // from what the server sent.
  server.On("DELETE", "/api/squads/sq-1", Reply::JSON(200, {{"server", "reply"}}));
  ASSERT_FALSE(runSquadDelete(env(), {"sq-1", "table"}));
  EXPECT_EQ(err.str(), "Squad sq-1 deleted.\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(runSquadDelete(env(), {"sq-1", "json"}));
  EXPECT_EQ(out.str(), "{\n  \"deleted\": true,\n  \"id\": \"sq-1\"\n}\n");

  server.On("GET", "/api/squads/sq-1/members",
            Reply::JSON(200, Json::array({{{"member_id", "m1"}, {"member_type", "agent"}, {"role", "leader"}}})));
  ASSERT_FALSE(runSquadMemberList(env(), {"sq-1", "table"}));
  EXPECT_EQ(out.str(), "MEMBER ID  TYPE   ROLE\nm1         agent  leader\n");
  server.On("GET", "/api/squads/sq-1/members", Reply::JSON(200, Json::array()));
  ASSERT_FALSE(runSquadMemberList(env(), {"sq-1", "table"}));
  EXPECT_EQ(err.str(), "No members found.\n");

  server.On("POST", "/api/squads/sq-1/members", Reply::JSON(201, {{"ok", true}}));
  server.On("PATCH", "/api/squads/sq-1/members/role", Reply::JSON(200, {{"ok", true}}));
  server.On("DELETE", "/api/squads/sq-1/members", Reply::Status(204));
  // One row per command and output mode; out and err hold the whole expected text of each stream,
  // so a message on the wrong stream fails the row.
  struct Case {
    Error (*run)(const CommandEnv&, const SquadMemberOptions&);
    SquadMemberOptions opts;
    std::string method, path, body, out, err;
  };
  // In table mode add reports on stdout, while set-role and remove report on stderr. An empty role
  // is still sent by add, but remove sends no role at all. Remove gets a 204 without a body, so
  // its json output is made from the options.
  const std::vector<Case> cases = {
      {runSquadMemberAdd, {"sq-1", "m1", "agent", "member", "table"}, "POST", "/api/squads/sq-1/members",
       R"({"member_type":"agent","member_id":"m1","role":"member"})", "Member m1 added to squad.\n", ""},
      {runSquadMemberAdd, {"sq-1", "m1", "member", "", "json"}, "POST", "/api/squads/sq-1/members",
       R"({"member_type":"member","member_id":"m1","role":""})", "{\n  \"ok\": true\n}\n", ""},
      {runSquadMemberSetRole, {"sq-1", "m1", "agent", "leader", "table"}, "PATCH", "/api/squads/sq-1/members/role",
       R"({"member_type":"agent","member_id":"m1","role":"leader"})", "", "Member m1 role updated to leader.\n"},
      {runSquadMemberRemove, {"sq-1", "m1", "member", "", "table"}, "DELETE", "/api/squads/sq-1/members",
       R"({"member_type":"member","member_id":"m1"})", "", "Member m1 removed from squad.\n"},
      {runSquadMemberRemove, {"sq-1", "m1", "agent", "", "json"}, "DELETE", "/api/squads/sq-1/members",
       R"({"member_type":"agent","member_id":"m1"})",
       "{\n  \"member_id\": \"m1\",\n  \"removed\": true,\n  \"squad_id\": \"sq-1\"\n}\n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.run(env(), c.opts)) << c.body;
    EXPECT_EQ(server.RequestsTo(c.method, c.path).back().body, c.body);
    EXPECT_EQ(out.str(), c.out) << c.body;
    EXPECT_EQ(err.str(), c.err) << c.body;
  }

  // The count taken here must be unchanged after the bad options, which shows that they are
  // rejected before any request is sent.
  std::size_t sent = server.Requests().size();
  struct Bad {
    Error (*run)(const CommandEnv&, const SquadMemberOptions&);
    SquadMemberOptions opts;
    std::string err;
  };
  // The type is compared with its case, so "Agent" is refused. The error names the flag of the
  // command in question: --type for add and remove, --member-type for set-role.
  const std::vector<Bad> bad = {
      {runSquadMemberAdd, {"sq-1", "", "agent", "member", ""}, "--member-id is required"},
      {runSquadMemberAdd, {"sq-1", "m1", "Agent", "member", ""}, "--type must be 'agent' or 'member'"},
      {runSquadMemberRemove, {"sq-1", "m1", "squad", "", ""}, "--type must be 'agent' or 'member'"},
      {runSquadMemberSetRole, {"sq-1", "m1", "bot", "x", ""}, "--member-type must be 'agent' or 'member'"},
      {runSquadMemberSetRole, {"sq-1", "m1", "agent", "", ""}, "--role is required"},
  };
  for (const auto& b : bad) EXPECT_EQ(b.run(env(), b.opts).Message(), b.err);
  EXPECT_EQ(server.Requests().size(), sent);

  server.On("POST", "/api/squads/sq-1/members", Reply::Status(422, "bad role"));
  Error failed = runSquadMemberAdd(env(), {"sq-1", "m1", "agent", "boss", "json"});
  EXPECT_THAT(failed.Message(), StartsWith("add member: "));
  EXPECT_EQ(ExitCodeFor(failed), ExitValidation);
}

TEST_F(SquadTest, Activity) {
  // The route holds the issue's UUID although the command is given PEL-1, so the reference must be
  // resolved before the POST.
  std::string route = std::string("/api/issues/") + kIssueUUID + "/squad-evaluated";
  server.On("POST", route, Reply::JSON(200, {{"recorded", true}}));
  // The confirmation goes to stderr in both output modes, and the server's reply is printed to
  // stdout only for json.
  ASSERT_FALSE(runSquadActivity(env(), {"PEL-1", "no_action", "", "table"}));
  EXPECT_EQ(server.RequestsTo("POST", route).back().body, R"({"outcome":"no_action","reason":""})");
  EXPECT_EQ(err.str(), "Squad evaluation recorded: no_action (issue PEL-1)\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(runSquadActivity(env(), {"PEL-1", "action", "delegated", "json"}));
  EXPECT_EQ(err.str(), "Squad evaluation recorded: action (issue PEL-1)\n");
  EXPECT_EQ(out.str(), "{\n  \"recorded\": true\n}\n");

  // A wrong outcome is refused before the issue is looked up, so not even the resolving request is
  // sent. Case counts here as well.
  std::size_t sent = server.Requests().size();
  EXPECT_EQ(runSquadActivity(env(), {"PEL-1", "NO_ACTION", "", "table"}).Message(),
            "invalid outcome \"NO_ACTION\"; valid values: action, no_action, failed");
  EXPECT_EQ(server.Requests().size(), sent);
  EXPECT_THAT(runSquadActivity(env(), {"abcd", "failed", "", "table"}).Message(),
              StartsWith("resolve issue: issue ref \"abcd\" looks like a short UUID prefix"));
  server.On("POST", route, Reply::Status(500, "down"));
  EXPECT_THAT(runSquadActivity(env(), {"PEL-1", "failed", "", "table"}).Message(), StartsWith("record evaluation: "));
}

}  // namespace
}  // namespace tavix::cli
