/*
 * Drives the run, message, cancel, usage, rerun, search, subscriber and clear-history commands
 * against a fake server and pins what they print and send. A test registers JSON replies with
 * `server.On`, calls a command through `env()`, then compares `out` and `err` with the wanted text
 * and looks up the recorded requests. `SetUp` supplies the agents, members and task runs from
 * which the commands turn ids into names and short prefixes into full ids. Registering a route
 * again changes its answer for later calls, so the order of `On` and command calls within a test
 * matters.
 */
#include "cmd/issue/runs.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

constexpr const char* kAgent = "a9b8c7d6-0000-0000-0000-000000000001";
constexpr const char* kMember = "c0ffee00-0000-0000-0000-000000000002";
// The two run ids differ from their first character on, so the eight characters shown in the table
// tell them apart and the prefix 8765 fits `kRun2` alone.
constexpr const char* kRun1 = "12345678-aaaa-bbbb-cccc-000000000001";
constexpr const char* kRun2 = "87654321-aaaa-bbbb-cccc-000000000002";

class IssueRunsTest : public IssueKit {
 protected:
  void SetUp() override {
    server.On("GET", "/api/agents", Reply::JSON(200, Json::array({{{"id", kAgent}, {"name", "Coder"}}})));
    server.On("GET", "/api/workspaces/ws-1/members",
              Reply::JSON(200, Json::array({{{"user_id", kMember}, {"name", "Alice"}}})));
    // The second run covers the gaps. Its agent isn't in the agent list, so the table falls back
    // to the raw id, and it has no `completed_at`, so that cell stays blank. Its error is 48 + 1 +
    // 2 = 51 characters, one over the limit.
    server.On("GET", issue + "/task-runs",
              Reply::JSON(200, Json::array({
                                   {{"id", kRun1}, {"agent_id", kAgent}, {"status", "completed"},
                                    {"started_at", "2024-05-01T09:30:12Z"},
                                    {"completed_at", "2024-05-01T09:45:00.123Z"},
                                    {"error", std::string(50, 'e')}},
                                   {{"id", kRun2}, {"agent_id", "gone-agent"}, {"status", "failed"},
                                    {"started_at", "2024-05-02T10:00:00Z"},
                                    {"error", std::string(48, 'x') + "€yz"}},
                               })));
  }
  const std::string issue = std::string("/api/issues/") + kIssueUUID;
};

TEST_F(IssueRunsTest, RunsTableAndJSON) {
  ASSERT_FALSE(runIssueRuns(env(), {"PEL-1", "table", false}));
  // An error of 50 characters stays whole; 51 show 47 and "...".
  EXPECT_EQ(out.str(),
            "ID        AGENT       STATUS     STARTED           COMPLETED         ERROR\n"
            "12345678  Coder       completed  2024-05-01T09:30  2024-05-01T09:45  " + std::string(50, 'e') + "\n"
            "87654321  gone-agent  failed     2024-05-02T10:00                    " + std::string(47, 'x') + "...\n");
  // With the last option true the table prints full run ids instead of the first eight characters.
  ASSERT_FALSE(runIssueRuns(env(), {"PEL-1", "table", true}));
  EXPECT_THAT(out.str(), HasSubstr(std::string(kRun2) + "  gone-agent"));
  // The JSON form leaves agent ids as they are, so this third command adds no agent request to the
  // count below. The match from the start of `out` also needs the two earlier tables to be gone
  // from it.
  ASSERT_FALSE(runIssueRuns(env(), {"PEL-1", "json", false}));
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"agent_id\""));
  // One lookup state serves the table: the agent list is fetched once per table.
  EXPECT_EQ(requests("GET", "/api/agents").size(), 2u);
}

TEST_F(IssueRunsTest, RunMessages) {
  // Content of 81 characters is cut to 77 plus "...", which makes 80. The second message has no
  // `seq`, which leaves a blank cell, and no `content`, so its `output` fills that column. A `seq`
  // of 1000000 comes out in short floating-point form, 1e+06.
  server.On("GET", std::string("/api/tasks/") + kRun1 + "/messages",
            Reply::JSON(200, Json::array({{{"seq", 1}, {"type", "text"}, {"content", std::string(81, 'c')}},
                                          {{"type", "tool_result"}, {"tool", "bash"}, {"output", "ok"}},
                                          {{"seq", 1000000}, {"type", "text"}, {"content", "big"}}})));
  IssueRunMessagesOptions o{kRun1, "", 0, "table"};
  ASSERT_FALSE(runIssueRunMessages(env(), o));
  EXPECT_EQ(out.str(), "SEQ    TYPE         TOOL  CONTENT\n"
                       "1      text               " + std::string(77, 'c') + "...\n"
                       "       tool_result  bash  ok\n"
                       "1e+06  text               big\n");
  // A `Since` of 0 means no filter: the target must carry no query string at all.
  EXPECT_EQ(requests("GET", std::string("/api/tasks/") + kRun1 + "/messages").back().target,
            std::string("/api/tasks/") + kRun1 + "/messages");
  o.Since = 5;
  o.Output = "json";
  ASSERT_FALSE(runIssueRunMessages(env(), o));
  EXPECT_EQ(requests("GET", std::string("/api/tasks/") + kRun1 + "/messages").back().raw_query, "since=5");

  // A short prefix needs --issue, and then resolves among that issue's runs.
  std::size_t before = server.Requests().size();
  // The refusal has to come before any traffic, which the unchanged request count proves; without
  // an issue there is no list of runs to search.
  Error e = runIssueRunMessages(env(), {"8765", "", 0, "json"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), StartsWith("resolve task run: short task run prefixes require --issue"));
  EXPECT_EQ(server.Requests().size(), before);
  server.On("POST", std::string("/api/tasks/") + kRun2 + "/cancel", Reply::JSON(200, {{"status", ""}}));
  // The prefix is matched against the runs served in `SetUp`, and both the path and the printed
  // line carry the full id.
  ASSERT_FALSE(runIssueCancelTask(env(), {"8765", "PEL-1", "table"}));
  EXPECT_EQ(out.str(), std::string("Task ") + kRun2 + " -> status=cancelled\n");
  EXPECT_EQ(requests("POST", std::string("/api/tasks/") + kRun2 + "/cancel").back().body, "{}");
  // The issue is resolved before the run prefix, so a bad issue reference is the error that shows.
  EXPECT_THAT(runIssueCancelTask(env(), {"8765", "nope", "table"}).Message(), StartsWith("resolve issue: "));
}

TEST_F(IssueRunsTest, UsageAndRerun) {
  // The reply holds no cache-write figure, and the table prints null for it rather than 0. Large
  // counts stay in plain digits here, unlike `seq` in the message table.
  server.On("GET", issue + "/usage",
            Reply::JSON(200, {{"total_input_tokens", 1200}, {"total_output_tokens", 2500000},
                              {"total_cache_read_tokens", 0}, {"task_count", 3}}));
  ASSERT_FALSE(runIssueUsage(env(), {"PEL-1", "table"}));
  EXPECT_EQ(out.str(), "INPUT_TOKENS  OUTPUT_TOKENS  CACHE_READ  CACHE_WRITE  RUNS\n"
                       "1200          2500000        0           null         3\n");

  // The reply names the agent by id alone; the table line gets "Coder" from the agent list.
  server.On("POST", issue + "/rerun", Reply::JSON(200, {{"id", "task-9"}, {"agent_id", kAgent}}));
  ASSERT_FALSE(runIssueRerun(env(), {"PEL-1", "table"}));
  EXPECT_EQ(out.str(), "Re-enqueued task task-9 on agent Coder\n");
  ASSERT_FALSE(runIssueRerun(env(), {"PEL-1", "json"}));
  EXPECT_EQ(out.str(), "{\n  \"agent_id\": \"a9b8c7d6-0000-0000-0000-000000000001\",\n  \"id\": \"task-9\"\n}\n");
  // Replaces the 200 reply above, so the next rerun fails on the server's side and gets the
  // command's prefix.
  server.On("POST", issue + "/rerun", Reply::JSON(409, {{"error", "no agent assigned"}}));
  EXPECT_THAT(runIssueRerun(env(), {"PEL-1", "json"}).Message(), StartsWith("rerun issue: "));
}

TEST_F(IssueRunsTest, Search) {
  // The list mixes in a plain string, which the table must skip without failing. The last entry
  // has a snippet of 51 characters, shown after its match source and cut to 47 plus "...".
  server.On("GET", "/api/issues/search",
            Reply::JSON(200, {{"issues", Json::array({
                                             {{"identifier", "PEL-7"}, {"title", "Login & <auth>"},
                                              {"status", "todo"}, {"match_source", "title"}},
                                             "junk",
                                             {{"identifier", "PEL-9"}, {"title", "Docs"}, {"status", "done"},
                                              {"match_source", "description"},
                                              {"matched_snippet", std::string(51, 's')}},
                                         })}}));
  ASSERT_FALSE(runIssueSearch(env(), {"login & co", 20, true, "table"}));
  EXPECT_EQ(out.str(), "KEY    TITLE           STATUS  MATCH\n"
                       "PEL-7  Login & <auth>  todo    title\n"
                       "PEL-9  Docs            done    description: " + std::string(47, 's') + "...\n");
  // Parameters are sorted by name and form-encoded: the space becomes + and the ampersand %26, so
  // it can't split the query.
  EXPECT_EQ(requests("GET", "/api/issues/search").back().raw_query,
            "include_closed=true&limit=20&q=login+%26+co");
  ASSERT_FALSE(runIssueSearch(env(), {"x", 0, false, "json"}));
  // A limit of 0 and a false closed flag are left out instead of being sent as values.
  EXPECT_EQ(requests("GET", "/api/issues/search").back().raw_query, "q=x");
  EXPECT_THAT(out.str(), HasSubstr("\\u0026 \\u003cauth\\u003e"));
  // A null list counts as empty: the header is printed and no error is raised.
  server.On("GET", "/api/issues/search", Reply::JSON(200, {{"issues", nullptr}}));
  ASSERT_FALSE(runIssueSearch(env(), {"x", 0, false, "table"}));
  EXPECT_EQ(out.str(), "KEY  TITLE  STATUS  MATCH\n");
}

TEST_F(IssueRunsTest, Subscribers) {
  // The agent zzz is unknown, so its id stands in for a name, and without `created_at` its last
  // cell is blank; the padding before that cell remains in the expected text.
  server.On("GET", issue + "/subscribers",
            Reply::JSON(200, Json::array({{{"user_type", "member"}, {"user_id", kMember},
                                           {"reason", "creator"}, {"created_at", "2024-05-01T09:30:59Z"}},
                                          {{"user_type", "agent"}, {"user_id", "zzz"}, {"reason", "assignee"}}})));
  ASSERT_FALSE(runIssueSubscriberList(env(), {"PEL-1", {}, {}, "table"}));
  EXPECT_EQ(out.str(), "USER          REASON    CREATED\n"
                       "member:Alice  creator   2024-05-01T09:30\n"
                       "agent:zzz     assignee  \n");

  server.On("POST", issue + "/subscribe", Reply::JSON(200, {{"subscribed", true}}));
  server.On("POST", issue + "/unsubscribe", Reply::JSON(200, {{"subscribed", false}}));
  // `subscribe` picks both the command and the path. `message` is expected on stderr and `printed`
  // on stdout.
  struct Case {
    IssueSubscriberOptions o;
    bool subscribe;
    const char* body;
    const char* message;
    const char* printed;
  };
  // With neither user option the body is empty and the server takes the caller. A name is matched
  // regardless of case, and the message repeats it as typed; an id is looked up to find its type
  // and name, giving agent:Coder.
  const Case cases[] = {
      {{"PEL-1", {}, {}, "json"}, true, "{}", "Subscribed caller to issue PEL-1.\n",
       "{\n  \"subscribed\": true\n}\n"},
      {{"PEL-1", "alice", {}, "table"}, true,
       R"({"user_type":"member","user_id":"c0ffee00-0000-0000-0000-000000000002"})",
       "Subscribed alice to issue PEL-1.\n", ""},
      {{"PEL-1", {}, kAgent, "table"}, false,
       R"({"user_type":"agent","user_id":"a9b8c7d6-0000-0000-0000-000000000001"})",
       "Unsubscribed agent:Coder from issue PEL-1.\n", ""},
  };
  for (const Case& c : cases) {
    Error e = c.subscribe ? runIssueSubscriberAdd(env(), c.o) : runIssueSubscriberRemove(env(), c.o);
    ASSERT_FALSE(e) << e.Message();
    std::string path = issue + (c.subscribe ? "/subscribe" : "/unsubscribe");
    EXPECT_EQ(requests("POST", path).back().body, c.body);
    EXPECT_EQ(err.str(), c.message);
    EXPECT_EQ(out.str(), c.printed);
  }
  // Three failing calls follow, but the first two must stop before the POST. Just the 403 case
  // reaches the server, hence `posts + 1`.
  std::size_t posts = requests("POST", issue + "/subscribe").size();
  EXPECT_EQ(runIssueSubscriberAdd(env(), {"PEL-1", "alice", kAgent, "json"}).Message(),
            "--user and --user-id are mutually exclusive");
  EXPECT_THAT(runIssueSubscriberAdd(env(), {"PEL-1", "nobody", {}, "json"}).Message(),
              StartsWith("resolve user: "));
  server.On("POST", issue + "/subscribe", Reply::Status(403, "forbidden"));
  EXPECT_THAT(runIssueSubscriberAdd(env(), {"PEL-1", {}, {}, "json"}).Message(),
              StartsWith("subscribe issue: "));
  EXPECT_EQ(requests("POST", issue + "/subscribe").size(), posts + 1);
}

TEST_F(IssueRunsTest, ClearHistory) {
  // The argument goes into the path as typed (escaped), without a lookup.
  server.On("POST", "/api/issues/PEL 2/clear-history",
            Reply::JSON(200, {{"comments_deleted", 4}, {"tasks_deleted", 2000000}}));
  // The two false options still go into the body as explicit false values, not left out.
  ASSERT_FALSE(runIssueClearHistory(env(), {"PEL 2", false, false, "table"}));
  EXPECT_EQ(out.str(), "Cleared: 4 comments, 2e+06 task runs\n");
  auto sent = requests("POST", "/api/issues/PEL 2/clear-history");
  // Recorded requests are found by the decoded path, so the escaping has to be checked on
  // `target`.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/issues/PEL%202/clear-history");
  EXPECT_EQ(sent[0].body, R"({"clear_comments":false,"clear_tasks":false})");
  EXPECT_TRUE(requests("GET", "/api/issues/PEL 2").empty());

  // A missing count prints as "unknown", so it can't be mistaken for 0 deleted.
  server.On("POST", "/api/issues/PEL 2/clear-history", Reply::JSON(200, {{"tasks_deleted", 1}}));
  ASSERT_FALSE(runIssueClearHistory(env(), {"PEL 2", true, true, "table"}));
  EXPECT_EQ(out.str(), "Cleared: unknown comments, 1 task runs\n");
  // The prefix is that of the clearing call, not "resolve issue: ", because the reference isn't
  // looked up first.
  EXPECT_THAT(runIssueClearHistory(env(), {"PEL-404", true, true, "json"}).Message(),
              StartsWith("clear history: "));
}

}  // namespace
}  // namespace tavix::cli
