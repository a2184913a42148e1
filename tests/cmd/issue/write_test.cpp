/*
 * Runs runIssueCreate and runIssueUpdate against a stub HTTP server and checks the bodies they
 * send, the text they print and the errors they return. The fixture's constructor registers
 * replies for the success path, and a test registers a route again to replace a reply before it
 * runs the command. Requests collect in the server's log, so the refusal tests look there to prove
 * that no write went out. Two small attachment helpers are tested directly, without the fixture.
 */
#include "cmd/issue/write.h"

#include <gmock/gmock.h>

#include "cli/errors.h"
#include "cli/issue_kit.h"
#include "cmd/issue/shared.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

constexpr const char* kProject = "beef0000-0000-0000-0000-000000000001";

class IssueWriteTest : public IssueKit {
 protected:
  IssueWriteTest() {
    // With one project in the workspace a create may leave Project unset, so the tests that
    // compare a whole POST body expect kProject in it.
    projects({{{"id", kProject}, {"title", "Main"}, {"status", "active"}}});
    server.On("POST", "/api/issues",
              Reply::JSON(201, {{"id", kIssueUUID}, {"identifier", "PEL-1"}, {"title", "T"},
                                {"status", "todo"}, {"priority", "none"}}));
    server.On("PUT", std::string("/api/issues/") + kIssueUUID,
              Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}, {"title", "New"}}));
  }
  // The newest registration of a route wins, so a test can call this halfway through to change
  // what the workspace holds.
  void projects(Json list) { server.On("GET", "/api/projects", Reply::JSON(200, {{"projects", list}})); }
  // The last match is taken because a test may run a command several times. When nothing was sent
  // the result is a null Json, which fails the comparison instead of reading the back of an empty
  // vector.
  Json lastBody(const char* method, const std::string& path) {
    auto sent = requests(method, path);
    return sent.empty() ? Json() : sent.back().JSONBody();
  }
  IssueCreateOptions create(std::string title = "T") {
    IssueCreateOptions o;
    o.Title = std::move(title);
    return o;
  }
  // The issue is named by its key while the PUT route is registered under the UUID, so each update
  // also exercises the lookup from key to UUID.
  IssueUpdateOptions update() {
    IssueUpdateOptions o;
    o.IssueRef = "PEL-1";
    return o;
  }
};

TEST_F(IssueWriteTest, CreateWithTheOnlyProjectAndTableOutput) {
  auto o = create("  spaced title ");
  o.Output = "table";
  ASSERT_FALSE(runIssueCreate(env(), o));
  // The title goes out with its surrounding spaces kept.
  EXPECT_EQ(lastBody("POST", "/api/issues"),
            (Json{{"title", "  spaced title "}, {"project_id", kProject}}));
  // The row is built from the server's reply, so TITLE is "T" and not the typed title. A column is
  // as wide as its longest cell plus two spaces: KEY is padded to 7 because PEL-1 has 5
  // characters.
  EXPECT_EQ(out.str(), "KEY    TITLE  STATUS  PRIORITY\nPEL-1  T      todo    none\n");
}

TEST_F(IssueWriteTest, CreateRefusalsBeforeTheIssueIsWritten) {
  struct Case {
    // Each edit is applied to a fresh, otherwise valid record, so the error can only come from
    // what the edit changed.
    std::function<void(IssueCreateOptions&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& o) { o.Title = ""; }, "--title is required"},
      {[](auto& o) { o.Status = "Done"; }, "invalid status \"Done\""},
      {[](auto& o) {
         o.SourceChannel = "c1";
         // A message of blanks counts as not given, which leaves the channel without its partner.
         o.SourceMessage = "   ";
       },
       "--source-channel and --source-message must be provided together"},
      {[](auto& o) { o.Stage = 0; }, "--stage must be >= 1"},
      {[](auto& o) { o.Project = "zzzz"; }, "resolve project: expected a UUID prefix"},
      {[](auto& o) { o.Parent = "deadbeef"; }, "resolve parent issue: issue ref \"deadbeef\""},
      {[](auto& o) {
         o.Assignee = "x";
         o.AssigneeID = "y";
       },
       "resolve assignee: --assignee and --assignee-id are mutually exclusive"},
      {[](auto& o) { o.Attachments = {"../elsewhere.png"}; },
       "--attachment path \"../elsewhere.png\" resolves outside the current working directory"},
      {[](auto& o) { o.Attachments = {"missing.png"}; }, "read attachment missing.png: open missing.png"},
  };
  for (const Case& c : cases) {
    auto o = create();
    c.edit(o);
    EXPECT_THAT(runIssueCreate(env(), o).Message(), HasSubstr(c.error)) << c.error;
  }
  // Only the POST is ruled out here; resolving a project, parent or assignee may still read from
  // the server.
  EXPECT_TRUE(requests("POST", "/api/issues").empty());
}

TEST_F(IssueWriteTest, CreateAsksForAProjectWhenThereAreSeveral) {
  // The second project has no title and no status, so its line falls back to the ID for the title
  // and drops the bracketed status.
  projects({{{"id", "p1"}, {"title", "One"}, {"status", "active"}}, {{"id", "p2"}, {"title", ""}}});
  EXPECT_EQ(runIssueCreate(env(), create()).Message(),
            "--project is required because this workspace has 2 projects. Available projects:\n"
            "- One (p1) [active]\n"
            "- p2 (p2)\n"
            "Pass --project <project-id-or-prefix>.");
  projects(Json::array());
  EXPECT_EQ(runIssueCreate(env(), create()).Message(),
            "--project is required, but this workspace has no projects");
  EXPECT_TRUE(requests("POST", "/api/issues").empty());
}

TEST_F(IssueWriteTest, CreateCarriesSourcesQuickCreateAndMergedAttachmentIDs) {
  auto o = create();
  // The channel reaches the body trimmed to "ch". SourceThread adds no key at all, which the
  // comparison of the whole body would reveal.
  o.SourceChannel = " ch ";
  o.SourceMessage = "msg";
  o.SourceThread = "ignored";
  o.AttachmentIDs = {" a1 ", "a2", ""};
  o.AllowDuplicate = true;
  o.Stage = 2;
  CommandEnv e = env();
  e.env.Set("TAVIX_QUICK_CREATE_TASK_ID", "task-9");
  // IDs from the flags come first, then those from the environment, with blanks dropped and
  // repeats kept once: a1 and a2, then a2 is already there, the blank goes, and a3 is added.
  e.env.Set("TAVIX_QUICK_CREATE_ATTACHMENT_IDS", R"(["a2", " ", "a3"])");
  ASSERT_FALSE(runIssueCreate(e, o));
  EXPECT_EQ(lastBody("POST", "/api/issues"),
            (Json{{"title", "T"},
                  {"project_id", kProject},
                  {"stage", 2},
                  {"allow_duplicate", true},
                  {"source_channel_id", "ch"},
                  {"source_message_id", "msg"},
                  {"origin_type", "quick_create"},
                  {"origin_id", "task-9"},
                  {"attachment_ids", {"a1", "a2", "a3"}}}));

  // This is valid JSON but not a list, and the command fails naming the variable instead of
  // creating the issue without the attachments.
  e.env.Set("TAVIX_QUICK_CREATE_ATTACHMENT_IDS", R"({"a": 1})");
  EXPECT_THAT(runIssueCreate(e, create()).Message(),
              HasSubstr("parse TAVIX_QUICK_CREATE_ATTACHMENT_IDS: "));
}

TEST_F(IssueWriteTest, DuplicateRefusalShowsTheServerText) {
  server.On("POST", "/api/issues",
            Reply::JSON(409, {{"code", "active_duplicate_issue"}, {"error", "PEL-3 is open already"}}));
  EXPECT_EQ(runIssueCreate(env(), create()).Message(), "PEL-3 is open already");
  // The status is still 409, but only the code active_duplicate_issue makes the server's text the
  // whole message; another code gets the general request error.
  server.On("POST", "/api/issues", Reply::JSON(409, {{"code", "other"}, {"error", "x"}}));
  EXPECT_THAT(runIssueCreate(env(), create()).Message(),
              HasSubstr("create issue: POST /api/issues returned 409"));
}

TEST_F(IssueWriteTest, AFailedUploadFailsTheCommandAndSaysTheIssueExists) {
  serveUploads();
  writeWorkFile("a.png", "PNG");
  writeWorkFile("b c.png", "PNG2");
  auto o = create();
  o.Attachments = {"https://x.io/y.png", "a.png", "b c.png"};
  // Replies are handed out in call order, so a.png succeeds and "b c.png" gets the 404. Two are
  // enough because the URL is skipped before any upload.
  server.OnSequence("POST", "/api/upload-file",
                    {Reply::JSON(200, {{"id", "att-1"}, {"url", "https://f/att-1"}}), Reply::Status(404, "gone")});
  Error e = runIssueCreate(env(), o);
  ASSERT_TRUE(e);
  EXPECT_THAT(err.str(), HasSubstr("Skipping --attachment \"https://x.io/y.png\": URLs are not "
                                   "supported here, only local file paths.\n"));
  EXPECT_THAT(err.str(), HasSubstr("Uploaded a.png\n"));
  // The issue was written: it is printed, and the failure says so and how to finish.
  EXPECT_THAT(out.str(), HasSubstr("\"identifier\": \"PEL-1\""));
  // Only the failed file appears in the list and in the suggested command. Its name is quoted
  // there because the space would otherwise split it into two shell arguments.
  EXPECT_EQ(FormatError(e, false, Env::FromList({})),
            "Issue PEL-1 was created, but these files were not uploaded:\n"
            "  b c.png: The requested resource was not found. Check the ID, or run the matching `list` command to see "
            "what exists in this workspace.\n"
            "Add them with: tavix issue update PEL-1 --attachment 'b c.png'");
  // A refused upload is not a missing issue.
  EXPECT_EQ(ExitCodeFor(e), ExitGeneric);
}

// A day that is not a calendar day is refused before anything is sent (exit 5); an
// empty one given to update clears the day.
TEST_F(IssueWriteTest, DaysMustBeCalendarDays) {
  struct Case {
    std::string day;
    bool ok;
  };
  // 2024 is a leap year and 2023 is not, April has 30 days, and a one-digit month is refused even
  // though the day exists.
  const Case cases[] = {{"2024-02-29", true}, {"2023-02-29", false}, {"tomorrow", false},
                        {"2024-13-01", false}, {"2024-1-01", false}, {"2024-04-31", false}};
  for (const Case& c : cases) {
    auto o = create();
    o.DueDate = c.day;
    Error e = validateCalendarDay("due-date", c.day);
    EXPECT_EQ(!e, c.ok) << c.day;
    if (c.ok) continue;
    // The count covers every request, reads included, so both commands must refuse the day before
    // they even look up the project or the issue.
    const std::size_t before = server.Requests().size();
    e = runIssueCreate(env(), o);
    EXPECT_EQ(e.Message(), "invalid --due-date \"" + c.day + "\": not a calendar day (YYYY-MM-DD)");
    EXPECT_EQ(ExitCodeFor(e), ExitValidation);
    IssueUpdateOptions u;
    u.IssueRef = "PEL-1";
    u.StartDate = c.day;
    EXPECT_EQ(ExitCodeFor(runIssueUpdate(env(), u)), ExitValidation) << c.day;
    EXPECT_EQ(server.Requests().size(), before) << c.day;
  }
}

TEST_F(IssueWriteTest, AFailedUploadFailsTheUpdate) {
  serveUploads();
  writeWorkFile("a.png", "PNG");
  server.On("PUT", std::string("/api/issues/") + kIssueUUID, Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}}));
  server.On("POST", "/api/upload-file", Reply::Status(500, "full"));
  IssueUpdateOptions o;
  o.IssueRef = "PEL-1";
  // A field to change makes the command send the PUT before the upload fails, hence "was updated"
  // in the message.
  o.Title = "t";
  o.Attachments = {"a.png"};
  o.Output = "json";
  Error e = runIssueUpdate(env(), o);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), StartsWith("Issue PEL-1 was updated, but these files were not uploaded:\n  a.png: "));
  EXPECT_THAT(e.Message(), HasSubstr("Add them with: tavix issue update PEL-1 --attachment a.png"));
}

TEST_F(IssueWriteTest, DescriptionGuardInAgentContext) {
  agent = true;
  auto o = create();
  // The test never creates run.log, so the guard must refuse on the path written in the link and
  // not on a file being there.
  o.Description.inlineText = "see [log](" + JoinPath(work, "run.log") + ")";
  EXPECT_THAT(runIssueCreate(env(), o).Message(),
              HasSubstr("issue description links 1 runtime-local path(s)"));
  EXPECT_THAT(runIssueCreate(env(), o).Message(),
              HasSubstr("Deliver the file itself with `tavix issue create --attachment <path>`"));
  EXPECT_TRUE(requests("POST", "/api/issues").empty());
}

TEST_F(IssueWriteTest, UpdateSendsOnlyWhatWasGiven) {
  struct Case {
    std::function<void(IssueUpdateOptions&)> edit;
    Json body;
  };
  // An empty value is not the same as an absent one. An empty inline description is sent as "", an
  // empty parent or project becomes null, and an empty start date stays "". The empty title is
  // sent as well, although create refuses one.
  const Case cases[] = {
      {[](auto& o) { o.DescriptionInlineGiven = true; }, {{"description", ""}}},
      {[](auto& o) {
         o.Parent = "";
         o.Project = "";
         o.StartDate = "";
       },
       {{"parent_issue_id", nullptr}, {"project_id", nullptr}, {"start_date", ""}}},
      {[](auto& o) {
         o.Title = "";
         o.Position = 1.5;
         o.Stage = 3;
         o.Priority = "high";
       },
       {{"title", ""}, {"position", 1.5}, {"stage", 3}, {"priority", "high"}}},
      {[](auto& o) {
         o.Description.fromStdin = true;
         o.Parent = "PEL-1";
       },
       {{"description", "from stdin"}, {"parent_issue_id", kIssueUUID}}},
  };
  for (const Case& c : cases) {
    // The trailing newline is there to be removed: the body is expected to hold "from stdin"
    // without it.
    setStdin("from stdin\n");
    auto o = update();
    c.edit(o);
    ASSERT_FALSE(runIssueUpdate(env(), o)) << c.body.dump();
    // Comparing the whole body means that a field nobody asked for fails the test too.
    EXPECT_EQ(lastBody("PUT", std::string("/api/issues/") + kIssueUUID), c.body);
  }
}

TEST_F(IssueWriteTest, UpdateRefusals) {
  struct Case {
    std::function<void(IssueUpdateOptions&)> edit;
    std::string error;
  };
  // The empty status is refused as a bad value, not treated as a flag left out.
  const Case cases[] = {
      // A stdin flag given as false is no description source at all.
      {[](auto& o) { o.Description.fromStdin = false; }, "no fields to update; use flags like"},
      {[](auto& o) { o.Status = ""; }, "invalid status \"\""},
      {[](auto& o) { o.Stage = 0; }, "--stage must be >= 1"},
      {[](auto& o) { o.Attachments = {"../x.png"}; }, "--attachment path \"../x.png\" resolves outside"},
  };
  for (const Case& c : cases) {
    auto o = update();
    c.edit(o);
    EXPECT_THAT(runIssueUpdate(env(), o).Message(), HasSubstr(c.error)) << c.error;
  }
  EXPECT_TRUE(requests("PUT", std::string("/api/issues/") + kIssueUUID).empty());
}

TEST_F(IssueWriteTest, UpdateWithOnlyAttachmentsFetchesAndUploads) {
  serveUploads();
  std::string outside = home.Join("shared.png");
  std::ofstream(outside) << "x";
  auto o = update();
  o.Attachments = {outside};
  // This lifts the working directory rule that UpdateRefusals checks.
  o.AllowExternalFile = true;
  ASSERT_FALSE(runIssueUpdate(env(), o));
  // With no field to change there is no PUT; the issue is fetched once instead. The printed title
  // "First" confirms it, since the PUT stub would have answered "New".
  EXPECT_TRUE(requests("PUT", std::string("/api/issues/") + kIssueUUID).empty());
  EXPECT_EQ(requests("GET", std::string("/api/issues/") + kIssueUUID).size(), 1u);
  EXPECT_EQ(err.str(), "Uploaded " + outside + "\n");
  EXPECT_THAT(out.str(), HasSubstr("\"title\": \"First\""));
}

TEST(AttachmentHelpersTest, URLsAndUniqueLists) {
  EXPECT_TRUE(isHTTPURL("  https://x"));
  EXPECT_TRUE(isHTTPURL("http://x"));
  // The scheme is matched by case, while leading blanks are skipped.
  EXPECT_FALSE(isHTTPURL("HTTPS://x"));
  EXPECT_FALSE(isHTTPURL("ftp://x"));
  // Entries are trimmed before they are compared, so "b " repeats " b". The first occurrence sets
  // the order, and empty entries are dropped.
  EXPECT_EQ(appendUniqueStrings({"a", " b", "a"}, {"", "b ", "c"}),
            (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tavix::cli
