/*
 * Checks the logic behind the Issue form without drawing a screen: field and date validation,
 * matching a typed project, deriving a title, building the URL, picking the assignee, and
 * producing the summary text and the JSON body. Tables pair inputs with exact expected text, so
 * rewording a message breaks a test. The form tests start from validForm() or formWithChoices(),
 * which return a fresh form by value, and then change the fields under test. Two fields steer much
 * of the outcome: Execution decides which assignee applies, and AdvancedMode decides whether
 * status, priority, dates and parent are taken from the form or replaced by defaults.
 */
#include "discuss/issue_form.h"

#include <gtest/gtest.h>

namespace tavix::discuss {
namespace {

// Maps "no error" to an empty string, so a table row can state success as "" and failure as its
// message.
std::string errText(const Error& e) { return e ? e.Message() : ""; }

// The date is optional, so blank or all-space text passes. Anything else needs the full
// zero-padded shape and a day that exists: 2024-02-29 passes as a leap day, while 1900-02-29 fails
// because a century year is leap only when divisible by 400.
TEST(IssueFormDates, CalendarAndOrderChecks) {
  struct Case {
    const char* date;
    const char* want;
  } cases[] = {
      {"", ""},           {"  ", ""},           {"2026-02-28", ""},       {"2024-02-29", ""},
      {"2026-02-29", "use YYYY-MM-DD"},          {"2026-13-01", "use YYYY-MM-DD"},
      {"2026-4-01", "use YYYY-MM-DD"},           {"26-04-01", "use YYYY-MM-DD"},
      {"2026/04/01", "use YYYY-MM-DD"},          {"1900-02-29", "use YYYY-MM-DD"},
      {"2026-04-31", "use YYYY-MM-DD"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(validateLocalDiscussionOptionalDate(c.date)), c.want) << c.date;

  // The order check is inclusive: an Issue may start and fall due on the same day.
  EXPECT_EQ(errText(validateLocalDiscussionDateOrder("2026-05-01", "2026-05-01")), "");
  EXPECT_EQ(errText(validateLocalDiscussionDateOrder("2026-05-02", "2026-05-01")),
            "due date must be on or after the start date");
  // Crossing a year boundary guards against comparing month and day without the year.
  EXPECT_EQ(errText(validateLocalDiscussionDateOrder("2026-12-31", "2027-01-01")), "");
  EXPECT_EQ(errText(validateLocalDiscussionDateOrder("bad", "2026-05-01")), "");  // the date check reports it
  // With no due date there is nothing to compare, so a start date alone is accepted.
  EXPECT_EQ(errText(validateLocalDiscussionDateOrder("2026-05-02", "")), "");
}

// Passes validation as it stands, as the "valid" row below confirms, so a failure in another row
// comes from that row's change. AdvancedMode is left unset, which means the default settings
// apply.
localDiscussionIssueForm validForm() {
  localDiscussionIssueForm f;
  f.Title = "Add login page";
  f.ProjectID = "p1";
  f.Execution = "current_context";
  f.CurrentUserID = "u1";
  f.CurrentUserDisplayName = "Ada";
  return f;
}

// Validation reports one error, and the order of checks is part of the contract: with title and
// project both blank, the title is named. Status, priority and dates are checked only when
// AdvancedMode is "configure", so the same "nope" status passes in one row and fails in another.
// Date errors gain a "start date: " or "due date: " prefix to tell the two fields apart.
TEST(IssueFormValidation, FirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(localDiscussionIssueForm&)> change;
    const char* want;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"blank title", [](auto& f) { f.Title = "  "; }, "title is required"},
      {"title before project", [](auto& f) { f.Title = ""; f.ProjectID = ""; }, "title is required"},
      {"no project", [](auto& f) { f.ProjectID = " "; }, "project is required"},
      {"assignee without key", [](auto& f) { f.Execution = "assignee"; }, "Agent or Squad assignee is required"},
      {"unknown execution", [](auto& f) { f.Execution = "later"; }, "invalid execution mode \"later\""},
      {"defaults ignore bad status", [](auto& f) { f.Status = "nope"; f.StartDate = "x"; }, ""},
      {"configured bad status", [](auto& f) { f.AdvancedMode = "configure"; f.Status = "nope"; }, "invalid status \"nope\""},
      {"configured bad priority", [](auto& f) { f.AdvancedMode = "configure"; f.Priority = "p0"; }, "invalid priority \"p0\""},
      {"configured bad start", [](auto& f) { f.AdvancedMode = "configure"; f.StartDate = "2026-02-30"; }, "start date: use YYYY-MM-DD"},
      {"configured bad due", [](auto& f) { f.AdvancedMode = "configure"; f.DueDate = "soon"; }, "due date: use YYYY-MM-DD"},
      {"configured order", [](auto& f) { f.AdvancedMode = "configure"; f.StartDate = "2026-05-02"; f.DueDate = "2026-05-01"; },
       "due date must be on or after the start date"},
  };
  for (const auto& c : cases) {
    // Each row gets a new form; otherwise one row's blank title would hide the failures expected
    // from later rows.
    auto f = validForm();
    c.change(f);
    EXPECT_EQ(errText(validateLocalDiscussionIssueForm(f)), c.want) << c.name;
  }
}

// Typed text is trimmed and matched against names without regard to case, or against the start of
// an ID, where case and dashes don't matter: "8F3B-9D" finds 8f3b9d00-…. Three characters are too
// few for an ID prefix: "8f3" begins two of these IDs, yet the result is "no project found" and
// not an ambiguity.
TEST(IssueFormResolution, CandidatesByNameIdAndPrefix) {
  // Two names differ only in case, and two IDs share their first three characters, so the rows can
  // tell ambiguity from no match.
  std::vector<cli::idCandidate> projects{
      {"8f3a1c2e-0000-4000-8000-000000000001", "Website", "active"},
      {"8f3b9d00-0000-4000-8000-000000000002", "Mobile", "active"},
      {"1234abcd-0000-4000-8000-000000000003", "website", "paused"},
  };
  struct Case {
    const char* text;
    // Null marks a row that must fail, in which case wantErr holds the whole message.
    const char* wantID;
    const char* wantErr;
  } cases[] = {
      {"Mobile", "8f3b9d00-0000-4000-8000-000000000002", nullptr},
      {" mobile ", "8f3b9d00-0000-4000-8000-000000000002", nullptr},
      {"8f3b", "8f3b9d00-0000-4000-8000-000000000002", nullptr},
      {"8F3B-9D", "8f3b9d00-0000-4000-8000-000000000002", nullptr},
      {"website", nullptr, "ambiguous project \"website\""},
      {"8f3", nullptr, "no project found matching \"8f3\""},
      {"", nullptr, "project is required"},
      {"zzzz", nullptr, "no project found matching \"zzzz\""},
  };
  for (const auto& c : cases) {
    auto r = resolveLocalDiscussionCandidate(c.text, "project", projects);
    if (c.wantID) {
      // A fatal check, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.wantID) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.wantErr) << c.text;
    }
  }
  // One character short of the first project's full ID. It still fits a single candidate, so an
  // incomplete ID is enough.
  auto ambiguous = resolveLocalDiscussionCandidate("8f3a1c2e-0000-4000-8000-00000000000", "project", projects);
  EXPECT_TRUE(ambiguous) << "a long unique prefix resolves";
  // Four characters are enough to count as a prefix, but here they begin both IDs, so the call
  // must fail rather than pick the first.
  auto twoPrefix = resolveLocalDiscussionCandidate("8f3a", "project",
                                                   {projects[0], {"8f3a0000-1111-4000-8000-000000000009", "Other", ""}});
  ASSERT_FALSE(twoPrefix);
  EXPECT_NE(twoPrefix.error().Message().find("8f3a"), std::string::npos);
}

// The title is the first line that still has text once Markdown marks are stripped from its ends,
// passing over a "Proposed plan" heading in any case shown here. In the row with "*   *", that
// line strips to nothing and the search moves on to "Real title". Underscores inside a word
// survive, as in fix_the_bug. If no line qualifies, a fixed title is used.
TEST(IssueFormTitle, DerivedFromThePlan) {
  // Ten over the limit of 120. The limit counts characters, not bytes: in the last row 119 letters
  // plus one "é" are kept, which is 121 bytes in UTF-8, and the second "é" is dropped whole.
  std::string longLine(130, 'x');
  struct Case {
    std::string plan, want;
  } cases[] = {
      {"# Proposed Plan\n## **Add login page**\nsteps", "Add login page"},
      {"\n\n  \n", "Implement discussed plan"},
      {"", "Implement discussed plan"},
      {"### `fix_the_bug`_\nmore", "fix_the_bug"},
      {"proposed plan\n*   *\nReal title", "Real title"},
      {longLine, std::string(120, 'x')},
      {std::string(119, 'a') + "éé", std::string(119, 'a') + "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveDiscussionIssueTitle(c.plan), c.want) << c.plan;
}

// Trailing slashes on the base are dropped, however many of the one or two tried here, and a space
// in the workspace part becomes %20.
TEST(IssueFormURL, JoinsAndEscapes) {
  EXPECT_EQ(discussionIssueURL("https://app.test/", "acme", "PEL-1"), "https://app.test/acme/issues/PEL-1");
  EXPECT_EQ(discussionIssueURL("https://app.test//", "my team", "PEL-1"), "https://app.test/my%20team/issues/PEL-1");
  // If any one part is blank the result is empty, so a caller never gets a half-built link.
  EXPECT_EQ(discussionIssueURL("https://app.test", "", "PEL-1"), "");
  EXPECT_EQ(discussionIssueURL(" ", "acme", "PEL-1"), "");
  EXPECT_EQ(discussionIssueURL("https://app.test", "acme", " "), "");
}

// Adds the lists that selections are looked up in, while leaving Execution at "current_context"
// and no label chosen.
localDiscussionIssueForm formWithChoices() {
  auto f = validForm();
  f.Projects = {{"p1", "Website", "active"}};
  // The second label has no name, which lets the summary test see the fallback to its ID.
  f.Labels = {{"l1", "bug", "red"}, {"l2", "", ""}};
  f.ExecutionAssignees = {{"agent:a1", "agent", "a1", "Builder", "Agent"}, {"squad:s1", "squad", "s1", "Crew", "Squad"}};
  // "none" is a real entry with an empty type and ID, so leaving the Issue unassigned is a choice
  // of its own.
  f.CreateOnlyAssignees = {{"none", "", "", "Unassigned", "No assignee"},
                           {"member:u1", "member", "u1", "Ada", "Current user"},
                           {"member:u2", "member", "u2", "Bob", "Member"}};
  return f;
}

// Both keys may be set at once, and Execution decides which one counts: "assignee" reads the
// execution key, "create_only" the create-only key, and the other two modes ignore both and use
// the current user. A key that is no longer in the list, such as "agent:gone", gives "Unassigned"
// and does not fall back to the current user.
TEST(IssueFormAssignee, SelectedByExecutionMode) {
  struct Case {
    const char* execution;
    const char* execKey;
    const char* createKey;
    const char* type;
    const char* id;
    const char* name;
  } cases[] = {
      {"current_context", "squad:s1", "member:u2", "member", "u1", "Ada"},
      {"native_clear", "", "", "member", "u1", "Ada"},
      {"assignee", "squad:s1", "member:u2", "squad", "s1", "Crew"},
      {"assignee", "agent:gone", "", "", "", "Unassigned"},
      {"create_only", "agent:a1", "member:u2", "member", "u2", "Bob"},
      {"create_only", "agent:a1", "none", "", "", "Unassigned"},
  };
  for (const auto& c : cases) {
    auto f = formWithChoices();
    f.Execution = c.execution;
    f.ExecutionAssigneeKey = c.execKey;
    f.CreateOnlyAssigneeKey = c.createKey;
    auto a = localDiscussionSelectedAssignee(f);
    EXPECT_EQ(a.Type, c.type) << c.execution << " " << c.execKey << c.createKey;
    EXPECT_EQ(a.ID, c.id) << c.execution;
    EXPECT_EQ(a.Name, c.name) << c.execution;
  }
}

TEST(IssueFormSummary, BlocksInOrderWithServerTextCleaned) {
  auto f = formWithChoices();
  // A terminal title sequence sits inside the name. The whole sequence must go, its "owned" text
  // included, leaving "Website" in the summary below.
  f.Projects[0].Display = "Web\x1b]0;owned\asite";
  // Without "configure" the summary shows the default status and priority and leaves out the date
  // and parent blocks.
  EXPECT_EQ(formatLocalDiscussionIssueSummary(&f),
            "Title\n  Add login page\n\nProject\n  Website\n\nAssignee\n  Ada\n\nLabels\n  None\n\n"
            "Execution\n  Current CLI context\n\nStatus\n  todo\n\nPriority\n  none");

  f.Execution = "create_only";
  f.CreateOnlyAssigneeKey = "none";
  // Covers three lookups: l1 has a name, l2 has a blank one, and l9 is not in the list. The last
  // two are shown by ID, giving "bug, l2, l9".
  f.LabelIDs = std::vector<std::string>{"l1", "l2", "l9"};
  f.AdvancedMode = "configure";
  f.Status = "in_review";
  f.Priority = "high";
  f.StartDate = " 2026-05-01 ";
  f.ParentRef = "PEL-3";
  f.ProjectID = "p-unknown";
  std::string s = formatLocalDiscussionIssueSummary(&f);
  EXPECT_NE(s.find("Project\n  p-unknown\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Assignee\n  Unassigned\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Labels\n  bug, l2, l9\n"), std::string::npos) << s;
  // The start date is trimmed, and the parent follows it directly because an unset due date leaves
  // no empty block behind.
  EXPECT_NE(s.find("Execution\n  Create only\n\nStatus\n  in_review\n\nPriority\n  high\n\nStart date\n  2026-05-01\n\n"
                   "Parent Issue\n  PEL-3"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("Due date"), std::string::npos) << s;
  EXPECT_EQ(formatLocalDiscussionIssueSummary(nullptr), "");
}

// The body carries every key even when its value is a default. AdvancedMode is unset in the first
// half, so the leftover status, priority, start date and parent must not reach the server.
TEST(IssueFormBody, AllKeysAndDefaultsReset) {
  auto f = formWithChoices();
  f.PlanMessageID = "m7";
  f.Title = "  Add login page ";
  f.Execution = "assignee";
  f.ExecutionAssigneeKey = "squad:s1";
  f.Status = "done";  // left over from a configured pass, then switched back
  f.Priority = "urgent";
  f.StartDate = "2026-01-01";
  f.ParentRef = "PEL-1";
  f.ParentID = "i1";
  OrderedJson body = localDiscussionFinalizeBody(f, "thread", true);
  // Compared as text, so the order of keys is checked as well as their values.
  EXPECT_EQ(body.dump(),
            R"({"plan_message_id":"m7","title":"Add login page","project_id":"p1","assignee_type":"squad",)"
            R"("assignee_id":"s1","label_ids":[],"status":"todo","priority":"none","start_date":"",)"
            R"("due_date":"","parent_issue_id":"","execution_mode":"assignee","comments_mode":"thread",)"
            R"("no_status_update":true})");

  // The same form is reused with its settings now in force. The parent is sent as ParentID "i2",
  // not as the typed ParentRef, which still holds "PEL-1".
  f.AdvancedMode = "configure";
  f.Status = "blocked";
  f.DueDate = " 2026-02-01 ";
  f.ParentID = "i2";
  f.LabelIDs = std::vector<std::string>{};
  // The squad key set earlier is still there, so this also shows that a stale key is ignored once
  // the mode changes.
  f.Execution = "current_context";
  body = localDiscussionFinalizeBody(f, "off", false);
  EXPECT_EQ(body["status"], "blocked");
  EXPECT_EQ(body["due_date"], "2026-02-01");
  EXPECT_EQ(body["parent_issue_id"], "i2");
  EXPECT_EQ(body["label_ids"], OrderedJson::array());
  EXPECT_EQ(body["assignee_type"], "member");
  EXPECT_EQ(body["assignee_id"], "u1");
  EXPECT_EQ(body["comments_mode"], "off");
}

// Offered labels of which none was chosen are sent as an empty list; only a workspace
// without labels, where none was offered, sends null.
TEST(IssueFormBody, LabelsOfferedButNoneChosenAreAnEmptyList) {
  struct Case {
    std::string name;
    bool workspaceHasLabels;
    // Unset means no choice was ever made, and an empty list means one was made and cleared. The
    // form keeps them apart, but the body must not.
    std::optional<std::vector<std::string>> chosen;
    OrderedJson want;
  };
  const std::vector<Case> cases = {
      {"labels offered, none chosen", true, std::nullopt, OrderedJson::array()},
      {"labels offered, chosen then cleared", true, std::vector<std::string>{}, OrderedJson::array()},
      {"labels offered, one chosen", true, std::vector<std::string>{"l2"}, OrderedJson::array({"l2"})},
      {"no labels in the workspace", false, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = formWithChoices();
    // The list of offered labels, not the choice, is what turns the result into null.
    if (!c.workspaceHasLabels) f.Labels.clear();
    f.LabelIDs = c.chosen;
    EXPECT_EQ(localDiscussionFinalizeBody(f, "thread", false)["label_ids"], c.want);
  }
}

}  // namespace
}  // namespace tavix::discuss
