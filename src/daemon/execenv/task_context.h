// The task as the execution environment and the runtime brief see it: one plain
// record per task, filled by the task runner from the claimed task and passed by
// value. Raw JSON fields hold the server's bytes unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/issue_context.h"
#include "runtimeapps/connected_app.h"

namespace tavix::execenv {

// A platform capability run (a code atlas, say): what to do instead of issue work.
struct CapabilityContext {
  std::string Key;
  std::string RunID;
  std::string Phase;
  std::string Prompt;  // the capability's instructions to the agent
};

// One comment thread that a comment-triggered run must answer.
struct ThreadReplyTarget {
  std::string ThreadID;  // the thread's key
  std::string ParentID;  // the comment to reply under
};

struct SkillFileContextForEnv {
  std::string Path;
  std::string Content;
};

struct SkillContextForEnv {
  std::string ID;
  std::string Source;  // "builtin" for the daemon's own skills
  std::string Name;
  std::string Description;
  std::string Content;  // the SKILL.md text
  std::vector<SkillFileContextForEnv> Files;
};

struct RepoContextForEnv {
  std::string URL;
  std::string Description;
  std::string Ref;
};

struct ProjectResourceForEnv {
  std::string ID;
  std::string ResourceType;  // "github_repo", "code_wiki", ...
  std::string ResourceRef;   // raw JSON
  std::string Label;
};

// One reviewed knowledge item the server selected for the task.
struct KnowledgeContextForEnv {
  std::string ID;
  std::string Title;
  std::string Summary;
  std::string RecommendedAction;
  std::string AntiPatterns;
  std::string SourceIssue;
  double Score = 0;
  std::string Reason;
};

// The Code Wiki bound to the issue's project.
struct CodeWikiContextForEnv {
  std::string WikiProjectID;
  std::string SkillsRepo;
  std::string SkillsRef;
  std::vector<std::string> Skills;
  std::string SyncedAt;
  std::string CacheDir;  // the local snapshot; empty when none is on this machine
  bool SkillReady = false;
};

struct TaskContextForEnv {
  std::optional<CapabilityContext> Capability;
  std::string WorkspaceID;
  std::string TaskID;
  std::string IssueID;
  std::string TriggerCommentID;
  std::string TriggerThreadID;
  std::vector<ThreadReplyTarget> CommentReplyTargets;
  std::int64_t NewCommentCount = 0;
  std::string NewCommentsSince;
  bool PriorSessionResumed = false;
  std::string SessionContinuityState;
  bool PriorSessionResumeUnavailable = false;
  std::string AgentID;
  std::string AgentName;
  std::string AgentDescription;
  std::string AgentInstructions;
  std::vector<SkillContextForEnv> AgentSkills;
  std::vector<RepoContextForEnv> Repos;
  std::string ProjectID;
  std::string ProjectTitle;
  std::string ProjectDescription;
  std::vector<ProjectResourceForEnv> ProjectResources;
  std::vector<KnowledgeContextForEnv> KnowledgeContext;
  std::vector<runtimeapps::ConnectedApp> ConnectedApps;
  std::string ChatSessionID;
  std::string ChatChannelType;  // "slack", "feishu", or empty for the web app
  std::string ChannelID;
  std::string ChannelName;
  std::string ChannelMessageID;
  std::string ChannelThreadID;
  std::string ChannelReplyToID;
  std::string ChannelThreadRootMsgID;  // set when the mention came from a thread's replies
  std::string ChannelTriggerContent;
  std::string ChannelMentionType;
  std::optional<protocol::IssueContextSnapshot> IssueContextSnapshot;
  std::string ChannelContextSnapshot;  // raw JSON
  std::string AutopilotRunID;
  std::string AutopilotID;
  std::string AutopilotTitle;
  std::string AutopilotDescription;
  std::string AutopilotSource;
  std::string AutopilotTriggerPayload;  // JSON text
  std::string QuickCreatePrompt;
  std::string HandoffNote;
  std::string RuntimeConfig;  // raw JSON
  std::optional<bool> RuntimeBriefSlim;  // the brief mode pinned for the task
  bool IsSquadLeader = false;
  std::string WorkspaceContext;
  std::string RequestingUserName;
  std::string RequestingUserProfileDescription;
  std::string InitiatorType;  // "agent" or a member type
  std::string InitiatorID;
  std::string InitiatorName;
  std::string InitiatorEmail;
  bool RuntimeOwnedAgent = false;
  std::optional<CodeWikiContextForEnv> CodeWiki;
};

}  // namespace tavix::execenv
