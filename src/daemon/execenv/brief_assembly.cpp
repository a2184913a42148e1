// The order of the sections in each variant of the brief, and the choice between them.
#include "daemon/execenv/brief.h"
#include "daemon/execenv/brief_flag.h"
#include "daemon/execenv/brief_sections.h"

namespace tavix::execenv {

namespace {

// Builds the whole brief as one Markdown string by passing a single buffer through a fixed series
// of section writers, so the order of the calls is the order of the text. Control enters at
// buildMetaSkillContent, which picks the variant. The full variant branches on which task fields
// are filled in, while the slim one classifies the task once and branches on that kind. Headings
// written here, such as Workflow, have to come directly before the call that supplies their body.
void writeTitle(std::string& b, std::string_view title) {
  b += title;
  b += "You are a coding agent in the Tavix platform. Use the `tavix` CLI to interact with the platform.\n\n";
}

}  // namespace

std::string buildMetaSkillContent(std::string_view provider, const TaskContextForEnv& task) {
  // Tested before the slim setting, so a capability run gets its own brief whatever that setting
  // says.
  if (task.Capability) return buildCapabilityRuntimeBrief(task);
  if (runtimeBriefSlimForTask(task.RuntimeBriefSlim)) return buildMetaSkillContentSlim(provider, task);
  return buildFullRuntimeBrief(provider, task);
}

std::string buildFullRuntimeBrief(std::string_view provider, const TaskContextForEnv& task) {
  const bool channel = isChannelTask(task);
  // An issue task is recognised by elimination: no chat, channel, quick-create or autopilot field
  // is set. A run triggered by a comment still counts, so it gets the metadata section below but
  // not the instruction precedence.
  const bool issueTask = task.ChatSessionID.empty() && task.ChannelID.empty() && task.QuickCreatePrompt.empty() &&
                         task.AutopilotRunID.empty();
  std::string b;
  b.reserve(32 * 1024);
  writeTitle(b, "# Tavix Agent Runtime\n\n");
  writeBackgroundTaskSafetyInstructions(b);
  writeAgentIdentity(b, task);
  writeSessionContinuityNotice(b, task);
  writeRequestingUser(b, task);
  writeTaskInitiatorFull(b, task);
  writeWorkspaceContext(b, task);
  writeConnectedApps(b, task);
  writeRelevantKnowledgeSection(b, task.KnowledgeContext);
  writeAvailableCommandsFull(b, task);
  if (channel) {
    writeChannelReplyFormatting(b);
  } else {
    writeCommentFormattingFull(b);
  }
  writeLocalPreviewInstructions(b, task);
  writeRepositoriesFull(b, task);
  writeProjectContext(b, task);
  writeCodeWiki(b, task);
  if (issueTask) writeIssueMetadataFull(b);
  if (issueTask && task.TriggerCommentID.empty()) writeInstructionPrecedence(b);

  b += "### Workflow\n\n";
  // The first filled field wins, and a task with none of them is treated as an assignment. A new
  // kind of task needs its own test ahead of the final else.
  if (!task.ChatSessionID.empty()) {
    writeWorkflowChat(b);
  } else if (!task.QuickCreatePrompt.empty()) {
    writeWorkflowQuickCreate(b);
  } else if (!task.ChannelID.empty()) {
    writeChannelWorkflow(b, task);
  } else if (!task.AutopilotRunID.empty()) {
    writeWorkflowAutopilot(b, task);
  } else if (!task.TriggerCommentID.empty()) {
    writeWorkflowCommentFull(b, provider, task);
  } else {
    writeWorkflowAssignment(b, task);
  }

  // The elimination above does not prove that an issue ID exists, hence the second test.
  if (issueTask && !task.IssueID.empty()) writeSubIssueCreationFull(b);
  if (!channel) writeSkills(b, provider, task);
  writeMentionsFull(b, channel);
  writeAttachments(b, channel);
  writeAlwaysUseCLIFull(b, channel);
  writeOutputFull(b, task);
  writeLegacyDeliveryPolicy(b, task);
  // The text so far ends in a single newline, so this one makes the blank line that separates the
  // invariant from it.
  b += "\n";
  writeDeliveryInvariant(b);
  return b;
}

std::string buildMetaSkillContentSlim(std::string_view provider, const TaskContextForEnv& task) {
  // Matters for direct callers; buildMetaSkillContent has already taken capability runs away.
  if (task.Capability) return buildCapabilityRuntimeBrief(task);
  const taskKind kind = classifyTask(task);
  const bool issueKind = hasIssueContext(kind);
  std::string b;
  b.reserve(16 * 1024);
  writeTitle(b, "# Tavix Agent Runtime\n\n");
  writeBackgroundTaskSafetySlim(b);
  writeAgentIdentity(b, task);
  writeSessionContinuityNotice(b, task);
  writeRequestingUser(b, task);
  writeTaskInitiator(b, task);
  writeWorkspaceContext(b, task);
  writeConnectedApps(b, task);
  writeRelevantKnowledgeSection(b, task.KnowledgeContext);

  if (kind == taskKindQuickCreate) {
    writeAvailableCommandsQuickCreate(b);
  } else if (kind == taskKindChannel) {
    // writeChannelCommands starts with body text and a third-level heading, so the section heading
    // has to be supplied here.
    b += "## Available Commands\n\n";
    writeChannelCommands(b, task);
  } else {
    writeAvailableCommands(b);
  }
  if (kind == taskKindChannel) {
    writeChannelReplyFormatting(b);
  } else if (issueKind) {
    writeCommentFormatting(b);
  }
  writeLocalPreviewInstructions(b, task);
  if (kind != taskKindQuickCreate) writeRepositories(b, task);
  if (issueKind) {
    writeProjectContext(b, task);
    writeIssueMetadata(b);
  }
  if (kind == taskKindAssignment) writeInstructionPrecedence(b);

  b += "### Workflow\n\n";
  switch (kind) {
    case taskKindComment:
      writeWorkflowComment(b, provider, task);
      break;
    case taskKindAutopilot:
      writeWorkflowAutopilot(b, task);
      break;
    case taskKindQuickCreate:
      writeWorkflowQuickCreate(b);
      break;
    case taskKindChat:
      writeWorkflowChat(b);
      break;
    case taskKindChannel:
      writeChannelWorkflow(b, task);
      break;
    default:
      writeWorkflowAssignment(b, task);
      break;
  }

  if (issueKind && !task.IssueID.empty()) writeSubIssueCreation(b);
  if (kind != taskKindQuickCreate && kind != taskKindChannel) writeSkills(b, provider, task);
  if (kind == taskKindChannel || issueKind) {
    writeMentions(b, kind == taskKindChannel);
    writeAttachments(b, kind == taskKindChannel);
  }
  writeAlwaysUseCLI(b, kind);
  // No separate call for the delivery invariant follows, because writeOutput ends with it; adding
  // one would print it twice.
  writeOutput(b, kind, task);
  return b;
}

}  // namespace tavix::execenv
