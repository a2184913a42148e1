// The section writers the brief variants are assembled from. Each appends one whole
// section (heading included) to the brief's text, or nothing; none can fail. The
// full brief's own forms of a section carry the suffix Full.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

// The kind of task a brief is written for; the first matching test of classifyTask
// decides, in the order capability, chat, quick-create, channel, autopilot, comment.
enum taskKind : int {
  taskKindComment = 0,
  taskKindAssignment = 1,
  taskKindAutopilot = 2,
  taskKindQuickCreate = 3,
  taskKindChat = 4,
  taskKindChannel = 5,
  taskKindCapability = 6,
};

taskKind classifyTask(const TaskContextForEnv& task);
// A channel mention that is neither a chat nor a quick-create task.
bool isChannelTask(const TaskContextForEnv& task);
// The issue kinds: comment and assignment.
bool hasIssueContext(taskKind kind);

// How a chat platform is named to the agent: "Slack", "Feishu/Lark", else the type.
std::string ChannelDisplayName(std::string_view chatChannelType);

// Sanitisers and small formatters.
std::string sanitizeNameForBriefMarkdown(std::string_view name);
std::string sanitizeEmailForBrief(std::string_view email);
std::string sanitizeBriefCodeToken(std::string_view token);
std::string formatProjectResource(const ProjectResourceForEnv& resource);

// The agent's role: a frontmatter found in (or synthesised for) its instructions.
struct roleMetadataNormalization {
  std::string Frontmatter;
  std::string Instructions;
};
roleMetadataNormalization normalizeRoleMetadata(const TaskContextForEnv& task);
struct RoleFrontmatter {
  std::string Frontmatter;
  std::string Rest;
  bool Found = false;
};
RoleFrontmatter extractRoleFrontmatter(std::string_view text);

// Background task safety (brief_safety.cpp).
void writeBackgroundTaskSafetyInstructions(std::string& b);
void writeBackgroundTaskSafetySlim(std::string& b);

// Identity and context (brief_identity.cpp).
void writeAgentIdentity(std::string& b, const TaskContextForEnv& task);
void writeSessionContinuityNotice(std::string& b, const TaskContextForEnv& task);
void writeRequestingUser(std::string& b, const TaskContextForEnv& task);
void writeTaskInitiator(std::string& b, const TaskContextForEnv& task);
void writeTaskInitiatorFull(std::string& b, const TaskContextForEnv& task);
void writeWorkspaceContext(std::string& b, const TaskContextForEnv& task);
void writeConnectedApps(std::string& b, const TaskContextForEnv& task);

// Resources (brief_resources.cpp).
void writeRelevantKnowledgeSection(std::string& b, const std::vector<KnowledgeContextForEnv>& items);
void writeLocalPreviewInstructions(std::string& b, const TaskContextForEnv& task);
void writeRepositories(std::string& b, const TaskContextForEnv& task);
void writeRepositoriesFull(std::string& b, const TaskContextForEnv& task);
void writeProjectContext(std::string& b, const TaskContextForEnv& task);
void writeCodeWiki(std::string& b, const TaskContextForEnv& task);
void writeIssueMetadata(std::string& b);
void writeIssueMetadataFull(std::string& b);
void writeInstructionPrecedence(std::string& b);

// Command lists and comment formatting (brief_commands.cpp).
void writeAvailableCommands(std::string& b);
void writeAvailableCommandsQuickCreate(std::string& b);
void writeAvailableCommandsFull(std::string& b, const TaskContextForEnv& task);
void writeCommentFormatting(std::string& b);
void writeCommentFormattingFull(std::string& b);

// Workflows, written after the caller's "### Workflow" heading (brief_workflows.cpp).
void writeWorkflowChat(std::string& b);
void writeWorkflowQuickCreate(std::string& b);
void writeWorkflowAutopilot(std::string& b, const TaskContextForEnv& task);
// The slim brief's comment workflow, with the compact reply instructions.
void writeWorkflowComment(std::string& b, std::string_view provider, const TaskContextForEnv& task);
// The full brief's, with the full-length single-thread reply instructions.
void writeWorkflowCommentFull(std::string& b, std::string_view provider, const TaskContextForEnv& task);
void writeWorkflowAssignment(std::string& b, const TaskContextForEnv& task);
void writeSubIssueCreation(std::string& b);
void writeSubIssueCreationFull(std::string& b);

// Channel tasks (brief_channel.cpp).
void writeChannelCommands(std::string& b, const TaskContextForEnv& task);
void writeChannelReplyFormatting(std::string& b);
void writeChannelWorkflow(std::string& b, const TaskContextForEnv& task);
void writeChannelOutput(std::string& b, const TaskContextForEnv& task);

// Skills, mentions, attachments, the CLI rule and the output (brief_closing.cpp).
void writeSkills(std::string& b, std::string_view provider, const TaskContextForEnv& task);
void writeMentions(std::string& b, bool channel);
void writeMentionsFull(std::string& b, bool channel);
void writeAttachments(std::string& b, bool channel);
void writeAlwaysUseCLI(std::string& b, taskKind kind);
void writeAlwaysUseCLIFull(std::string& b, bool channel);
void writeOutput(std::string& b, taskKind kind, const TaskContextForEnv& task);
void writeOutputFull(std::string& b, const TaskContextForEnv& task);
void writeLegacyDeliveryPolicy(std::string& b, const TaskContextForEnv& task);
void writeDeliveryInvariant(std::string& b);

}  // namespace tavix::execenv
