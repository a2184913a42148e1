/*
 * Checks how the JSON of a claimed task is decoded into Task and how a skill reference is encoded
 * again. The small helpers turn a recorded file or an inline text into Json and then into a Task,
 * reporting a failure at either step. The recorded claim covers the full set of fields, and the
 * shorter texts cover absent, null, oddly cased, unknown and wrongly typed values. The error test
 * calls FromJSON directly, because the helpers expect decoding to succeed.
 */
#include "daemon/serverlink/task.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "protocol/task_settings.h"
#include "test_paths.h"

namespace tavix::daemon {
namespace {

// Reads the claim from the test data directory given by TAVIX_DAEMON_TESTDATA. A missing or
// malformed file is reported here and then replaced by an empty object, so the caller goes on and
// its own checks fail as well, without a crash on an empty Result.
Json recordedTask() {
  Result<std::string> text = ReadFile(std::string(TAVIX_DAEMON_TESTDATA) + "/claim_task.json");
  EXPECT_TRUE(text) << text.error().Message();
  Result<Json> j = ParseJSON(text.value_or("{}"));
  EXPECT_TRUE(j) << j.error().Message();
  return j.value_or(Json::object());
}

// An Error that tests true is a failure, hence EXPECT_FALSE. The check does not stop the test, so
// on failure the caller receives t as far as it was filled.
Task decode(const Json& j) {
  Task t;
  Error err = FromJSON(j, t);
  EXPECT_FALSE(err) << err.Message();
  return t;
}

// Text that does not parse is reported and then decoded as an empty object.
Task decodeText(const std::string& text) {
  Result<Json> j = ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return decode(j.value_or(Json::object()));
}

TEST(TaskTest, DecodesEveryKeyOfARecordedClaim) {
  const Task t = decode(recordedTask());

  // Each pair holds the decoded field first and the expected text second. A key misspelled in the
  // decoder leaves its field empty and fails the row. The channel IDs (ch-1, m-1, ct-1, m-0,
  // m-root) all differ, so two swapped keys show up too.
  const std::vector<std::pair<std::string, std::string>> strings = {
      {t.ID, "9b2f6c1e-3d4a-4f7b-9c1d-2e3f4a5b6c7d"},
      {t.AgentID, "a1f0c2d3-0000-4000-8000-000000000001"},
      {t.RuntimeID, "r5e6f7a8-0000-4000-8000-000000000002"},
      {t.IssueID, "i0a1b2c3-0000-4000-8000-000000000003"},
      {t.WorkflowPlanRunID, "wpr-1"},
      {t.WorkspaceID, "w9d8c7b6-0000-4000-8000-000000000004"},
      {t.WorkspaceContext, "Monorepo; run scripts/test before pushing."},
      {t.ThreadName, "fix-flaky-upload-test"},
      {t.ProjectID, "p-1"},
      {t.ProjectTitle, "Reliability"},
      {t.ProjectDescription, "Flaky tests are bugs."},
      {t.PriorSessionID, "sess-prev"},
      {t.PriorWorkDir, "/work/prev"},
      {t.SessionContinuityState, "resumable"},
      {t.TriggerCommentID, "c-10"},
      {t.TriggerThreadID, "t-1"},
      {t.TriggerCommentContent, "@Builder please look at the flaky upload test"},
      {t.TriggerAuthorType, "member"},
      {t.TriggerAuthorName, "Ana"},
      {t.NewCommentsSince, "2026-03-01T09:00:00Z"},
      {t.ChatSessionID, "chat-1"},
      {t.ChatChannelType, "slack"},
      {t.ChatMessage, "Can you check <b>this</b> & that?"},
      {t.ChannelID, "ch-1"},
      {t.ChannelName, "builds"},
      {t.ChannelMessageID, "m-1"},
      {t.ChannelThreadID, "ct-1"},
      {t.ChannelReplyToID, "m-0"},
      {t.ChannelThreadRootMsgID, "m-root"},
      {t.ChannelTriggerContent, "@Builder the build is red"},
      {t.ChannelMentionType, "direct"},
      {t.ChannelRepoDecisionToken, "crd-token"},
      {t.AutopilotRunID, "apr-1"},
      {t.AutopilotID, "ap-1"},
      {t.AutopilotTitle, "Nightly triage"},
      {t.AutopilotDescription, "Triage new failures every night"},
      {t.AutopilotSource, "schedule"},
      {t.QuickCreatePrompt, "File a bug for the flaky upload test"},
      {t.QuickCreatePriority, "high"},
      {t.QuickCreateDueDate, "2026-03-08"},
      {t.HandoffNote, "I got as far as the retry loop"},
      {t.SquadID, "sq-1"},
      {t.SquadName, "Platform"},
      {t.ParentIssueID, "i-parent"},
      {t.ParentIssueIdentifier, "APP-1"},
      {t.RequestingUserName, "Ana"},
      {t.RequestingUserProfileDescription, "Release manager"},
      {t.InitiatorType, "member"},
      {t.InitiatorID, "user-1"},
      {t.InitiatorName, "Ana"},
      {t.InitiatorEmail, "ana@example.test"},
      {t.AuthToken, "tvx_task_0123456789abcdef"},
      // Raw parts keep the value, HTML characters unescaped.
      {t.ChannelContextSnapshot, R"({"messages":[{"id":"m-0","text":"red <again>"}],"truncated":false})"},
      {t.AutopilotTriggerPayload, R"({"cron":"0 2 * * *","fired_at":"2026-03-01T02:00:00Z"})"},
      {t.Context,
       R"({"capability":{"kind":"code-atlas"},"retry_instruction":"Try the smaller fix first","run_mode":"plan"})"},
  };
  // The table has no field names, so a failure is located by its position counted from 0: entry 3
  // is IssueID.
  for (std::size_t i = 0; i < strings.size(); ++i) {
    EXPECT_EQ(strings[i].first, strings[i].second) << "entry " << i;
  }
  EXPECT_TRUE(t.IsLeaderTask);
  EXPECT_TRUE(t.ChatInThread);
  EXPECT_EQ(t.NewCommentCount, 3);
  EXPECT_EQ(t.CoalescedCommentIDs, (std::vector<std::string>{"c-11", "c-12"}));
  EXPECT_EQ(t.QuickCreateAttachmentIDs, (std::vector<std::string>{"att-1", "att-2"}));
  // Context holds JSON text, and the run mode is looked up inside it on demand; here the text
  // contains "run_mode":"plan".
  EXPECT_EQ(protocol::ResolveTaskRunMode(t.Context), "plan");

  // ASSERT is used because the lines below dereference Goal; with EXPECT the test would go on and
  // read through an empty value.
  ASSERT_TRUE(t.Goal);
  EXPECT_EQ(t.Goal->ID, "goal-7");
  EXPECT_EQ(t.Goal->Generation, 3);
  EXPECT_EQ(t.Goal->Revision, 12);
  EXPECT_EQ(t.Goal->Objective, "Keep the nightly build green");
  EXPECT_EQ(t.Goal->OriginatorID, "user-1");
  EXPECT_EQ(t.Goal->DesiredStatus, "running");
  EXPECT_EQ(t.Goal->NativeStatus, "active");
  EXPECT_EQ(t.Goal->ThreadID, "thr-goal");
  EXPECT_EQ(t.Goal->WorkDir, "/work/goal");
  EXPECT_EQ(t.Goal->CodexHome, "/work/goal/.codex");
  EXPECT_EQ(t.Goal->TokenBudget, 500000);
  EXPECT_EQ(t.Goal->TokensUsed, 1234);
  EXPECT_EQ(t.Goal->TimeUsedSeconds, 95);
  EXPECT_EQ(t.Goal->CheckpointSequence, 4);

  ASSERT_TRUE(t.Agent);
  // This reference points into t.Agent, so it is valid only while t is alive and its Agent is not
  // replaced.
  const AgentData& a = *t.Agent;
  const std::vector<std::pair<std::string, std::string>> agentStrings = {
      {a.ID, "a1f0c2d3-0000-4000-8000-000000000001"},
      {a.Name, "Builder"},
      {a.Description, "Fixes failing builds"},
      {a.Instructions, "Work in small commits. Explain what you changed."},
      {a.MCPConfig, R"({"mcpServers":{"docs":{"args":["--stdio"],"command":"docs-mcp"}}})"},
      {a.Model, "large-model-2"},
      {a.ThinkingLevel, "high"},
      {a.ServiceTier, "flex"},
      {a.Visibility, "workspace"},
      {a.OwnerID, "user-1"},
      {a.BillingAccount, "acct-9"},
      {a.BillingSharedComboID, "combo-3"},
      {a.BillingSharedModel, "shared-model"},
      {a.SourceType, "external"},
      {a.SourceSystem, "desktop"},
      {a.ExternalAgentID, "ext-77"},
      {a.PromptOwnership, "platform"},
  };
  for (std::size_t i = 0; i < agentStrings.size(); ++i) {
    EXPECT_EQ(agentStrings[i].first, agentStrings[i].second) << "agent entry " << i;
  }
  // Comparing whole maps also fails on an extra variable, not just on a missing or changed one.
  EXPECT_EQ(a.CustomEnv, (std::map<std::string, std::string>{{"CI", "1"}, {"GOFLAGS", "-mod=mod"}}));
  EXPECT_EQ(a.EnvUnset, std::vector<std::string>{"HTTP_PROXY"});
  EXPECT_EQ(a.CustomArgs, std::vector<std::string>{"--verbose"});
  // RuntimeConfig is handed to the protocol resolvers as it was decoded, so these three lines
  // check that the settings inside it survived and not just that the field is filled.
  EXPECT_EQ(protocol::ResolveApprovalPolicy(a.RuntimeConfig), "prompt");
  EXPECT_FALSE(protocol::ResolveTraceEnabled(a.RuntimeConfig));
  EXPECT_EQ(protocol::ResolveClaudePermissionMode(a.RuntimeConfig), "plan");

  ASSERT_EQ(a.Skills.size(), 1u);
  const SkillData& s = a.Skills[0];
  // The fields are joined with a bar so that one comparison covers them all and a value landing in
  // the wrong field changes the text. The same form is used for the records below.
  EXPECT_EQ(s.ID + "|" + s.Source + "|" + s.Name + "|" + s.Description + "|" + s.Hash + "|" + s.Content,
            "sk-1|workspace|Release notes|Writes release notes|sha256:1f2e|# Release notes\nWrite them.");
  EXPECT_EQ(s.SizeBytes, 42);
  ASSERT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files[0].Path + "|" + s.Files[0].Content + "|" + s.Files[0].SHA256,
            "templates/notes.md|## Changes|ab12");
  EXPECT_EQ(s.Files[0].SizeBytes, 10);

  ASSERT_EQ(a.SkillRefs.size(), 1u);
  const SkillRefData& r = a.SkillRefs[0];
  EXPECT_EQ(r.ID + "|" + r.Source + "|" + r.Name + "|" + r.Description + "|" + r.Hash,
            "sk-2|marketplace|Big skill|Large bundle|sha256:9a8b");
  EXPECT_EQ(r.SizeBytes, 1048576);
  EXPECT_EQ(r.FileCount, 2);
  ASSERT_EQ(r.Files.size(), 2u);
  // The second file is checked, not the first, so the list must be decoded past its first element
  // and in order.
  EXPECT_EQ(r.Files[1].Path + "|" + r.Files[1].SHA256, "data/table.csv|ef56");
  EXPECT_EQ(r.Files[1].SizeBytes, 1048476);

  ASSERT_EQ(t.ConnectedApps.size(), 1u);
  EXPECT_EQ(t.ConnectedApps[0].ToolkitName, "GitHub");
  ASSERT_EQ(t.Repos.size(), 2u);
  EXPECT_EQ(t.Repos[0].URL + "|" + t.Repos[0].Description + "|" + t.Repos[0].Ref,
            "https://git.example.test/acme/app.git|The app|main");
  EXPECT_EQ(t.Repos[1].Ref, "");

  ASSERT_EQ(t.ProjectResources.size(), 2u);
  EXPECT_EQ(t.ProjectResources[0].ID + "|" + t.ProjectResources[0].ResourceType + "|" + t.ProjectResources[0].Label,
            "pr-1|local_directory|App checkout");
  // ResourceRef keeps its object as JSON text. The label inside it is "checkout" while the
  // resource's own Label is "App checkout", so the outer and inner keys cannot be confused
  // unnoticed.
  EXPECT_EQ(t.ProjectResources[0].ResourceRef,
            R"({"daemon_id":"d-1","label":"checkout","local_path":"/Users/dev/app"})");

  ASSERT_TRUE(t.CodeWikiContext);
  EXPECT_EQ(t.CodeWikiContext->WikiProjectID + "|" + t.CodeWikiContext->SkillsRepo + "|" +
                t.CodeWikiContext->SkillsRef + "|" + t.CodeWikiContext->SyncedAt,
            "wp-1|https://git.example.test/acme/wiki-skills.git|v2|2026-03-01T10:00:00Z");
  EXPECT_EQ(t.CodeWikiContext->Skills, (std::vector<std::string>{"navigate", "search"}));

  ASSERT_EQ(t.KnowledgeContexts.size(), 1u);
  const KnowledgeContext& k = t.KnowledgeContexts[0];
  EXPECT_EQ(k.ID + "|" + k.Title + "|" + k.Summary + "|" + k.RecommendedAction + "|" + k.AntiPatterns + "|" +
                k.SourceIssue + "|" + k.Reason,
            "k-1|Upload retries|Uploads retry three times|Check the retry budget|Sleeping in tests|APP-12|same component");
  // 0.875 is 7/8 and has an exact binary form, so the decoded number carries no rounding of its
  // own.
  EXPECT_DOUBLE_EQ(k.Score, 0.875);

  ASSERT_EQ(t.CoalescedComments.size(), 2u);
  const CoalescedCommentData& c = t.CoalescedComments[0];
  EXPECT_EQ(c.ID + "|" + c.ThreadID + "|" + c.AuthorType + "|" + c.AuthorName + "|" + c.Content + "|" + c.CreatedAt,
            "c-11|t-1|member|Ana|Also the retry test|2026-03-01T10:01:00Z");

  ASSERT_EQ(t.ChatMessageAttachments.size(), 1u);
  EXPECT_EQ(t.ChatMessageAttachments[0].ID + "|" + t.ChatMessageAttachments[0].Filename + "|" +
                t.ChatMessageAttachments[0].ContentType,
            "att-1|log.txt|text/plain");

  ASSERT_TRUE(t.IssueContextSnapshot);
  // The snapshot is compared with the IDs of the task that carries it, in the order workspace,
  // issue, task.
  EXPECT_TRUE(t.IssueContextSnapshot->Matches(t.WorkspaceID, t.IssueID, t.ID));
  ASSERT_EQ(t.IssueContextSnapshot->Comments.size(), 1u);
  EXPECT_EQ(t.IssueContextSnapshot->Comments[0].AuthorID, "user-1");

  EXPECT_FALSE(t.ClaimedAt);
  EXPECT_FALSE(t.RuntimeBriefSlim);
}

TEST(TaskTest, SparseNullAndOddlyCasedAnswers) {
  // Only the four keys every task has.
  Task minimal = decodeText(R"({"id":"t1","agent_id":"a1","runtime_id":"r1","workspace_id":"w1"})");
  // Joining the four IDs gives t1 + a1 + r1 + w1, so a missing or swapped one changes the result.
  EXPECT_EQ(minimal.ID + minimal.AgentID + minimal.RuntimeID + minimal.WorkspaceID, "t1a1r1w1");
  EXPECT_FALSE(minimal.Agent);
  EXPECT_FALSE(minimal.Goal);
  EXPECT_FALSE(minimal.IssueContextSnapshot);
  EXPECT_FALSE(minimal.CodeWikiContext);
  EXPECT_TRUE(minimal.Context.empty());
  // An empty Context is valid input for the resolver and gives the default mode "normal".
  EXPECT_EQ(protocol::ResolveTaskRunMode(minimal.Context), "normal");

  // Null for every kind of field is the empty value.
  Task nulls = decodeText(R"({"id":"t1","goal":null,"agent":null,"repos":null,"context":null,
      "issue_context_snapshot":null,"coalesced_comment_ids":null,"is_leader_task":null,
      "new_comment_count":null,"code_wiki_context":null,"channel_context_snapshot":null})");
  // The null keys must neither raise an error nor disturb the fields around them, so the ID next
  // to them is still read.
  EXPECT_EQ(nulls.ID, "t1");
  EXPECT_FALSE(nulls.Goal);
  EXPECT_FALSE(nulls.Agent);
  EXPECT_TRUE(nulls.Repos.empty());
  // Null leaves these raw fields empty; they do not hold the four letters "null".
  EXPECT_TRUE(nulls.Context.empty());
  EXPECT_TRUE(nulls.ChannelContextSnapshot.empty());
  EXPECT_FALSE(nulls.IssueContextSnapshot);
  EXPECT_FALSE(nulls.IsLeaderTask);

  // Keys match ignoring case when no exact key is there; an exact key wins.
  Task cased = decodeText(R"({"ID":"t1","Agent_ID":"a1","RUNTIME_ID":"r1","runtime_id":"r2",
      "Agent":{"Name":"Builder","Skill_Refs":[{"ID":"sk"}]},"CONTEXT":{"run_mode":"plan"}})");
  EXPECT_EQ(cased.ID, "t1");
  EXPECT_EQ(cased.AgentID, "a1");
  // RUNTIME_ID with r1 comes first in the text, yet r2 wins because its key is spelled exactly.
  // The choice depends on the spelling, not on the order of the keys.
  EXPECT_EQ(cased.RuntimeID, "r2");
  ASSERT_TRUE(cased.Agent);
  EXPECT_EQ(cased.Agent->Name, "Builder");
  ASSERT_EQ(cased.Agent->SkillRefs.size(), 1u);
  // The loose matching also applies at depth: Agent, then Skill_Refs, then ID inside the list
  // element.
  EXPECT_EQ(cased.Agent->SkillRefs[0].ID, "sk");
  EXPECT_EQ(protocol::ResolveTaskRunMode(cased.Context), "plan");

  // Unknown keys, nested ones included, are ignored.
  Task unknown = decodeText(R"({"id":"t1","future":{"x":[1,2]},"agent":{"id":"a","future":true}})");
  EXPECT_EQ(unknown.ID, "t1");
  ASSERT_TRUE(unknown.Agent);
  EXPECT_EQ(unknown.Agent->ID, "a");
}

// Null and absent both mean that there is no budget, while 0 is a budget of zero. The field
// therefore has to stay optional; a plain integer would merge these cases.
TEST(TaskTest, GoalBudgetNullAbsentAndZero) {
  struct Case {
    const char* goal;
    std::optional<std::int64_t> budget;
  };
  // The range-for keeps the temporary vector alive until the loop ends, so c stays valid in the
  // body.
  for (const Case& c : std::vector<Case>{{R"({"id":"g","token_budget":null})", std::nullopt},
                                         {R"({"id":"g"})", std::nullopt},
                                         {R"({"id":"g","token_budget":0})", 0},
                                         {R"({"id":"g","token_budget":7})", 7}}) {
    // The row's goal is spliced into a task; the last row becomes
    // {"id":"t","goal":{"id":"g","token_budget":7}}.
    Task t = decodeText(std::string(R"({"id":"t","goal":)") + c.goal + "}");
    ASSERT_TRUE(t.Goal) << c.goal;
    EXPECT_EQ(t.Goal->TokenBudget, c.budget) << c.goal;
  }
}

// Nothing is converted to fit: 1.5 is not cut to 1, and "yes" is not taken as true. The rows also
// reach into nested objects, maps and lists, and the last two have a top level that is not an
// object.
TEST(TaskTest, ValuesOfTheWrongTypeAreErrors) {
  for (const char* text : {R"({"id":5})", R"({"repos":{}})", R"({"agent":[]})", R"({"is_leader_task":"yes"})",
                           R"({"new_comment_count":1.5})", R"({"goal":{"token_budget":"big"}})",
                           R"({"agent":{"custom_env":{"A":1}}})", R"({"coalesced_comment_ids":[1]})",
                           R"([])", R"("task")"}) {
    Result<Json> j = ParseJSON(text);
    // Each text is valid JSON, and asserting that first makes sure the error below comes from
    // decoding and not from parsing.
    ASSERT_TRUE(j) << text;
    Task t;
    EXPECT_TRUE(FromJSON(*j, t)) << text;
  }
}

// The encoded text is compared byte for byte, so both the key order and the choice of omitted keys
// are part of what is checked. Empty Description and Files leave out their keys.
TEST(TaskTest, SkillReferenceEncodesForBundleResolution) {
  SkillRefData ref;
  ref.ID = "sk";
  ref.Source = "marketplace";
  ref.Name = "Big";
  ref.Hash = "sha256:00";
  ref.SizeBytes = 9;
  ref.FileCount = 1;
  EXPECT_EQ(MarshalGo(OrderedJson(ref)),
            R"({"id":"sk","source":"marketplace","name":"Big","hash":"sha256:00","size_bytes":9,"file_count":1})");
  // Description is set last but must appear between name and hash, since the key order is fixed by
  // the encoder and not by the order of assignment.
  ref.Description = "d";
  // The values are path, hash and size, in the order of the file record's members.
  ref.Files.push_back({"SKILL.md", "ab", 9});
  EXPECT_EQ(MarshalGo(OrderedJson(ref)),
            R"({"id":"sk","source":"marketplace","name":"Big","description":"d","hash":"sha256:00",)"
            R"("size_bytes":9,"file_count":1,"files":[{"path":"SKILL.md","sha256":"ab","size_bytes":9}]})");
}

}  // namespace
}  // namespace tavix::daemon
