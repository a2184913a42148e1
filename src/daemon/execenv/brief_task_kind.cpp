/*
 * Sorts a task into one kind by testing which of its fields are filled. Several may be set at
 * once, so the order of the tests in classifyTask settles the kind.
 */
#include "daemon/execenv/brief_sections.h"

namespace tavix::execenv {

bool isChannelTask(const TaskContextForEnv& task) {
  return !task.ChannelID.empty() && task.ChatSessionID.empty() && task.QuickCreatePrompt.empty();
}

// With both an AutopilotRunID and a TriggerCommentID the result is autopilot; with none of the
// tested fields set, it is assignment.
taskKind classifyTask(const TaskContextForEnv& task) {
  if (task.Capability) return taskKindCapability;
  if (!task.ChatSessionID.empty()) return taskKindChat;
  if (!task.QuickCreatePrompt.empty()) return taskKindQuickCreate;
  if (isChannelTask(task)) return taskKindChannel;
  if (!task.AutopilotRunID.empty()) return taskKindAutopilot;
  if (!task.TriggerCommentID.empty()) return taskKindComment;
  return taskKindAssignment;
}

bool hasIssueContext(taskKind kind) { return kind == taskKindComment || kind == taskKindAssignment; }

std::string ChannelDisplayName(std::string_view chatChannelType) {
  if (chatChannelType == "slack") return "Slack";
  if (chatChannelType == "feishu") return "Feishu/Lark";
  return std::string(chatChannelType);
}

}  // namespace tavix::execenv
