// A claimed task as the server hands it out, with the records nested in it. Every
// claim path (the batch claim, the per-runtime claim, the claim over the WebSocket)
// decodes the same record.
//
// Decoding follows the server's JSON: a key matches exactly or, failing that,
// ignoring case; an absent key or null leaves the field empty; unknown keys are
// ignored; a value of the wrong JSON type is an error. Raw JSON fields keep the value
// as JSON text for the part that reads it: compact from the parse, or the server's own
// bytes where the decoder had the answer's text (KeepServerBytes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "daemon/serverlink/wire_json.h"
#include "protocol/issue_context.h"
#include "runtimeapps/connected_app.h"

namespace tavix::daemon {

// One companion file of an inline skill.
struct SkillFileData {
  std::string Path;  // relative to the skill directory
  std::string Content;
  std::string SHA256;  // "sha256", optional: hexadecimal digest of the content
  std::int64_t SizeBytes = 0;  // optional
};

// A skill delivered with its files, inline in the agent or from bundle resolution.
struct SkillData {
  std::string ID;
  std::string Source;  // optional
  std::string Name;
  std::string Description;  // optional
  std::string Hash;         // optional: the bundle hash
  std::int64_t SizeBytes = 0;  // optional
  std::string Content;  // the skill's main file
  std::vector<SkillFileData> Files;  // optional
};

struct SkillFileRefData {
  std::string Path;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
};

// A skill delivered by reference, resolved through the skill-bundle route.
struct SkillRefData {
  std::string ID;
  std::string Source;
  std::string Name;
  std::string Description;  // optional
  std::string Hash;
  std::int64_t SizeBytes = 0;
  std::int64_t FileCount = 0;
  std::vector<SkillFileRefData> Files;  // optional
};

// The definition of the agent a task runs as.
struct AgentData {
  std::string ID;
  std::string Name;
  std::string Description;  // optional
  std::string Instructions;
  std::vector<SkillData> Skills;        // optional
  std::vector<SkillRefData> SkillRefs;  // "skill_refs", optional
  std::map<std::string, std::string> CustomEnv;  // optional
  std::vector<std::string> EnvUnset;             // optional
  std::vector<std::string> CustomArgs;           // optional
  RawJSON MCPConfig;  // "mcp_config", optional
  std::string Model;          // optional
  std::string ThinkingLevel;  // optional
  std::string ServiceTier;    // optional
  std::string Visibility;     // optional
  std::string OwnerID;        // optional
  std::string BillingAccount;        // optional
  std::string BillingSharedComboID;  // optional
  std::string BillingSharedModel;    // optional
  RawJSON RuntimeConfig;  // optional: an object; the protocol helpers read it
  std::string SourceType;       // optional
  std::string SourceSystem;     // optional
  std::string ExternalAgentID;  // optional
  std::string PromptOwnership;  // optional
};

struct RepoData {
  std::string URL;
  std::string Description;  // optional
  std::string Ref;          // optional: branch, tag or commit to check out
};

// A pointer attached to the task's project.
struct ProjectResourceData {
  std::string ID;
  std::string ResourceType;  // "local_directory", "github_repo", ...
  RawJSON ResourceRef;       // shape depends on ResourceType
  std::string Label;         // optional
};

struct CodeWikiContextData {
  std::string WikiProjectID;
  std::string SkillsRepo;  // optional
  std::string SkillsRef;   // optional
  std::vector<std::string> Skills;
  std::string SyncedAt;  // optional
};

// A knowledge entry recommended for the task.
struct KnowledgeContext {
  std::string ID;
  std::string Title;
  std::string Summary;            // optional
  std::string RecommendedAction;  // optional
  std::string AntiPatterns;       // optional
  std::string SourceIssue;        // optional
  double Score = 0;
  std::string Reason;
};

// A further comment folded into the task.
struct CoalescedCommentData {
  std::string ID;
  std::string ThreadID;    // optional
  std::string AuthorType;  // optional
  std::string AuthorName;  // optional
  std::string Content;
  std::string CreatedAt;  // optional
};

struct ChatAttachmentMeta {
  std::string ID;
  std::string Filename;
  std::string ContentType;  // optional
};

// The goal execution a task drives.
struct IssueGoalExecution {
  std::string ID;
  std::int64_t Generation = 0;
  std::int64_t Revision = 0;
  std::string Objective;
  std::string OriginatorID;
  std::string DesiredStatus;
  std::string NativeStatus;
  std::string ThreadID;
  std::string WorkDir;
  std::string CodexHome;
  std::optional<std::int64_t> TokenBudget;  // none: no budget (0 is a budget of zero)
  std::int64_t TokensUsed = 0;
  std::int64_t TimeUsedSeconds = 0;
  std::int64_t CheckpointSequence = 0;
};

struct Task {
  std::optional<IssueGoalExecution> Goal;  // none for ordinary tasks
  std::string ID;
  std::string AgentID;
  std::string RuntimeID;
  std::string IssueID;  // empty for tasks without an issue
  std::string WorkflowPlanRunID;
  std::string WorkspaceID;
  std::string WorkspaceContext;
  std::string ThreadName;
  std::optional<AgentData> Agent;
  std::vector<runtimeapps::ConnectedApp> ConnectedApps;
  std::vector<RepoData> Repos;
  std::string ProjectID;
  std::string ProjectTitle;
  std::string ProjectDescription;
  std::vector<ProjectResourceData> ProjectResources;
  std::optional<CodeWikiContextData> CodeWikiContext;
  std::vector<KnowledgeContext> KnowledgeContexts;  // "knowledge_context"
  bool IsLeaderTask = false;
  std::string PriorSessionID;
  std::string PriorWorkDir;
  std::string SessionContinuityState;
  std::string TriggerCommentID;
  std::vector<std::string> CoalescedCommentIDs;
  std::vector<CoalescedCommentData> CoalescedComments;
  std::string TriggerThreadID;
  std::string TriggerCommentContent;
  std::string TriggerAuthorType;  // "agent" for an agent
  std::string TriggerAuthorName;
  std::int64_t NewCommentCount = 0;
  std::string NewCommentsSince;
  std::string ChatSessionID;
  std::string ChatChannelType;  // "slack", "feishu"; empty for the platform's own chat
  bool ChatInThread = false;
  std::string ChatMessage;
  std::vector<ChatAttachmentMeta> ChatMessageAttachments;
  std::string ChannelID;
  std::string ChannelName;
  std::string ChannelMessageID;
  std::string ChannelThreadID;
  std::string ChannelReplyToID;
  std::string ChannelThreadRootMsgID;
  std::string ChannelTriggerContent;
  std::string ChannelMentionType;
  RawJSON ChannelContextSnapshot;
  std::optional<protocol::IssueContextSnapshot> IssueContextSnapshot;
  std::string ChannelRepoDecisionToken;
  std::string AutopilotRunID;
  std::string AutopilotID;
  std::string AutopilotTitle;
  std::string AutopilotDescription;
  std::string AutopilotSource;
  RawJSON AutopilotTriggerPayload;
  std::string QuickCreatePrompt;
  std::string QuickCreatePriority;
  std::string QuickCreateDueDate;
  std::vector<std::string> QuickCreateAttachmentIDs;
  std::string HandoffNote;
  std::string SquadID;
  std::string SquadName;
  std::string ParentIssueID;
  std::string ParentIssueIdentifier;
  std::string RequestingUserName;
  std::string RequestingUserProfileDescription;
  RawJSON Context;  // an object: "goal", "run_mode", "workflow_plan", "capability", ...
  std::string InitiatorType;
  std::string InitiatorID;
  std::string InitiatorName;
  std::string InitiatorEmail;
  std::string AuthToken;  // the task-scoped token: a credential, never logged

  // Not on the wire.
  std::optional<SysTime> ClaimedAt;       // stamped by the claim loop
  std::optional<bool> RuntimeBriefSlim;   // none until decided, once, at claim time
};

// The claim calls hand out tasks by shared reference.
using TaskPtr = std::shared_ptr<Task>;

Error FromJSON(const Json& j, SkillFileData& out);
Error FromJSON(const Json& j, SkillData& out);
Error FromJSON(const Json& j, SkillFileRefData& out);
Error FromJSON(const Json& j, SkillRefData& out);
Error FromJSON(const Json& j, AgentData& out);
Error FromJSON(const Json& j, RepoData& out);
Error FromJSON(const Json& j, ProjectResourceData& out);
Error FromJSON(const Json& j, CodeWikiContextData& out);
Error FromJSON(const Json& j, KnowledgeContext& out);
Error FromJSON(const Json& j, CoalescedCommentData& out);
Error FromJSON(const Json& j, ChatAttachmentMeta& out);
Error FromJSON(const Json& j, IssueGoalExecution& out);
Error FromJSON(const Json& j, Task& out);

// A claim answer {"tasks":[...]}: appends one Task per entry to `out`. A missing or
// null list is no task; an answer that is no object, or an entry that is not a task,
// is an error, so a broken answer never reads as "nothing to do".
Error DecodeTaskList(const Json& answer, std::vector<TaskPtr>& out);
// The same with the answer's text, from which every raw member of each task keeps the
// server's bytes (KeepServerBytes).
Error DecodeTaskList(const Json& answer, std::string_view answerText, std::vector<TaskPtr>& out);
// Sets the raw members of a task decoded from `taskText` (its agent's "runtime_config"
// and "mcp_config", its "context", "channel_context_snapshot",
// "autopilot_trigger_payload" and its project resources' "resource_ref") to their
// bytes in that text, as the server wrote them: member order, number forms and escapes
// that a parse would rewrite reach the files and prompts written from them unchanged.
// A member that is absent or null stays as decoded.
void KeepServerBytes(std::string_view taskText, Task& task);
// A claimed task's id must be one path segment: it names the task's directory and
// goes into every report route. Empty, ".", "..", and ids holding a slash, a backslash or NUL
// are refused with the reason.
Error CheckUsableTaskID(std::string_view id);

// A skill reference goes back to the server in bundle resolution.
void to_json(OrderedJson& j, const SkillFileRefData& v);
void to_json(OrderedJson& j, const SkillRefData& v);

}  // namespace tavix::daemon
