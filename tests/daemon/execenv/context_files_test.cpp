/*
 * Checks the files that tell an agent about its task: the rendered summary, the project and
 * channel records, the skills and the marker. The rendering tests compare text with golden files,
 * while the fixture tests run writeContextFiles on a temporary work directory and read the tree.
 * Paths written go into a sidecar manifest, which lies under a separate root and is what cleanup
 * uses afterwards to restore the directory. The marker check comes before all writing, so a
 * refused directory stays as it was.
 */
#include "daemon/execenv/context_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "daemon/execenv/json_value.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::execenv {
namespace {

using ::testing::HasSubstr;
using testing::Exists;
using testing::Put;
using testing::Skill;
using testing::Text;

// The middle skill carries front matter that turns model invocation off, which lets the golden
// files cover that case beside two plain skills.
std::vector<SkillContextForEnv> Skills() {
  return {Skill("Code Review", "Review."),
          Skill("Hidden Helper", "---\nname: hidden\ndisable-model-invocation: true\n---\nx"),
          Skill("Deploy", "Deploy.")};
}

// Holds only what the forms have in common. Each test adds the fields that decide which form is
// rendered.
TaskContextForEnv Base() {
  TaskContextForEnv t;
  t.WorkspaceID = "ws-1";
  t.TaskID = "task-1";
  t.AgentID = "agent-1";
  t.AgentSkills = Skills();
  return t;
}

// Compares with testdata/<name>; TAVIX_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = std::string(EXECENV_TESTDATA) + "/" + name;
  // In update mode the function returns without comparing, so such a run proves nothing until the
  // tests are run again without the variable.
  if (!Getenv("TAVIX_UPDATE_GOLDEN").empty()) {
    ASSERT_FALSE(WriteFileAtomic(path, got, 0644));
    return;
  }
  auto want = ReadFile(path);
  ASSERT_TRUE(want) << path;
  EXPECT_EQ(got, *want) << name;
}

TEST(ContextSummary, FormsAsGoldenFiles) {
  TaskContextForEnv assignment = Base();
  assignment.IssueID = "issue-42";
  assignment.TriggerCommentID = "comment-7";
  assignment.HandoffNote = "Only touch the parser.";

  TaskContextForEnv newAssignment = Base();
  newAssignment.IssueID = "issue-42";
  newAssignment.AgentSkills.clear();

  TaskContextForEnv chat = Base();
  chat.ChatSessionID = "chat-1";

  TaskContextForEnv channel = Base();
  channel.ChannelID = "chan-1";
  channel.ChannelName = "general";
  channel.ChannelMessageID = "msg-1";
  channel.ChannelThreadID = "thread-1";
  channel.ChannelReplyToID = "msg-0";
  channel.ChannelTriggerContent = "@agent please look\nat the second line";

  TaskContextForEnv quick = Base();
  quick.QuickCreatePrompt = "Login button is broken on Safari";
  // Set together with the quick-create prompt to show that the prompt decides the form and the
  // channel does not.
  quick.ChannelID = "ignored-channel";

  TaskContextForEnv autopilot = Base();
  autopilot.AutopilotRunID = "run-9";
  autopilot.AutopilotID = "ap-3";
  autopilot.AutopilotTitle = "Nightly triage";
  autopilot.AutopilotSource = "schedule";
  autopilot.AutopilotTriggerPayload = R"({"at":"02:00"})";
  // The outer blanks are there on purpose, so the golden file also fixes how they are treated.
  autopilot.AutopilotDescription = "  Sort new issues by area.  ";
  autopilot.ChannelID = "also-ignored";

  TaskContextForEnv capability = Base();
  capability.Capability = CapabilityContext{"code_atlas", "run-1", "build", "Map the repository."};
  // Both kinds are set at once; the capability must win over the autopilot run.
  capability.AutopilotRunID = "capability-wins";

  struct Case {
    std::string golden;
    TaskContextForEnv task;
  } cases[] = {
      {"task_assignment.md", assignment}, {"task_assignment_new.md", newAssignment},
      {"task_assignment_no_issue.md", chat}, {"channel_mention.md", channel},
      {"quick_create.md", quick},         {"autopilot.md", autopilot},
      {"capability.md", capability},
  };
  // The form is chosen from the fields alone, as the provider is the same for all. The chat task
  // has no issue and so falls into the assignment form without one.
  for (const auto& c : cases) ExpectGolden(c.golden, renderIssueContext("claude", c.task));
}

TEST(ContextSummary, BlankAutopilotDescriptionHasNoSection) {
  TaskContextForEnv t = Base();
  t.AutopilotRunID = "run";
  t.AutopilotDescription = "   ";
  // A description of blanks only counts as empty, so its heading must be left out as well.
  EXPECT_THAT(renderAutopilotContext(t), ::testing::Not(HasSubstr("## Autopilot Instructions")));
}

// home comes first because the other two paths are built from it. root lies outside work, which
// keeps the manifest out of the tree that is compared.
class ContextFilesTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::string work = home.Join("work");
  std::string root = home.Join("root");
};

TEST_F(ContextFilesTest, WritesTheFilesForTheTask) {
  TaskContextForEnv t = Base();
  t.IssueID = "issue-1";
  t.ProjectID = "proj-1";
  t.ProjectTitle = "Parser";
  // The second resource has neither a reference nor a label, which covers the defaults for both.
  t.ProjectResources = {{"r1", "repo", R"({"url": "https://x", "b": [1, 2]})", "main repo"}, {"r2", "doc", "", ""}};
  t.ChannelID = "chan";
  t.ChannelContextSnapshot = "  \n{\"messages\": [ 1 ]}\n ";
  sidecarManifest m = newSidecarManifest(root);
  ASSERT_FALSE(writeContextFiles(work, "cursor", &m, t));

  // The reference is embedded as JSON, not as a quoted string, and indented with the rest while
  // its keys keep their order. An empty reference becomes {}, and an empty label is left out.
  EXPECT_EQ(Text(work + "/.tavix/project/resources.json"),
            R"({
  "project_id": "proj-1",
  "project_title": "Parser",
  "resources": [
    {
      "id": "r1",
      "resource_type": "repo",
      "resource_ref": {
        "url": "https://x",
        "b": [
          1,
          2
        ]
      },
      "label": "main repo"
    },
    {
      "id": "r2",
      "resource_type": "doc",
      "resource_ref": {}
    }
  ]
})");
  // Only the outer blanks are cut off. The text inside is kept as received, unlike the reference
  // above, which is laid out anew.
  EXPECT_EQ(Text(work + "/.tavix/channel/context.json"), "{\"messages\": [ 1 ]}");
  EXPECT_TRUE(Exists(work + "/.cursor/skills/code-review/SKILL.md"));
  EXPECT_TRUE(Exists(work + "/.agent_context/issue_context.md"));
  EXPECT_TRUE(Exists(work + "/.tavix/agent-task.json"));
  // The manifest lists full paths, not paths relative to the work directory.
  EXPECT_THAT(m.Files, ::testing::Contains(work + "/.tavix/agent-task.json"));
}

TEST_F(ContextFilesTest, ProviderAndSnapshotRules) {
  // A snapshot of "null" or of blanks writes no file and is no error, while broken JSON fails. The
  // skills are in place even in the failing case, so they are written before the snapshot, and an
  // error does not undo them. For codex the skills directory is made but stays empty.
  struct Case {
    std::string name, provider, snapshot;
    bool skillsDir, skillWritten, snapshotFile;
    std::string err;
  } cases[] = {
      {"hermes writes no skills", "hermes", "", false, false, false, ""},
      {"codex gets an empty skills dir", "codex", "", true, false, false, ""},
      {"claude", "claude", "null", true, true, false, ""},
      {"blank snapshot", "claude", " \n ", true, true, false, ""},
      {"bad snapshot fails", "claude", "{oops", true, true, false,
       "write channel context snapshot: server channel context snapshot is not valid JSON"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts from an empty work directory, since a skill written for one provider would
    // otherwise be found by the next.
    std::filesystem::remove_all(work, ec);
    TaskContextForEnv t = Base();
    t.ChannelID = "chan";
    t.ChannelContextSnapshot = c.snapshot;
    // The manifest is optional; without one the files are written but not recorded.
    Error err = writeContextFiles(work, c.provider, nullptr, t);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    std::string skills = c.provider == "claude" ? work + "/.claude/skills" : work + "/.agent_context/skills";
    EXPECT_EQ(Exists(skills), c.skillsDir) << c.name;
    EXPECT_EQ(Exists(skills + "/code-review"), c.skillWritten) << c.name;
    EXPECT_EQ(Exists(work + "/.tavix/channel/context.json"), c.snapshotFile) << c.name;
  }
}

TEST_F(ContextFilesTest, ProjectRecordEdgeCases) {
  TaskContextForEnv t = Base();
  t.ProjectID = "p";
  ASSERT_FALSE(writeProjectResources(work, nullptr, t));
  // Without resources the record still has an empty array, so a reader need not handle a missing
  // key.
  EXPECT_EQ(Text(work + "/.tavix/project/resources.json"), "{\n  \"project_id\": \"p\",\n  \"resources\": []\n}");

  t.ProjectID.clear();
  // With resources but no project id the record is still attempted, so the broken reference is
  // reported.
  t.ProjectResources = {{"r", "x", "{bad", ""}};
  EXPECT_TRUE(writeProjectResources(work, nullptr, t));
  auto one = MarshalJSON(ProjectResourceForEnv{"r", "x", R"({"k":"<v>"})", ""});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, R"({"id":"r","resource_type":"x","resource_ref":{"k":"\u003cv\u003e"}})");
}

TEST_F(ContextFilesTest, AnEarlierTasksFilesAreRewrittenAndRestoredAfterwards) {
  // Looks like the summary of an earlier task, which may be overwritten but has to come back
  // later.
  Put(work + "/.agent_context/issue_context.md", "# Task Assignment\n\n**Issue ID:** old-issue\n");
  Put(work + "/.tavix/project/resources.json", "{\"project_id\":\"old\"}", 0600);
  // Taken before any writing, and it includes the modes, so the 0600 of the project record has to
  // be restored too.
  auto before = testing::Tree(work);

  TaskContextForEnv t = Base();
  t.IssueID = "new-issue";
  t.ProjectID = "new";
  sidecarManifest m = newSidecarManifest(root);
  ASSERT_FALSE(writeContextFiles(work, "claude", &m, t));
  EXPECT_THAT(Text(work + "/.agent_context/issue_context.md"), HasSubstr("new-issue"));
  EXPECT_THAT(Text(work + "/.tavix/project/resources.json"), HasSubstr("\"new\""));

  // Cleanup is given only the root, so the manifest must be saved there first; the one in memory
  // would not reach it.
  ASSERT_FALSE(writeSidecarManifest(root, &m));
  ASSERT_FALSE(CleanupSidecars(root));
  // Equal trees mean that the old contents are back and that everything added, such as skills and
  // the marker, is gone.
  EXPECT_EQ(testing::Tree(work), before);
}

TEST_F(ContextFilesTest, AForeignMarkerStopsEverything) {
  // The file parses as JSON but names another manager, so the directory belongs to someone else.
  Put(work + "/.tavix/agent-task.json", R"({"managed_by":"someone"})");
  Error err = writeContextFiles(work, "claude", nullptr, Base());
  EXPECT_THAT(err.Message(), HasSubstr("preflight agent task marker: foreign or malformed agent task marker"));
  // The summary's directory is absent, which shows that the marker is checked before the first
  // write.
  EXPECT_FALSE(Exists(work + "/.agent_context"));
}

}  // namespace
}  // namespace tavix::execenv
