/*
 * Runs the commands that read issues: the list, the children grouped by stage, and the linked pull
 * requests. Each test scripts the server's answer, runs a command and compares the printed text or
 * the query that was sent. The list tests also check that bad flags are refused, and how paging is
 * reported. Several answers hold odd entries on purpose, such as a stage given as text, to fix how
 * the commands treat them.
 */
#include "cmd/issue/read.h"

#include <gmock/gmock.h>

#include "base/strings.h"
#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

class IssueReadTest : public IssueKit {};

TEST_F(IssueReadTest, ListQueryAndItsChecks) {
  server.On("GET", "/api/issues", Reply::JSON(200, {{"issues", Json::array()}, {"total", 0}}));
  // Lets the project prefix "beef" resolve to a full id, which is what the query must carry.
  server.On("GET", "/api/projects",
            Reply::JSON(200, {{"projects", {{{"id", "beef0000-0000-0000-0000-000000000001"}}}}}));
  struct Case {
    // Changes a default set of options, so a case names just the flags it is about.
    std::function<void(IssueListOptions&)> edit;
    std::string want;  // the query, or the error after "!"
  };
  // Query parameters are expected in alphabetical order. An offset of 0 is left out, while the
  // default limit of 50 is sent.
  const Case cases[] = {
      {[](auto&) {}, "limit=50&workspace_id=ws-1"},
      {[](auto& o) {
         o.Limit = 5;
         o.Offset = 20;
         o.Status = "in_progress";
       },
       "limit=5&offset=20&status=in_progress&workspace_id=ws-1"},
      // Values outside a flag's domain are refused (exit 5) before any request.
      {[](auto& o) { o.Limit = 0; }, "!invalid --limit 0: must be at least 1"},
      {[](auto& o) { o.Limit = -5; }, "!invalid --limit -5: must be at least 1"},
      {[](auto& o) { o.Offset = -1; }, "!invalid --offset -1: must not be negative"},
      {[](auto& o) { o.Status = "nosuch"; }, "!invalid status \"nosuch\"; valid values: "},
      {[](auto& o) { o.Priority = "huge"; }, "!invalid priority \"huge\"; valid values: "},
      {[](auto& o) {
         // The direction is accepted in any case and sent in lowercase. The two filters become one
         // JSON object, percent-encoded.
         o.Sort = "due_date";
         o.Direction = "DESC";
         o.Project = "beef";
         o.Metadata = {"flag=true", "n=2"};
       },
       "direction=desc&limit=50&metadata=%7B%22flag%22%3Atrue%2C%22n%22%3A2%7D&project_id=beef0000-"
       "0000-0000-0000-000000000001&sort=due_date&workspace_id=ws-1"},
      {[](auto& o) { o.Sort = "Title"; },
       "!invalid --sort \"Title\"; valid values: position, title, created_at, start_date, due_date, "
       "priority"},
      {[](auto& o) {
         // Both flags are wrong here, and the sort is the one reported.
         o.Sort = "Title";
         o.Direction = "up";
       },
       "!invalid --sort \"Title\""},
      {[](auto& o) { o.Direction = "Up"; }, "!invalid --direction \"Up\"; valid values: asc, desc"},
      {[](auto& o) {
         // Even asc, which is the order position already has, is refused with it.
         o.Sort = "position";
         o.Direction = "asc";
       },
       "!--direction requires --sort to be one of title, created_at, start_date, due_date, "
       "priority; position (the default manual board order) is always ascending"},
      {[](auto& o) { o.Metadata = {"=x"}; }, "!--metadata \"=x\" must be in key=value form"},
  };
  for (const Case& c : cases) {
    IssueListOptions o;
    c.edit(o);
    // Taken before the run, because the server's request log keeps growing across the cases.
    const std::size_t before = server.Requests().size();
    Error err = runIssueList(env(), o);
    if (c.want[0] == '!') {
      EXPECT_THAT(err.Message(), HasSubstr(c.want.substr(1))) << c.want;
      // These four flags must fail with the validation exit code and without any request. For the
      // other errors the text alone is checked.
      if (HasPrefix(c.want, "!invalid --limit") || HasPrefix(c.want, "!invalid --offset") ||
          HasPrefix(c.want, "!invalid status") || HasPrefix(c.want, "!invalid priority")) {
        EXPECT_EQ(ExitCodeFor(err), ExitValidation) << c.want;
        EXPECT_EQ(server.Requests().size(), before) << c.want;
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(requests("GET", "/api/issues").back().raw_query, c.want);
  }
}

TEST_F(IssueReadTest, ListJSONReportsPaging) {
  Json many = Json::array();
  for (int i = 0; i < 20; ++i) many.push_back({{"id", std::to_string(i)}});
  // The total is sent as a float on purpose. At offset 100 the 20 issues end at 120, and 120 < 120
  // is false, so there is no further page.
  server.On("GET", "/api/issues", Reply::JSON(200, {{"issues", many}, {"total", 120.0}}));
  IssueListOptions o;
  o.Output = "json";
  o.Offset = 100;
  o.Limit = 20;
  ASSERT_FALSE(runIssueList(env(), o));
  auto printed = ParseJSON(out.str());
  ASSERT_TRUE(printed);
  EXPECT_EQ((*printed)["total"], 120);
  EXPECT_EQ((*printed)["limit"], 20);
  EXPECT_EQ((*printed)["has_more"], false);
  // Looks at the text itself, since a comparison of parsed numbers need not tell 120 from 120.0.
  EXPECT_THAT(out.str(), HasSubstr("\"total\": 120\n"));

  // One step earlier the page ends at 119, which is below 120, so has_more turns true.
  o.Offset = 99;
  ASSERT_FALSE(runIssueList(env(), o));
  EXPECT_EQ((*ParseJSON(out.str()))["has_more"], true);

  // A missing list prints as null, and a total that is not a number counts as 0. With 0 + 99 < 0
  // false, has_more is false.
  server.On("GET", "/api/issues", Reply::JSON(200, {{"total", "many"}}));
  ASSERT_FALSE(runIssueList(env(), o));
  EXPECT_EQ(*ParseJSON(out.str()),
            (Json{{"issues", nullptr}, {"total", 0}, {"limit", 20}, {"offset", 99}, {"has_more", false}}));
}

TEST_F(IssueReadTest, ListNeedsAWorkspace) {
  CommandEnv e = env("");
  EXPECT_THAT(runIssueList(e, IssueListOptions{}).Message(), HasSubstr("workspace_id is required"));
  // The missing workspace must be noticed before anything is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(IssueReadTest, ChildrenGroupByStage) {
  std::string path = std::string("/api/issues/") + kIssueUUID + "/children";
  // Stage 2.9 is cut to 2, so C-4 joins C-1. The stage "3" is text rather than a number, so C-5 is
  // listed as unstaged with C-2, which has none. Stages print in ascending order with unstaged
  // issues last, and issues within a group keep the server's order.
  server.On("GET", path,
            Reply::JSON(200, {{"issues",
                               {{{"identifier", "C-1"}, {"stage", 2}, {"status", "done"}},
                                {{"identifier", "C-2"}},
                                {{"identifier", "C-3"}, {"stage", 1}, {"status", "todo"}},
                                {{"identifier", "C-4"}, {"stage", 2.9}, {"status", "cancelled"}},
                                {{"identifier", "C-5"}, {"stage", "3"}}}}}));
  ASSERT_FALSE(runIssueChildren(env(), {"PEL-1", "table", false}));
  EXPECT_EQ(out.str(),
            "STAGE  KEY  TITLE  STATUS     PRIORITY  ASSIGNEE\n"
            "1      C-3         todo                 \n"
            "2      C-1         done                 \n"
            "2      C-4         cancelled            \n"
            "-      C-2                              \n"
            "-      C-5                              \n");
  // An output name of yaml still produces JSON here.
  ASSERT_FALSE(runIssueChildren(env(), {"PEL-1", "yaml", false}));
  auto printed = ParseJSON(out.str());
  ASSERT_TRUE(printed);
  EXPECT_EQ((*printed)["total"], 5);
  ASSERT_EQ((*printed)["stages"].size(), 2u);
  // Cancelled issues count as done: the second group, stage 2, holds one done and one cancelled
  // issue, which gives 2 of 2.
  EXPECT_EQ((*printed)["stages"][1]["done"], 2);
  EXPECT_EQ((*printed)["stages"][1]["total"], 2);
  EXPECT_EQ((*printed)["unstaged"].size(), 2u);
  // A stage group's keys keep their order.
  EXPECT_THAT(out.str(), HasSubstr("\"stage\": 1,\n      \"total\": 1,\n      \"done\": 0,\n"));
}

TEST_F(IssueReadTest, PullRequests) {
  std::string path = std::string("/api/issues/") + kIssueUUID + "/pull-requests";
  // The entry that is not an object gets no row. When both links are present, url wins over
  // html_url, which is used for the first entry because it has no other. The large number must
  // print with all its digits, not in exponent form.
  server.On("GET", path,
            Reply::JSON(200, {{"pull_requests",
                               {{{"number", 12}, {"state", "open"}, {"title", "Fix"}, {"html_url", "https://g/12"}},
                                "junk",
                                {{"number", 2097152}, {"url", "https://g/big"}, {"html_url", "x"}}}}}));
  ASSERT_FALSE(runIssuePullRequests(env(), {"PEL-1", "table"}));
  EXPECT_EQ(out.str(),
            "NUMBER   STATE  TITLE  URL\n"
            "12       open   Fix    https://g/12\n"
            "2097152                https://g/big\n");
}

}  // namespace
}  // namespace tavix::cli
