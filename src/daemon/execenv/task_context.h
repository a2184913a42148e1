// The task as the execution environment and the runtime brief see it. The task runner
// fills it from the claimed task and hands it to Prepare and Reuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/issue_context.h"
#include "runtimeapps/connected_app.h"

namespace tavix::execenv {

struct CapabilityContext {
  std::string Key{};
  std::string RunID{};
  std::string Phase{};
  std::string Prompt{};
};

struct ThreadReplyTarget {
  std::string ThreadID{};
  std::string ParentID{};
};

struct SkillFileContextForEnv {
  std::string Path{};
  std::string Content{};
};

struct SkillContextForEnv {
  std::string ID{};
  std::string Source{};
  std::string Name{};
  std::string Description{};
  std::string Content{};  // the SKILL.md text
  std::vector<SkillFileContextForEnv> Files{};
};

struct RepoContextForEnv {
  std::string URL{};
  std::string Description{};
  std::string Ref{};
};

struct ProjectResourceForEnv {
  std::string ID{};
  std::string ResourceType{};
  std::string ResourceRef{};  // one raw JSON value as the server sent it; may be empty
  std::string Label{};

  // {"id":..,"resource_type":..,"resource_ref":<raw, {} when empty>,"label":..}, the
  // label left out when empty. Fails when ResourceRef is not valid JSON.
  Result<std::string> MarshalJSON() const;
};

struct KnowledgeContextForEnv {
  std::string ID{};
  std::string Title{};
  std::string Summary{};
  std::string RecommendedAction{};
  std::string AntiPatterns{};
  std::string SourceIssue{};
  double Score = 0;
  std::string Reason{};
};

struct CodeWikiContextForEnv {
  std::string WikiProjectID{};
  std::string SkillsRepo{};
  std::string SkillsRef{};
  std::vector<std::string> Skills{};
  std::string SyncedAt{};
  std::string CacheDir{};
  bool SkillReady = false;
};

struct TaskContextForEnv {
  std::optional<CapabilityContext> Capability{};
  std::string WorkspaceID{};
  std::string TaskID{};
  std::string IssueID{};
  std::string TriggerCommentID{};
  std::string TriggerThreadID{};
  std::vector<ThreadReplyTarget> CommentReplyTargets{};
  std::int64_t NewCommentCount = 0;
  std::string NewCommentsSince{};
  bool PriorSessionResumed = false;
  std::string SessionContinuityState{};
  bool PriorSessionResumeUnavailable = false;
  std::string AgentID{};
  std::string AgentName{};
  std::string AgentDescription{};
  std::string AgentInstructions{};
  std::vector<SkillContextForEnv> AgentSkills{};
  std::vector<RepoContextForEnv> Repos{};
  std::string ProjectID{};
  std::string ProjectTitle{};
  std::string ProjectDescription{};
  std::vector<ProjectResourceForEnv> ProjectResources{};
  std::vector<KnowledgeContextForEnv> KnowledgeContext{};
  std::vector<runtimeapps::ConnectedApp> ConnectedApps{};
  std::string ChatSessionID{};
  std::string ChatChannelType{};
  std::string ChannelID{};
  std::string ChannelName{};
  std::string ChannelMessageID{};
  std::string ChannelThreadID{};
  std::string ChannelReplyToID{};
  std::string ChannelThreadRootMsgID{};
  std::string ChannelTriggerContent{};
  std::string ChannelMentionType{};
  std::optional<protocol::IssueContextSnapshot> IssueContextSnapshot{};
  std::string ChannelContextSnapshot{};  // raw JSON
  std::string AutopilotRunID{};
  std::string AutopilotID{};
  std::string AutopilotTitle{};
  std::string AutopilotDescription{};
  std::string AutopilotSource{};
  std::string AutopilotTriggerPayload{};
  std::string QuickCreatePrompt{};
  std::string HandoffNote{};
  std::string RuntimeConfig{};  // raw JSON
  std::optional<bool> RuntimeBriefSlim{};
  bool IsSquadLeader = false;
  std::string WorkspaceContext{};
  std::string RequestingUserName{};
  std::string RequestingUserProfileDescription{};
  std::string InitiatorType{};
  std::string InitiatorID{};
  std::string InitiatorName{};
  std::string InitiatorEmail{};
  bool RuntimeOwnedAgent = false;
  std::optional<CodeWikiContextForEnv> CodeWiki{};
};

}  // namespace tavix::execenv
