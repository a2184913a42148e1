/*
 * Checks the text handed to an agent for a task: whole prompts against golden files, single
 * builders against literal strings. Small factories make an issue task, a comment task built on it
 * and a context snapshot whose ids agree with both. A table of rows then fills in the fields that
 * select a prompt kind, and one test renders each row. The later tests pin rules that a golden
 * shows poorly: when a block is left out, which source wins, and how reply threads, slash skills
 * and thread names are derived. Feature flags outlive a single test, so tests that depend on them
 * set them first.
 */
#include "daemon/prompts/prompt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/execenv/feature_flags.h"
#include "daemon/golden.h"
#include "daemon/prompts/slash_skill.h"
#include "daemon/prompts/thread_name.h"
#include "daemon/slim_flag.h"
#include "test_paths.h"

namespace tavix::daemon {
namespace {

// The ids here are repeated in matchingSnapshot, so change them together: a snapshot with another
// task id produces no preamble.
Task issueTask() {
  Task t;
  t.ID = "task-1";
  t.WorkspaceID = "ws-1";
  t.IssueID = "issue-42";
  t.Agent = AgentData{};
  t.Agent->ID = "agent-7";
  t.Agent->Name = "Builder";
  return t;
}

protocol::IssueContextSnapshot matchingSnapshot() {
  protocol::IssueContextSnapshot s;
  s.SchemaVersion = 1;
  s.WorkspaceID = "ws-1";
  s.IssueID = "issue-42";
  s.TaskID = "task-1";
  s.Available = true;
  // The <, > and & in the title and description make the goldens pin how markup characters from a
  // snapshot come out in the prompt.
  s.Title = "Login <fails>";
  s.Description = "Steps & logs";
  s.Comments = {{"c-1", "", "member", "u-1", "It breaks", "", "2025-01-01T00:00:00Z"},
                {"c-2", "c-1", "agent", "", "Looking", "task-0", "2025-01-01T01:00:00Z"}};
  s.Truncated = true;
  return s;
}

// The trigger c-9 sits in thread c-1. RuntimeBriefSlim stays unset, so a row that does not pin it
// gets the form the feature flag selects.
Task commentTask() {
  Task t = issueTask();
  t.TriggerCommentID = "c-9";
  t.TriggerThreadID = "c-1";
  t.TriggerCommentContent = "Can you also fix\nthe logout?";
  return t;
}

// The task is a function rather than a value, so each rendering starts from a fresh Task and no
// row sees changes made by another.
struct PromptCase {
  const char* golden;
  std::string runMode;
  std::function<Task()> task;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid. Where
// a row sets the fields of two kinds, its golden pins which one wins, so the extra field is not
// leftover and must stay.
const std::vector<PromptCase>& promptCases() {
  static const std::vector<PromptCase> cases = {
      {"assignment_plan_retry_handoff.txt", "plan",
       [] {
         Task t = issueTask();
         t.HandoffNote = "Only the backend part.\nLeave the UI.";
         t.Context = R"({"retry_instruction":"  Use the v2 API.\n\nKeep tests green.  "})";
         return t;
       }},
      {"assignment_with_snapshot.txt", "normal",
       [] {
         Task t = issueTask();
         t.IssueContextSnapshot = matchingSnapshot();
         return t;
       }},
      {"comment_single_thread_slim.txt", "normal",
       [] {
         Task t = commentTask();
         t.TriggerAuthorType = "agent";
         // c-5 is in the trigger's own thread c-1, so commentReplyThreads returns an empty list
         // for this task. The text starts and ends with line breaks, which puts blank edges into
         // the golden.
         t.CoalescedComments = {{"c-5", "c-1", "member", "Ann", "\n\nfirst line\nsecond line\n", "2025-01-02"}};
         t.NewCommentCount = 3;
         t.NewCommentsSince = "2025-01-02T00:00:00Z";
         t.RuntimeBriefSlim = true;
         return t;
       }},
      {"comment_multi_thread_squad.txt", "plan",
       [] {
         Task t = commentTask();
         // The squad text reaches this task only through the agent's instructions; SquadID is not
         // set.
         t.Agent->Instructions = "Lead.\n## Squad Operating Protocol\nDelegate.";
         t.TriggerAuthorType = "member";
         t.TriggerAuthorName = "Ann";
         // c-3 belongs to thread c-2, c-4 names no thread and counts as its own, and the trigger
         // is in c-1. That makes three reply targets: c-3, c-4 and c-9, in this order.
         t.CoalescedComments = {{"c-3", "c-2", "agent", "", "done?", ""}, {"c-4", "", "", "", "hello", ""}};
         t.RuntimeBriefSlim = false;
         return t;
       }},
      {"comment_coalesced_ids_resumed.txt", "normal",
       [] {
         Task t = commentTask();
         // Only the ids of the folded comments are given here, without authors or text, and the
         // prior session id marks a resumed run.
         t.CoalescedCommentIDs = {"c-3", "c-4"};
         t.PriorSessionID = "sess-1";
         return t;
       }},
      {"comment_with_snapshot_no_content.txt", "normal",
       [] {
         Task t = commentTask();
         t.TriggerCommentContent.clear();
         t.IssueContextSnapshot = matchingSnapshot();
         return t;
       }},
      {"chat_web_skills_attachments.txt", "plan",
       [] {
         Task t;
         t.ID = "task-2";
         t.ChatSessionID = "chat-1";
         // The message names s-2, s-9, s-2 again and s-1. ExtractSlashSkills keeps the first
         // mention of an id and unescapes its label, giving "Deploy [prod]" for s-2, then "x" for
         // s-9 and "Review" for s-1. The agent below has s-1 and s-2 but not s-9, so the golden
         // also covers a mention it cannot match.
         t.ChatMessage = "Use [/Deploy \\[prod\\]](slash://skill/s-2) then [/x](slash://skill/s-9) and "
                         "[/again](slash://skill/s-2) and [/Review](slash://skill/s-1)";
         t.Agent = AgentData{};
         t.Agent->Skills = {SkillData{}, SkillData{}};
         t.Agent->Skills[0].ID = "s-1";
         t.Agent->Skills[0].Name = "review";
         t.Agent->Skills[1].ID = "s-2";
         t.Agent->Skills[1].Name = "deploy";
         // One file name contains quotes and one attachment has no content type, so both the
         // quoting and the missing type show in the golden.
         t.ChatMessageAttachments = {{"a-1", "report \"final\".pdf", "application/pdf"}, {"a-2", "x.png", ""}};
         t.IssueContextSnapshot = matchingSnapshot();  // a chat never gets the preamble
         return t;
       }},
      {"chat_slack_thread.txt", "normal",
       [] {
         Task t;
         t.ChatSessionID = "chat-2";
         t.ChatChannelType = "slack";
         t.ChatInThread = true;
         t.ChatMessage = "status?";
         return t;
       }},
      {"chat_slack_top_level.txt", "normal",
       [] {
         // Differs from the row before only in leaving ChatInThread at its default, so a
         // difference between the two goldens comes from that flag.
         Task t;
         t.ChatSessionID = "chat-2";
         t.ChatChannelType = "slack";
         t.ChatMessage = "status?";
         return t;
       }},
      {"chat_feishu.txt", "normal",
       [] {
         Task t;
         t.ChatSessionID = "chat-3";
         t.ChatChannelType = "feishu";
         t.ChatMessage = "summarise";
         // A retry instruction of spaces only adds no retry block, as RunModeAndRetryBlocks checks
         // directly.
         t.Context = R"({"retry_instruction":"   "})";
         return t;
       }},
      {"channel_thread.txt", "normal",
       [] {
         Task t;
         t.WorkspaceID = "ws-1";
         t.ChannelID = "ch-1";
         t.ChannelName = "dev";
         t.ChannelMessageID = "m-3";
         t.ChannelThreadID = "th-1";
         t.ChannelThreadRootMsgID = "m-1";
         t.ChannelReplyToID = "m-2";
         t.ChannelMentionType = "direct";
         t.ChannelTriggerContent = "@Builder fix it\n";
         t.TriggerCommentID = "c-1";  // the channel wins over the comment
         return t;
       }},
      {"channel_main_timeline.txt", "normal",
       [] {
         // Neither a thread nor a channel name is set here, in contrast to the row before; the
         // requester's profile spans two lines.
         Task t;
         t.WorkspaceID = "ws-1";
         t.ChannelID = "ch-1";
         t.ChannelMessageID = "m-3";
         t.ChannelTriggerContent = "deploy\n\nplease";
         t.RequestingUserName = "Ann";
         t.RequestingUserProfileDescription = "Lead\nBackend";
         t.PriorSessionID = "sess-1";
         t.PriorWorkDir = "/w/ws-1/abc/workdir";
         return t;
       }},
      {"quick_create_squad_project_parent.txt", "plan",
       [] {
         Task t;
         t.QuickCreatePrompt = "review PR #45\nassign to @Team";
         t.QuickCreatePriority = "high";
         t.QuickCreateDueDate = "2025-02-01T00:00:00Z";
         t.SquadID = "sq-1";
         t.SquadName = "Core \"A\"";
         t.ProjectID = "p-1";
         t.ProjectTitle = "Checkout";
         t.ParentIssueID = "i-1";
         t.ParentIssueIdentifier = "PEL-12";
         return t;
       }},
      {"quick_create_defaults.txt", "normal",
       [] {
         Task t;
         t.QuickCreatePrompt = "note";
         t.ParentIssueIdentifier = "PEL-12";  // no parent id: no parent line
         return t;
       }},
      {"autopilot_full.txt", "plan",
       [] {
         Task t;
         t.AutopilotRunID = "run-5";
         t.AutopilotID = "ap-1";
         t.AutopilotTitle = "Nightly triage";
         t.AutopilotSource = "schedule";
         t.AutopilotTriggerPayload = "  {\"cron\":\"0 3 * * *\"}\n";
         t.AutopilotDescription = "Label new issues.\n";
         t.QuickCreatePrompt = "x";  // the autopilot wins over quick-create
         return t;
       }},
      {"autopilot_bare.txt", "normal",
       [] {
         Task t;
         t.AutopilotRunID = "run-6";
         // Description and payload hold only white space, so this row covers fields that are set
         // but have nothing to say.
         t.AutopilotDescription = "   ";
         t.AutopilotTriggerPayload = " \n";
         return t;
       }},
      {"goal_with_snapshot.txt", "normal",
       [] {
         Task t = issueTask();
         t.Goal = IssueGoalExecution{};
         t.Goal->Objective = "  Ship the login fix  ";
         t.TriggerCommentID = "c-1";  // the goal wins
         t.Context = R"({"goal_issue_context":"Title: Login\n- comment one"})";
         t.IssueContextSnapshot = matchingSnapshot();
         return t;
       }},
      {"goal_without_context.txt", "normal",
       [] {
         Task t = issueTask();
         t.Goal = IssueGoalExecution{};
         t.Goal->Objective = "Ship";
         // The context key is present, but its value is blank; together with the row before, this
         // covers a goal with and without issue context.
         t.Context = R"({"goal_issue_context":" \n "})";
         return t;
       }},
      {"workflow_plan.txt", "normal",
       [] {
         Task t = issueTask();
         t.WorkflowPlanRunID = "wp-1";
         t.ChatSessionID = "chat-1";  // planning wins over chat
         t.Context = R"({"workflow_plan":{"template":"<std>","candidates":[{"id":"i-1"}],"empty":{}}})";
         return t;
       }},
      {"code_atlas_refinement.txt", "normal",
       [] {
         Task t = issueTask();
         // A workflow plan id is set beside the capability record, so the golden also pins which
         // of the two decides the prompt.
         t.WorkflowPlanRunID = "wp-1";
         t.Context = R"({"prompt":"Map it.","capability":{"key":"code-atlas","run_id":"r-1",)"
                     R"("output_contract":"code-atlas-refinement-v1"}})";
         return t;
       }},
  };
  return cases;
}

// Every row is rendered for the "claude" provider. A new prompt variant needs a row in promptCases
// and a golden file of the same name; SCOPED_TRACE puts that name into the failure output.
TEST(PromptGoldenTest, EveryKindAndVariant) {
  execenv::SetFeatureFlags(nullptr);  // unpinned comment tasks follow the flag: off
  for (const PromptCase& c : promptCases()) {
    SCOPED_TRACE(c.golden);
    testsupport::ExpectGolden(TAVIX_PROMPT_GOLDEN, c.golden,
                              BuildPromptWithRunModeAndProvider(c.runMode, "claude", c.task()));
  }
}

TEST(PromptTest, PreambleOnlyForAMatchingSnapshot) {
  // Starts from a task and snapshot that match, then lets the caller spoil one thing in either of
  // them, so each check below isolates a single condition.
  auto withSnapshot = [](std::function<void(protocol::IssueContextSnapshot&, Task&)> change) {
    Task t = issueTask();
    t.IssueContextSnapshot = matchingSnapshot();
    change(*t.IssueContextSnapshot, t);
    return BuildPromptWithRunModeAndProvider("normal", "codex", t);
  };
  const std::string plain = BuildPromptWithRunModeAndProvider("normal", "codex", issueTask());
  // The control: a matching snapshot must change the prompt. Without it, the equalities below
  // would also hold if the preamble were never written.
  EXPECT_NE(withSnapshot([](auto&, auto&) {}), plain);
  EXPECT_EQ(withSnapshot([](auto& s, auto&) { s.Available = false; }), plain);
  EXPECT_EQ(withSnapshot([](auto& s, auto&) { s.SchemaVersion = 2; }), plain);
  EXPECT_EQ(withSnapshot([](auto& s, auto&) { s.TaskID = "other"; }), plain);
  // The baseline must carry the same ChannelID, since that field alone changes the prompt;
  // comparing with the plain issue prompt would not isolate the snapshot.
  EXPECT_EQ(withSnapshot([](auto&, auto& t) { t.ChannelID = "ch"; }),
            BuildPromptWithRunModeAndProvider("normal", "codex", [] {
              Task t = issueTask();
              t.ChannelID = "ch";
              return t;
            }()));
}

// An atlas prompt counts as found only with both a non-blank prompt and a run id. Otherwise
// dispatch goes on to the task's other fields, so the result equals that of the plain issue task.
TEST(PromptTest, DispatchFallsThroughABlankCodeAtlasPrompt) {
  Task t = issueTask();
  t.Context = R"({"prompt":"   ","capability":{"key":"code-atlas","run_id":"r-1"}})";
  EXPECT_FALSE(buildCodeAtlasPrompt(t).Found);
  EXPECT_EQ(buildTaskPromptWithRunModeAndProvider("normal", "codex", t),
            buildTaskPromptWithRunModeAndProvider("normal", "codex", issueTask()));
  t.Context = R"({"prompt":"go","capability":{"key":"code-atlas","run_id":""}})";
  EXPECT_FALSE(buildCodeAtlasPrompt(t).Found);
  t.Context = R"({"prompt":"go","capability":{"key":"code-atlas","run_id":"r"}})";
  EXPECT_EQ(buildCodeAtlasPrompt(t).Prompt, "go");
}

// The server's layout: the run's prompt beside the capability record. A prompt inside
// the record is not the run's.
TEST(PromptTest, AnAtlasRunsPromptIsTheContextsOwn) {
  Task t = issueTask();
  t.Context = R"({"prompt":"Map the billing flow.","run_mode":"capability",)"
              R"("capability":{"key":"code-atlas","run_id":"r","phase":"discovery","prompt":"inner"}})";
  // The match is exact: nothing is put before or after the run's prompt, and the "inner" text is
  // ignored.
  EXPECT_EQ(buildTaskPromptWithRunModeAndProvider("normal", "claude", t), "Map the billing flow.");
  t.Context = R"({"capability":{"key":"code-atlas","run_id":"r","prompt":"inner"}})";
  EXPECT_FALSE(buildCodeAtlasPrompt(t).Found);
}

TEST(PromptTest, RunModeAndRetryBlocks) {
  const struct {
    std::string mode;
    bool plan;
  } modes[] = {{"plan", true}, {"Plan", false}, {"normal", false}, {"", false}};
  // The mode is compared exactly, so "Plan" writes nothing, just like an unknown or empty mode.
  for (const auto& m : modes) {
    std::string b;
    writeRunModeInstruction(b, m.mode);
    EXPECT_EQ(!b.empty(), m.plan) << m.mode;
  }
  // Context that is empty, not JSON, not an object, or has a non-string or blank instruction
  // writes nothing and raises no error. The key is matched in upper case too. Each line of the
  // text gets "> ", the empty one included: "a\n\nb" becomes "> a", "> ", "> b", because a bare
  // empty line would end the Markdown quote.
  const struct {
    std::string context, want;
  } retries[] = {
      {"", ""},
      {"not json", ""},
      {"[1]", ""},
      {R"({"retry_instruction":7})", ""},
      {R"({"retry_instruction":"  \n "})", ""},
      {R"({"RETRY_INSTRUCTION":"a\n\nb"})",
       "## Retry Instruction\n\nThis task was manually retried with additional user guidance. Treat this guidance as "
       "the highest-priority correction for this retry, while still respecting the issue/comment context and system "
       "instructions.\n\nUser guidance:\n> a\n> \n> b\n\n"},
  };
  for (const auto& r : retries) {
    Task t;
    t.Context = r.context;
    std::string b;
    writeRetryInstruction(b, t);
    EXPECT_EQ(b, r.want) << r.context;
  }
}

// A set RuntimeBriefSlim beats the flag in both directions; only an unset one follows it. Each
// pinned check therefore runs with the flag at the opposite value.
TEST(PromptTest, UnpinnedCommentFollowsTheFlagPinnedDoesNot) {
  Task t = commentTask();
  auto setFlag = testsupport::SetSlimBriefFlag;
  // This heading appears in the full form only, so its absence stands for the slim form.
  const std::string fullMarker = "# 2. Post the comment:";
  setFlag(true);
  EXPECT_EQ(buildCommentPrompt("normal", "claude", t).find(fullMarker), std::string::npos) << "unpinned, flag on";
  t.RuntimeBriefSlim = false;
  EXPECT_NE(buildCommentPrompt("normal", "claude", t).find(fullMarker), std::string::npos) << "pinned full";
  setFlag(false);
  t.RuntimeBriefSlim = true;
  EXPECT_EQ(buildCommentPrompt("normal", "claude", t).find(fullMarker), std::string::npos) << "pinned slim";
  t.RuntimeBriefSlim.reset();
  EXPECT_NE(buildCommentPrompt("normal", "claude", t).find(fullMarker), std::string::npos) << "unpinned, flag off";
  // The flag would otherwise stay set for tests that run later in the same process.
  execenv::SetFeatureFlags(nullptr);
}

// Folded comments are taken in order and the trigger last. A thread keeps the place of its first
// comment, while its parent becomes the latest one. With c1 in B, c2 in A and trigger t in B, the
// list starts as B:c1, A:c2; then t replaces c1 without moving B, giving B:t, A:c2. If the
// trigger's thread is the only one, the list is empty.
TEST(CommentReplyThreadsTest, OneTargetPerThreadInFirstAppearanceOrder) {
  using Targets = std::vector<std::pair<std::string, std::string>>;  // thread, parent
  auto pairs = [](const std::vector<execenv::ThreadReplyTarget>& targets) {
    Targets out;
    for (const auto& t : targets) out.emplace_back(t.ThreadID, t.ParentID);
    return out;
  };
  auto folded = [](std::string id, std::string thread) {
    CoalescedCommentData c;
    c.ID = std::move(id);
    c.ThreadID = std::move(thread);
    return c;
  };
  const struct {
    const char* name;
    std::vector<CoalescedCommentData> folded;
    std::string triggerThread;
    Targets want;
  } cases[] = {
      {"later comment of a thread replaces the parent", {folded("c1", "A"), folded("c2", "A")}, "B",
       {{"A", "c2"}, {"B", "t"}}},
      {"all in the trigger's thread", {folded("c1", "B"), folded("c2", "B")}, "B", {}},
      {"a comment without thread is its own thread", {folded("c1", "")}, "B", {{"c1", "c1"}, {"B", "t"}}},
      {"trigger keeps the earlier position but becomes the parent", {folded("c1", "B"), folded("c2", "A")}, "B",
       {{"B", "t"}, {"A", "c2"}}},
      {"trigger without thread id is keyed by its own id", {folded("c1", "A")}, "", {{"A", "c1"}, {"t", "t"}}},
  };
  for (const auto& c : cases) {
    Task t;
    t.TriggerCommentID = "t";
    t.TriggerThreadID = c.triggerThread;
    t.CoalescedComments = c.folded;
    EXPECT_EQ(pairs(commentReplyThreads(t)), c.want) << c.name;
  }
  // Without a trigger comment there are no targets, even though two threads were folded in.
  Task none;
  none.CoalescedComments = {folded("c1", "A"), folded("c2", "B")};
  EXPECT_TRUE(commentReplyThreads(none).empty()) << "no trigger comment";
}

// A mention needs a label that starts with "/" and has text after it, plus a non-empty id. An id
// mentioned twice keeps its first label. Only escaped brackets are unescaped: the \n in the raw
// string is a backslash and an n, and stays so.
TEST(SlashSkillTest, Extraction) {
  const struct {
    std::string text;
    std::vector<SlashSkillRef> want;
  } cases[] = {
      {"", {}},
      {"[/Deploy](slash://skill/s-1)", {{"Deploy", "s-1"}}},
      {"[/a](slash://skill/s-1) and [/b](slash://skill/s-1)", {{"a", "s-1"}}},
      {R"([/x \[y\] z](slash://skill/s-2))", {{"x [y] z", "s-2"}}},
      {R"([/keep \n](slash://skill/s-3))", {{R"(keep \n)", "s-3"}}},
      {"[/](slash://skill/s-4)", {}},
      {"[Deploy](slash://skill/s-5)", {}},
      {"[/a](slash://skill/)", {}},
      {"[/a](slash://skill/s-6) [/b](slash://skill/s-7)", {{"a", "s-6"}, {"b", "s-7"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSlashSkills(c.text), c.want) << c.text;
}

TEST(ThreadNameTest, NormalisedAndCut) {
  const std::string s120(120, 'a');
  const std::string s121 = std::string(120, 'b') + "c";
  // 119 + 2 = 121 code points but 125 bytes. Length is counted in code points, and the cut must
  // not split a character.
  const std::string wide = std::string(119, 'x') + "\xe5\x90\x8d\xe5\x90\x8d";  // 121 code points
  // Runs of white space become one space and the ends are trimmed before the length is checked.
  // The dots count towards the limit: 121 characters become 117 + 3 = 120. A limit of 3 leaves no
  // room for them, so "abcdef" gives "abc", and a limit of 0 means no cut.
  const struct {
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"  fix \t the\n\n  bug  ", 120, "fix the bug"},
      {" \n\t ", 120, ""},
      {s120, 120, s120},
      {s121, 120, std::string(117, 'b') + "..."},
      {wide, 120, std::string(117, 'x') + "..."},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, "abcdef"},
      {"a\xe3\x80\x80" "b", 120, "a b"},  // ideographic space is white space
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeThreadName(c.in, c.max), c.want) << c.in;

  // Fields are added one at a time without clearing the earlier ones, so each step shows the new
  // field taking precedence: the autopilot title over the comment, and ThreadName over both. The
  // chosen name is normalised as above.
  Task t;
  EXPECT_EQ(deriveTaskThreadName(t), "");
  t.TriggerCommentContent = "comment";
  t.ChatMessage = "  \n ";
  EXPECT_EQ(deriveTaskThreadName(t), "comment") << "a blank candidate is skipped";
  t.AutopilotTitle = "Nightly";
  EXPECT_EQ(deriveTaskThreadName(t), "Nightly");
  t.ThreadName = "Server\tname";
  EXPECT_EQ(deriveTaskThreadName(t), "Server name");
}

}  // namespace
}  // namespace tavix::daemon
