/*
 * Runs the project commands against a fake server and checks requests, printed text and error
 * messages down to the byte. The fixture's constructor registers a small workspace of projects,
 * one agent and one member; a test replaces a single route with server.On when it needs another
 * answer. Commands given a short id first look it up in the project list and then use the full id
 * in the route. Results go to out, while hints and confirmations go to err, and both streams start
 * empty for each run.
 */
#include "cmd/project/manage.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

// kMain and kSide share their first four characters on purpose: "beef" matches both and is
// ambiguous, while "beef0" can only mean kMain.
constexpr const char* kMain = "beef0000-0000-0000-0000-000000000001";
constexpr const char* kSide = "beef1111-0000-0000-0000-000000000002";
constexpr const char* kAgent = "a9b8c7d6-0000-0000-0000-000000000001";

class ProjectTest : public IssueKit {
 protected:
  ProjectTest() {
    // The list mixes in awkward entries: p-7 has no lead and no creation time, "junk" is not an
    // object, and kSide has a member lead who is not in the member list and a date shorter than a
    // full day.
    Json list = Json::array({{{"id", kMain}, {"title", "Main"}, {"status", "in_progress"},
                              {"lead_type", "agent"}, {"lead_id", kAgent},
                              {"created_at", "2024-05-01T09:30:00Z"}},
                             {{"id", "p-7"}, {"title", "Short"}, {"status", "planned"}},
                             "junk",
                             {{"id", kSide}, {"title", "Side"}, {"status", "paused"},
                              {"lead_type", "member"}, {"lead_id", "u-9"}, {"created_at", "2024"}}});
    server.On("GET", "/api/projects", Reply::JSON(200, {{"projects", list}}));
    server.On("GET", "/api/agents", Reply::JSON(200, Json::array({{{"id", kAgent}, {"name", "Coder"}}})));
    server.On("GET", "/api/workspaces/ws-1/members",
              Reply::JSON(200, Json::array({{{"user_id", "u-1"}, {"name", "Alice"}}})));
    server.On("GET", "/api/squads", Reply::JSON(200, Json::array()));
    // The fractional resource_count tells the outputs apart: the hint shows it as 3, while JSON
    // output keeps 3.7.
    Json record = {{"id", kMain}, {"title", "Main"}, {"status", "in_progress"}, {"lead_type", "agent"},
                   {"lead_id", kAgent}, {"description", "Ship <it>"}, {"resource_count", 3.7}};
    server.On("GET", std::string("/api/projects/") + kMain, Reply::JSON(200, record));
    server.On("POST", "/api/projects", Reply::JSON(201, record));
    server.On("PUT", std::string("/api/projects/") + kMain, Reply::JSON(200, record));
    server.On("DELETE", std::string("/api/projects/") + kMain, Reply::Status(204));
  }
  Json lastBody(const char* method, const std::string& path) {
    auto sent = requests(method, path);
    return sent.empty() ? Json() : sent.back().JSONBody();
  }
  // A command environment whose client cannot be built: the error shows what ran first.
  CommandEnv noClient() {
    CommandEnv e = env();
    e.newClient = []() -> Result<std::shared_ptr<APIClient>> { return Fail(NewError("no server")); };
    return e;
  }
  const std::string mainPath = std::string("/api/projects/") + kMain;
};

TEST_F(ProjectTest, ListTableNamesLeadsOncePerKindAndJSONIsTheArray) {
  // The table cuts ids to 8 characters and times to the 10 of the date, so "2024" stays whole. It
  // skips "junk", and the unmatched member u-9 shows by id in place of a name.
  ASSERT_FALSE(runProjectList(env(), {}));
  EXPECT_EQ(out.str(),
            "ID        TITLE  STATUS       LEAD         CREATED\n"
            "beef0000  Main   in_progress  agent:Coder  2024-05-01\n"
            "p-7       Short  planned                   \n"
            "beef1111  Side   paused       member:u-9   2024\n");
  EXPECT_EQ(requests("GET", "/api/agents").size(), 1u);
  // No project here is led by a squad, so the squads are not fetched at all.
  EXPECT_TRUE(requests("GET", "/api/squads").empty());

  ASSERT_FALSE(runProjectList(env(), {"json", false, ""}));
  Json printed = Json::parse(out.str());
  ASSERT_TRUE(printed.is_array());
  // JSON output passes the server's array through, so "junk" counts here although the table left
  // it out.
  EXPECT_EQ(printed.size(), 4u);
  server.On("GET", "/api/projects", Reply::JSON(200, {{"total", 0}}));
  ASSERT_FALSE(runProjectList(env(), {"json", true, ""}));
  EXPECT_EQ(out.str(), "null\n");
}

TEST_F(ProjectTest, ListQueryIsSortedAndEscaped) {
  struct Case {
    std::string workspace, status, target;
  };
  // Empty filters are left out of the query, and status comes before workspace_id. Escaping turns
  // "ws 1&x" into ws+1%26x.
  const Case cases[] = {
      {"", "", "/api/projects"},
      {"ws-1", "paused", "/api/projects?status=paused&workspace_id=ws-1"},
      {"ws 1&x", "a=b", "/api/projects?status=a%3Db&workspace_id=ws+1%26x"},
  };
  for (const Case& c : cases) {
    // The log's length before the run is the index of the first request the run sends.
    std::size_t mark = server.Requests().size();
    ASSERT_FALSE(runProjectList(env(c.workspace), {"json", false, c.status}));
    EXPECT_EQ(server.Requests().at(mark).target, c.target);
  }
}

TEST_F(ProjectTest, GetHintsAtResourcesBeforeEitherOutput) {
  // The hint goes to standard error so that standard output holds only the table or the JSON. The
  // table prints < as it is; the JSON form below escapes it.
  ASSERT_FALSE(runProjectGet(env(), {"beef0", "table"}));
  EXPECT_EQ(err.str(), std::string("3 resource(s) attached — run `tavix project resource list ") +
                           kMain + "` to view.\n");
  EXPECT_EQ(out.str(), "ID                                    TITLE  STATUS       LEAD         DESCRIPTION\n"
                       "beef0000-0000-0000-0000-000000000001  Main   in_progress  agent:Coder  Ship <it>\n");
  ASSERT_FALSE(runProjectGet(env(), {kMain, "json"}));
  EXPECT_THAT(out.str(), HasSubstr("\"description\": \"Ship \\u003cit\\u003e\""));

  // A count of zero, a string or null gives no hint: a count is used only when it is a number, and
  // a hint needs something attached.
  for (const Json& count : {Json(0), Json("3"), Json(nullptr)}) {
    server.On("GET", mainPath, Reply::JSON(200, {{"id", kMain}, {"resource_count", count}}));
    ASSERT_FALSE(runProjectGet(env(), {kMain, "json"}));
    EXPECT_EQ(err.str(), "") << count.dump();
  }
}

TEST_F(ProjectTest, CreateBodyInOrderWithLeadAndRepos) {
  // The title keeps its spaces and the start date is sent unchecked. "@coder" finds the agent
  // "Coder", so the @ and letter case do not matter. A blank repo is dropped, the others are
  // trimmed, and a comma does not split one URL into two.
  ProjectCreateOptions o;
  o.Title = " Launch ";
  o.Status = "planned";
  o.Lead = "@coder";
  o.StartDate = "tomorrow";
  o.Repos = {"  ", " https://github.com/o/r,with-comma ", "https://github.com/o/s"};
  o.Output = "table";
  ASSERT_FALSE(runProjectCreate(env(), o));
  auto sent = requests("POST", "/api/projects");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text because the order of its fields is part of the expectation.
  EXPECT_EQ(sent[0].body,
            std::string(R"({"title":" Launch ","status":"planned","lead_type":"agent","lead_id":")") + kAgent +
                R"(","start_date":"tomorrow","resources":[{"resource_type":"github_repo","resource_ref":)"
                R"({"url":"https://github.com/o/r,with-comma"}},{"resource_type":"github_repo",)"
                R"("resource_ref":{"url":"https://github.com/o/s"}}]})");
  EXPECT_EQ(out.str(), "ID                                    TITLE  STATUS\n"
                       "beef0000-0000-0000-0000-000000000001  Main   in_progress\n");
}

TEST_F(ProjectTest, CreateRefusalsSendNothing) {
  struct Case {
    std::function<void(ProjectCreateOptions&)> edit;
    bool withClient;
    std::string error;
  };
  // The cases follow the order of the checks: title, output format, client, status, lead. The
  // first breaks both title and format and must report the title. "no server" means the checks
  // before the client passed; the last two need a working client to be reached.
  const Case cases[] = {
      {[](auto& o) { o.Title = ""; o.Output = "yaml"; }, false, "--title is required"},
      {[](auto& o) { o.Output = "yaml"; }, false,
       "unsupported output format \"yaml\" (expected table or json)"},
      {[](auto& o) { o.Output = "JSON"; }, false,
       "unsupported output format \"JSON\" (expected table or json)"},
      {[](auto&) {}, false, "no server"},
      {[](auto& o) { o.Status = "Done"; }, true,
       "invalid status \"Done\"; valid values: planned, in_progress, paused, completed, cancelled"},
      {[](auto& o) { o.Lead = "nobody"; }, true, "resolve lead: no member or agent found matching \"nobody\""},
  };
  for (const Case& c : cases) {
    ProjectCreateOptions o;
    o.Title = "T";
    c.edit(o);
    Error e = runProjectCreate(c.withClient ? env() : noClient(), o);
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e.Message(), c.error);
  }
  // Refusals may still read from the server, as the lead lookup does, but must not create
  // anything.
  EXPECT_TRUE(requests("POST", "/api/projects").empty());
  server.On("POST", "/api/projects", Reply::JSON(422, {{"error", "bad date"}}));
  ProjectCreateOptions o;
  o.Title = "T";
  EXPECT_THAT(runProjectCreate(env(), o).Message(), StartsWith("create project: POST /api/projects returned 422"));
}

TEST_F(ProjectTest, UpdateSendsGivenFieldsEvenEmpty) {
  // A field set to an empty string is sent and clears the value; a field never set stays out of
  // the body.
  ProjectUpdateOptions o;
  o.ID = "beef0";
  o.Title = "";
  o.DueDate = "";
  ASSERT_FALSE(runProjectUpdate(env(), o));
  EXPECT_EQ(requests("PUT", mainPath).back().body, R"({"title":"","due_date":""})");

  struct Case {
    std::function<void(ProjectUpdateOptions&)> edit;
    std::string error;
  };
  // An empty status or lead counts as given, so it is checked and refused, unlike the empty title
  // and due date above.
  const Case cases[] = {
      {[](auto&) {},
       "no fields to update; use flags like --title, --status, --description, --icon, --lead, "
       "--start-date, --due-date"},
      {[](auto& o) { o.Status = ""; }, "invalid status \"\"; valid values: planned, in_progress, "
                                       "paused, completed, cancelled"},
      {[](auto& o) { o.Lead = ""; }, "resolve lead: no member or agent found matching \"\""},
      {[](auto& o) { o.ID = "beef"; o.Title = "x"; }, "resolve project: ambiguous project id prefix \"beef\""},
  };
  // The successful update above already sent a PUT, so the refusals are measured against this
  // count, not against zero.
  std::size_t puts = requests("PUT", mainPath).size();
  for (const Case& c : cases) {
    ProjectUpdateOptions u;
    // Set before the edit, so that the last case can replace it with the ambiguous prefix.
    u.ID = kMain;
    c.edit(u);
    Error e = runProjectUpdate(env(), u);
    ASSERT_TRUE(e) << c.error;
    EXPECT_THAT(e.Message(), StartsWith(c.error));
  }
  EXPECT_EQ(requests("PUT", mainPath).size(), puts);
}

TEST_F(ProjectTest, DeleteAndStatusConfirmOnStandardError) {
  // A short id is looked up in the list, so the title is known and named. The full id used next is
  // confirmed by id instead. Delete prints nothing on standard output even when asked for JSON.
  ASSERT_FALSE(runProjectDelete(env(), {"beef0", "json"}));
  EXPECT_EQ(err.str(), "Project Main deleted.\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(runProjectDelete(env(), {kMain, "table"}));
  EXPECT_EQ(err.str(), std::string("Project ") + kMain + " deleted.\n");

  ASSERT_FALSE(runProjectStatus(env(), {kMain, "completed", "table"}));
  EXPECT_EQ(requests("PUT", mainPath).back().body, R"({"status":"completed"})");
  // The title comes from the server's answer but the status from the argument: the canned record
  // still says in_progress.
  EXPECT_EQ(err.str(), "Project Main status changed to completed.\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(runProjectStatus(env(), {kMain, "completed", "json"}));
  EXPECT_THAT(out.str(), HasSubstr("\"resource_count\": 3.7"));
  // The status is checked before anything else, even the client.
  EXPECT_EQ(runProjectStatus(noClient(), {kMain, "In_Progress", "table"}).Message(),
            "invalid status \"In_Progress\"; valid values: planned, in_progress, paused, completed, "
            "cancelled");
}

TEST_F(ProjectTest, ServerIdsGoIntoRoutesAsOneSegment) {
  // Left unescaped, this id would turn the delete into a request for /api/admin. Ids from the
  // server's own list are escaped just like typed ones, so the slashes become %2F and the route
  // keeps a single segment.
  server.On("GET", "/api/projects",
            Reply::JSON(200, {{"projects", {{{"id", "abcd1234/../../admin"}, {"title", "Odd"}}}}}));
  server.On("DELETE", "/api/projects/*", Reply::Status(204));
  ASSERT_FALSE(runProjectDelete(env(), {"abcd", "json"}));
  auto all = server.Requests();
  EXPECT_EQ(all.back().method, "DELETE");
  EXPECT_EQ(all.back().target, "/api/projects/abcd1234%2F..%2F..%2Fadmin");
}

}  // namespace
}  // namespace tavix::cli
