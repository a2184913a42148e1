/*
 * Checks how protocol records are matched, decoded from JSON and encoded to it. The snapshot tests
 * start from one matching record and change it; the wire record tests compare whole encoded
 * strings and decode short literals. FromJSON returns an Error that tests true on failure, so
 * ASSERT_FALSE on it means success. Some literals are dereferenced straight after ParseJSON, which
 * requires them to be valid JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/issue_context.h"
#include "protocol/wire_records.h"

namespace tavix::protocol {
namespace {

IssueContextSnapshot snapshot() {
  IssueContextSnapshot s;
  s.SchemaVersion = 1;
  s.WorkspaceID = "ws";
  s.IssueID = "is";
  s.TaskID = "tk";
  s.Available = true;
  return s;
}

TEST(IssueContextSnapshotTest, MatchesOnlyItsOwnWorkspaceIssueAndTask) {
  EXPECT_TRUE(snapshot().Matches("ws", "is", "tk"));
  struct Case {
    const char* what;
    std::string ws, issue, task;
  };
  // Ids are compared exactly, so IS does not match is, and an empty id from the caller is no
  // wildcard.
  for (const Case& c : std::vector<Case>{{"other workspace", "ws2", "is", "tk"},
                                         {"other issue", "ws", "IS", "tk"},
                                         {"other task", "ws", "is", "tk2"},
                                         {"empty workspace", "", "is", "tk"},
                                         {"empty task", "ws", "is", ""}}) {
    EXPECT_FALSE(snapshot().Matches(c.ws, c.issue, c.task)) << c.what;
  }
  IssueContextSnapshot v2 = snapshot();
  v2.SchemaVersion = 2;
  EXPECT_FALSE(v2.Matches("ws", "is", "tk"));
  IssueContextSnapshot unavailable = snapshot();
  unavailable.Available = false;
  EXPECT_FALSE(unavailable.Matches("ws", "is", "tk"));
  // Ids that are equal because nothing was set must not count as a match.
  IssueContextSnapshot blank;
  EXPECT_FALSE(blank.Matches("", "", ""));
  EXPECT_FALSE(Matches(std::nullopt, "ws", "is", "tk"));
  EXPECT_TRUE(Matches(snapshot(), "ws", "is", "tk"));
}

TEST(IssueContextSnapshotTest, DecodesTheServersRecord) {
  // Workspace_ID tests that keys match in any letter case, and extra that unknown keys are passed
  // over. The first comment has no parent_id, so that field may be absent.
  Result<Json> j = ParseJSON(R"({"schema_version":1,"Workspace_ID":"ws","issue_id":"is",
      "task_id":"tk","available":true,"title":"T","comments":[
        {"id":"c1","author_type":"member","content":"hi","created_at":"2026-01-01T00:00:00Z"},
        {"id":"c2","parent_id":"c1","author_type":"agent","source_task_id":"t0","content":"yo"}],
      "truncated":true,"extra":{}})");
  ASSERT_TRUE(j);
  IssueContextSnapshot s;
  ASSERT_FALSE(FromJSON(*j, s));
  EXPECT_TRUE(s.Matches("ws", "is", "tk"));
  ASSERT_EQ(s.Comments.size(), 2u);
  EXPECT_EQ(s.Comments[1].ParentID, "c1");
  EXPECT_EQ(s.Comments[1].SourceTaskID, "t0");
  EXPECT_TRUE(s.Truncated);

  // Wrong types are errors at each depth: an object for the list, a number for a comment id, a
  // string for the version, a string for the whole record.
  IssueContextSnapshot bad;
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"comments":{}})"), bad));
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"comments":[{"id":1}]})"), bad));
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"schema_version":"1"})"), bad));
  EXPECT_TRUE(FromJSON(*ParseJSON(R"("text")"), bad));
  // A null record is accepted, as in Go, where decoding null into a struct is no error.
  EXPECT_FALSE(FromJSON(*ParseJSON("null"), bad));
}

TEST(WireRecordsTest, EncodesKeysInOrderAndLeavesOutOnlyOptionalOnes) {
  struct Case {
    OrderedJson value;
    const char* want;
  };
  IssueGoalCheckpoint cp;
  cp.Generation = 2;
  cp.Sequence = 7;
  cp.TokensUsed = 1500;
  // The stopped record differs from cp in three fields. Its error and output keys appear only
  // because they are set, whereas empty strings such as thread_id are written in both.
  IssueGoalCheckpoint stopped = cp;
  stopped.Stopped = true;
  stopped.ErrorText = "budget";
  stopped.Output = "done";
  DingtalkSetupState pending;
  pending.ID = "s1";
  pending.Stage = "waiting";
  FeishuSetupState shown;
  shown.ID = "s2";
  shown.Stage = "authorize";
  shown.VerificationURL = "https://open.feishu.cn/x?a=1&b=2";
  shown.UserCode = "AB";
  shown.ExpiresAt = "2026-01-01T00:00:00Z";
  // An empty diagnostics list is written as null, as Go does for a nil slice, and an absent repair
  // draft leaves its key out.
  OutputValidation ok{true, false, {}, std::nullopt};
  OutputValidation repair{false, true, {{"missing", "/title"}}, Json{{"title", "x"}}};
  for (const Case& c : std::vector<Case>{
           {TaskInput{"i", "t", "s", "c", "text", "pending"},
            R"({"id":"i","task_id":"t","session_id":"s","comment_id":"c","content":"text","status":"pending"})"},
           {TaskInputPoll{"s", "", "", true},
            R"({"session_id":"s","thread_id":"","turn_id":"","close":true})"},
           {TaskInputReceipt{"i", "s", "delivered"},
            R"({"id":"i","session_id":"s","status":"delivered"})"},
           {InteractionOption{"allow", "Allow"}, R"({"id":"allow","label":"Allow"})"},
           {ok, R"({"valid":true,"repairable":false,"diagnostics":null})"},
           {repair,
            R"({"valid":false,"repairable":true,"diagnostics":[{"code":"missing","path":"/title"}],"repair_draft":{"title":"x"}})"},
           {cp,
            R"({"generation":2,"sequence":7,"thread_id":"","work_dir":"","codex_home":"","native_status":"","tokens_used":1500,"time_used_seconds":0,"stopped":false})"},
           {stopped,
            R"({"generation":2,"sequence":7,"thread_id":"","work_dir":"","codex_home":"","native_status":"","tokens_used":1500,"time_used_seconds":0,"stopped":true,"error":"budget","output":"done"})"},
           {pending, R"({"id":"s1","stage":"waiting"})"},
           {shown,
            R"({"id":"s2","stage":"authorize","verification_url":"https://open.feishu.cn/x?a=1\u0026b=2","user_code":"AB","expires_at":"2026-01-01T00:00:00Z"})"},
       }) {
    EXPECT_EQ(MarshalGo(c.value), c.want);
  }
}

TEST(WireRecordsTest, DecodesWithGoKeyMatching) {
  TaskInput in;
  ASSERT_FALSE(FromJSON(*ParseJSON(R"({"ID":"i","Task_Id":"t","content":"hello","new":1})"), in));
  EXPECT_EQ(in.ID, "i");
  EXPECT_EQ(in.TaskID, "t");
  EXPECT_EQ(in.Content, "hello");

  OutputValidation v;
  ASSERT_FALSE(FromJSON(
      *ParseJSON(R"({"valid":false,"diagnostics":[{"code":"c","path":"p"}],"repair_draft":null})"), v));
  ASSERT_EQ(v.Diagnostics.size(), 1u);
  EXPECT_EQ(v.Diagnostics[0].Path, "p");
  // A null draft that is present is kept as a JSON null inside the optional, which keeps it
  // distinct from a key that was left out.
  ASSERT_TRUE(v.RepairDraft);
  EXPECT_TRUE(v.RepairDraft->is_null());

  IssueGoalCheckpoint cp;
  // The token count is a whole number, and 1.5 is an error instead of being rounded or cut to 1.
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"tokens_used":1.5})"), cp));
  DingtalkSetupState st;
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"stage":["x"]})"), st));
  TaskInputPoll poll;
  EXPECT_TRUE(FromJSON(*ParseJSON("[]"), poll));
}

}  // namespace
}  // namespace tavix::protocol
