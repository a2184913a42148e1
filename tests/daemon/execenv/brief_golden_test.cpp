// Whole briefs, byte for byte: one full and one slim brief per task kind and the
// capability brief, from one richly filled task so every section that can appear does.
#include <gtest/gtest.h>

#include <string>

#include "daemon/execenv/brief.h"
#include "daemon/execenv/feature_flags.h"
#include "daemon/golden.h"
#include "daemon/slim_flag.h"
#include "test_paths.h"

namespace tavix::execenv {
namespace {

TaskContextForEnv richTask() {
  TaskContextForEnv t;
  t.WorkspaceID = "ws-1";
  t.TaskID = "task-1";
  t.IssueID = "issue-42";
  t.AgentID = "agent-7";
  t.AgentName = "Builder \"B\"";
  t.AgentDescription = "Ships small changes";
  t.AgentInstructions = "Prefer small pull requests.\nNever push to main.";
  t.AgentSkills = {
      {"s1", "workspace", "review", "  Reviews pull requests  ", "---\nname: review\n---\nbody", {}},
      {"s2", "workspace", "hidden", "internal", "---\nname: hidden\ndisable-model-invocation: true\n---\n", {}},
      {"s3", "workspace", "notes", "   ", "no front matter", {}},
  };
  t.Repos = {{"https://github.com/acme/app", "the app", "main"}, {"https://github.com/acme/lib", "", ""}};
  t.ProjectID = "proj-1";
  t.ProjectTitle = "Checkout";
  t.ProjectDescription = "  Payments and carts.  ";
  t.ProjectResources = {
      {"r1", "github_repo", R"({"url":"https://github.com/acme/app","ref":"v2","default_branch_hint":"main"})", "app"},
      {"r2", "code_wiki", "", ""},
      {"r3", "doc", "", "spec"},
  };
  t.KnowledgeContext = {{"k-1", " Retry flaky tests ", "Rerun once", "Use --rerun", "Skipping tests", "PEL-9", 0.876,
                         "same module"},
                        {"k-2", "", "", "", "", "", 0, ""}};
  t.ConnectedApps = {{"", "github-mcp", "github", ""}, {"", "bad server", "slack", "Slack"}};
  t.RequestingUserName = "Ann_Lee";
  t.RequestingUserProfileDescription = "Backend lead.\r\nLikes short answers.\n\n";
  t.InitiatorType = "member";
  t.InitiatorName = "Ann\nLee";
  t.InitiatorEmail = " ann@example.com ";
  t.WorkspaceContext = "We ship on Fridays.\n\n";
  t.CodeWiki = CodeWikiContextForEnv{};
  t.CodeWiki->CacheDir = " /cache/wiki ";
  return t;
}

TaskContextForEnv ofKind(const std::string& kind) {
  TaskContextForEnv t = richTask();
  if (kind == "comment") {
    t.TriggerCommentID = "c-9";
    t.TriggerThreadID = "c-1";
    t.NewCommentCount = 2;
    t.NewCommentsSince = "2025-01-02T03:04:05Z";
    t.IsSquadLeader = true;
  } else if (kind == "autopilot") {
    t.IssueID.clear();
    t.AutopilotRunID = "run-5";
    t.AutopilotID = "ap-1";
    t.AutopilotTitle = "Nightly triage";
    t.AutopilotSource = "schedule";
    t.AutopilotTriggerPayload = R"({"cron":"0 3 * * *"})";
    t.AutopilotDescription = "Label new issues.";
  } else if (kind == "quick_create") {
    t.IssueID.clear();
    t.QuickCreatePrompt = "fix the login bug";
  } else if (kind == "chat") {
    t.IssueID.clear();
    t.ChatSessionID = "chat-1";
    t.ChatChannelType = "feishu";
  } else if (kind == "channel") {
    t.IssueID.clear();
    t.ChannelID = "ch-1";
    t.ChannelName = "dev";
    t.ChannelMessageID = "m-3";
    t.ChannelThreadRootMsgID = "m-1";
    t.ChannelContextSnapshot = R"({"repo_decision":{"status":"confirmed"}})";
    t.PriorSessionResumeUnavailable = true;
    t.SessionContinuityState = "reconstructed";
  }
  return t;
}

const char* const kKinds[] = {"assignment", "comment", "autopilot", "quick_create", "chat", "channel"};

TEST(BriefGoldenTest, FullBriefPerKind) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    testsupport::ExpectGolden(TAVIX_BRIEF_GOLDEN, std::string("full_") + kind + ".md",
                              buildFullRuntimeBrief("claude", ofKind(kind)));
  }
}

TEST(BriefGoldenTest, SlimBriefPerKind) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    testsupport::ExpectGolden(TAVIX_BRIEF_GOLDEN, std::string("slim_") + kind + ".md",
                              buildMetaSkillContentSlim("claude", ofKind(kind)));
  }
}

TEST(BriefGoldenTest, CapabilityBriefIgnoresEverythingElse) {
  TaskContextForEnv t = ofKind("chat");
  t.ChannelID = "ch-1";
  t.Capability = CapabilityContext{"code-atlas", "run-1", "", "Map the modules.\n"};
  const std::string brief = buildCapabilityRuntimeBrief(t);
  testsupport::ExpectGolden(TAVIX_BRIEF_GOLDEN, "capability.md", brief);
  EXPECT_TRUE(brief.ends_with(renderCapabilityContext(t)));
  t.RuntimeBriefSlim = true;
  EXPECT_EQ(buildMetaSkillContent("claude", t), brief);
  EXPECT_EQ(buildMetaSkillContentSlim("claude", t), brief);
}

// The variant a task gets: its pinned mode wins over the flag; unpinned it follows
// the flag; without a flag service it is the full brief.
TEST(BriefVariantTest, PinnedModeBeatsTheFlag) {
  const TaskContextForEnv base = ofKind("assignment");
  const std::string full = buildFullRuntimeBrief("codex", base);
  const std::string slim = buildMetaSkillContentSlim("codex", base);
  ASSERT_NE(full, slim);
  struct Row {
    std::optional<bool> flag;  // none: no service installed
    std::optional<bool> pinned;
    bool wantSlim;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, false}, {false, std::nullopt, false}, {true, std::nullopt, true},
      {true, false, false},                {false, true, true},          {std::nullopt, true, true},
  };
  for (const Row& r : rows) {
    if (r.flag) {
      testsupport::SetSlimBriefFlag(*r.flag);
    } else {
      SetFeatureFlags(nullptr);
    }
    TaskContextForEnv t = base;
    t.RuntimeBriefSlim = r.pinned;
    EXPECT_EQ(buildMetaSkillContent("codex", t), r.wantSlim ? slim : full)
        << "flag " << (r.flag ? (*r.flag ? "on" : "off") : "none") << ", pinned "
        << (r.pinned ? (*r.pinned ? "slim" : "full") : "none");
  }
  SetFeatureFlags(nullptr);
}

}  // namespace
}  // namespace tavix::execenv
