/*
 * Tests how text naming an assignee is resolved to a member, agent or squad. The input is
 * normalised, then compared with lists fetched from the server, with ids and exact names tried
 * before substrings. AssigneeServerTest registers one list for each kind, and single tests replace
 * a route to play an archived squad or an outage. The rest covers the retry waits, the choice
 * between a name flag and an id flag, and the text shown for a stored assignee.
 */
#include "cli/assignee.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"
#include "support/ports.h"

namespace tavix::cli {
namespace {

using ::testing::HasSubstr;
using testing::IssueKit;
using testsupport::Reply;

// The first eight characters serve as the short id. They also occur in the name of the agent
// "Builder a9b8c7d6", which makes the two compete in the lookup.
constexpr const char* kAgentID = "a9b8c7d6-0000-0000-0000-000000000001";

TEST(AssigneeTest, LookupInputNormalisation) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Blanks and a run of leading at signs are stripped, including the full-width form, whose UTF-8
  // bytes are EF BC A0. A mention link is reduced to its id only when it is the entire input and
  // its kind names an assignee: an issue link, text before the link or a second link leaves it as
  // typed.
  const Case cases[] = {
      {"alice", "alice"},
      {"  @alice ", "alice"},
      {"@@alice", "alice"},
      {"\xEF\xBC\xA0@alice", "alice"},
      {"@ alice", "alice"},
      {"@@@", ""},
      {"[@Bot](mention://agent/a9b8-c7d6)", "a9b8-c7d6"},
      {"[@Bot](mention://issue/a9b8)", "[@Bot](mention://issue/a9b8)"},
      {"hi [@Bot](mention://agent/a9b8)", "hi [@Bot](mention://agent/a9b8)"},
      {"@[x](mention://member/ab) [y](mention://agent/cd)", "[x](mention://member/ab) [y](mention://agent/cd)"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeAssigneeLookupInput(c.raw), c.want) << c.raw;
}

TEST(AssigneeTest, KindPhrases) {
  EXPECT_EQ(assigneeKinds{}.describe(), "<none>");
  EXPECT_EQ((assigneeKinds{true, false, false}).describe(), "member");
  EXPECT_EQ(memberOrAgentKinds.describe(), "member or agent");
  // Three kinds are joined with commas, including one before "or"; two take "or" alone.
  EXPECT_EQ(issueAssigneeKinds.describe(), "member, agent, or squad");
}

class AssigneeServerTest : public IssueKit {
 protected:
  void SetUp() override {
    server.On("GET", "/api/workspaces/ws-1/members",
              Reply::JSON(200, Json::array({{{"user_id", "m1111111-0000"}, {"name", "Alice"}},
                                            {{"user_id", "m2222222-0000"}, {"name", "Bob"}}})));
    server.On("GET", "/api/agents",
              Reply::JSON(200, Json::array({{{"id", kAgentID}, {"name", "alice-bot"}},
                                            {{"id", "b0000000-0000"}, {"name", "Builder a9b8c7d6"}}})));
    // "Old" carries archived_at, so a lookup by name must pass over it, whereas a lookup by full
    // id may still return an archived squad.
    server.On("GET", "/api/squads",
              Reply::JSON(200, Json::array({{{"id", "s1111111-0000"}, {"name", "Core"}},
                                            {{"id", "s2222222-0000"}, {"name", "Old"},
                                             {"archived_at", "2024-01-01T00:00:00Z"}}})));
  }
};

TEST_F(AssigneeServerTest, ResolvesByIdExactNameThenSubstring) {
  auto c = client();
  struct Case {
    const char* input;
    const char* type;  // empty: an error equal to `error`
    const char* id;
    const char* error;
  };
  // "alice" is also part of "alice-bot", but the exact name wins; "ali" is merely a substring of
  // both and is therefore ambiguous. The kind inside a mention link does not bind: the member link
  // finds the agent with that id. "@" is empty once normalised, yet the error quotes what was
  // typed.
  const Case cases[] = {
      {"alice", "member", "m1111111-0000", ""},
      {"@ALICE-BOT", "agent", kAgentID, ""},
      {"A9B8C7D6", "agent", kAgentID, ""},  // short id beats the name that holds it
      {"core", "squad", "s1111111-0000", ""},
      {"[x](mention://member/a9b8c7d6-0000-0000-0000-000000000001)", "agent", kAgentID, ""},
      {"ali", "", "",
       "ambiguous assignee \"ali\"; matches:\n  member \"Alice\" (m1111111)\n  agent \"alice-bot\" "
       "(a9b8c7d6)"},
      {"old", "", "", "no member, agent, or squad found matching \"old\""},
      {"@", "", "", "no member, agent, or squad found matching \"@\""},
  };
  for (const Case& tc : cases) {
    auto got = resolveAssignee(Context::Background(), *c, tc.input, issueAssigneeKinds, nullptr);
    if (*tc.type) {
      ASSERT_TRUE(got) << tc.input << ": " << got.error().Message();
      EXPECT_EQ(got->Type, tc.type) << tc.input;
      EXPECT_EQ(got->ID, tc.id) << tc.input;
    } else {
      ASSERT_FALSE(got) << tc.input;
      EXPECT_EQ(got.error().Message(), tc.error) << tc.input;
    }
  }
  // Only the accepted kinds are fetched.
  std::size_t squads = requests("GET", "/api/squads").size();
  ASSERT_TRUE(resolveAssignee(Context::Background(), *c, "bob", memberOrAgentKinds, nullptr));
  EXPECT_EQ(requests("GET", "/api/squads").size(), squads);
}

TEST_F(AssigneeServerTest, ByIDFindsArchivedSquadsAndNeedsACanonicalUUID) {
  // Replaces the squads from SetUp, whose ids are too short to pass as canonical UUIDs.
  server.On("GET", "/api/squads",
            Reply::JSON(200, Json::array({{{"id", "5e5e5e5e-0000-0000-0000-000000000001"},
                                           {"name", "Old"}, {"archived_at", "2024-01-01"}}})));
  auto c = client();
  // Blanks around the id and its letter case do not matter.
  auto got = resolveAssigneeByID(Context::Background(), *c, " 5E5E5E5E-0000-0000-0000-000000000001 ",
                                 issueAssigneeKinds, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Type, "squad");
  EXPECT_EQ(got->ID, "5e5e5e5e-0000-0000-0000-000000000001");  // the server's spelling
  // The short id that resolveAssignee accepts is refused here: an id must be given in full.
  auto shortID = resolveAssigneeByID(Context::Background(), *c, "5e5e5e5e", issueAssigneeKinds, nullptr);
  ASSERT_FALSE(shortID);
  EXPECT_EQ(shortID.error().Message(), "expected a canonical UUID, got \"5e5e5e5e\"");
  // The message names just the kinds that were accepted, so squads are not mentioned.
  auto none = resolveAssigneeByID(Context::Background(), *c, testing::kIssueUUID, memberOrAgentKinds, nullptr);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr("no member or agent found with ID"));
}

TEST_F(AssigneeServerTest, PartialOutageStillResolvesAndTotalOutageNamesEveryCause) {
  server.On("GET", "/api/squads", Reply::Status(503, "down"));
  auto c = client();
  // Squads cannot be fetched, but Bob is in the member list, so the failure does not stop the
  // lookup.
  auto got = resolveAssignee(Context::Background(), *c, "bob", issueAssigneeKinds, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "m2222222-0000");

  // The squads route still answers 503 from above, so with these two all three lists fail.
  server.On("GET", "/api/workspaces/ws-1/members", Reply::Status(403, "no"));
  server.On("GET", "/api/agents", Reply::Status(500, "boom"));
  auto failed = resolveAssignee(Context::Background(), *c, "bob", issueAssigneeKinds, nullptr);
  ASSERT_FALSE(failed);
  std::string msg = failed.error().Message();
  EXPECT_THAT(msg, HasSubstr("failed to resolve assignee: fetch members: "));
  auto members = msg.find("fetch members"), agents = msg.find("fetch agents"),
       squads = msg.find("fetch squads");
  EXPECT_TRUE(members < agents && agents < squads) << msg;
  // Status errors are not retried.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(AssigneeServerTest, NetworkFailuresAreRetriedWithBackoff) {
  // No server is meant to listen on this port, which makes the requests fail as network errors,
  // the kind that is retried.
  auto dead = NewAPIClient("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()), "ws-1",
                           "t", home.env);
  std::vector<Duration> waits;
  // Stands in for the real wait: it records the duration and returns at once. False means the wait
  // ran its course; true, as in the second function below, means the context ended during it.
  RetrySleep sleep = [&](const Context&, Duration d) {
    waits.push_back(d);
    return false;
  };
  Json out;
  Error err = getAssigneeJSON(Context::Background(), *dead, "/api/squads", out, sleep);
  ASSERT_TRUE(err);
  // Two waits, 100ms then 250ms, after which the error is returned instead of waiting again.
  EXPECT_EQ(waits, (std::vector<Duration>{std::chrono::milliseconds(100), std::chrono::milliseconds(250)}));

  // A context that ends during the wait gives the context's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  RetrySleep cancelling = [&](const Context&, Duration) {
    cancel();
    return true;
  };
  Error canceled = getAssigneeJSON(ctx, *dead, "/api/squads", out, cancelling);
  EXPECT_TRUE(Is(canceled, ErrCanceled)) << canceled.Message();
}

TEST_F(AssigneeServerTest, FlagPairsAndWorkspace) {
  auto c = client();
  // The id flag is given but empty. Being present is what counts, so the pair still conflicts;
  // nullopt below is what stands for a flag not given.
  AssigneeFlags both{"assignee", std::string("x"), "assignee-id", std::string("")};
  auto got = pickAssigneeFromFlags(Context::Background(), *c, both, issueAssigneeKinds, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "--assignee and --assignee-id are mutually exclusive");
  AssigneeFlags neither{"to", std::nullopt, "to-id", std::nullopt};
  auto none = pickAssigneeFromFlags(Context::Background(), *c, neither, issueAssigneeKinds, nullptr);
  ASSERT_TRUE(none);
  // Giving neither flag is a success with nothing set, which callers must check before using the
  // result.
  EXPECT_FALSE(none->set);
  // Both outcomes are decided from the flags alone, before any list is fetched.
  EXPECT_TRUE(server.Requests().empty());

  // An empty workspace id must be refused up front, since the member list's path contains it.
  auto noWorkspace = client("");
  auto refused = resolveAssignee(Context::Background(), *noWorkspace, "bob", issueAssigneeKinds, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "workspace ID is required to resolve assignees; use --workspace-id or set "
            "TAVIX_WORKSPACE_ID");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AssigneeServerTest, AssigneeCell) {
  auto c = client();
  auto lookup = loadActorDisplayLookup(Context::Background(), *c);
  // A known id is shown by name. An id missing from the lookup falls back to the id itself, and a
  // null id gives an empty cell even though the type is set.
  EXPECT_EQ(formatAssignee(Json{{"assignee_type", "agent"}, {"assignee_id", kAgentID}}, lookup),
            "agent:alice-bot");
  EXPECT_EQ(formatAssignee(Json{{"assignee_type", "member"}, {"assignee_id", "gone"}}, lookup),
            "member:gone");
  EXPECT_EQ(formatAssignee(Json{{"assignee_type", "member"}, {"assignee_id", nullptr}}, lookup), "");
}

}  // namespace
}  // namespace tavix::cli
