// The prompt of a task run: one text the backend hands to the agent program as the
// user's turn, chosen by the kind of task (goal, code atlas, workflow planning, chat,
// channel mention, comment, autopilot, quick-create, assignment). Every builder is a
// pure function of the task record; none writes, logs or fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/execenv/task_context.h"
#include "daemon/serverlink/task.h"

namespace tavix::daemon {

// The prompt the task runner hands to the agent: the kind's prompt, behind the issue
// history preamble when the task carries a snapshot that matches it.
std::string BuildPromptWithRunModeAndProvider(std::string_view runMode, std::string_view provider, const Task& task);
// The kind's prompt alone.
std::string buildTaskPromptWithRunModeAndProvider(std::string_view runMode, std::string_view provider,
                                                  const Task& task);

std::string buildGoalPrompt(const Task& task);
std::string buildWorkflowPlanPrompt(const Task& task);
std::string buildCommentPrompt(std::string_view runMode, std::string_view provider, const Task& task);
std::string buildChatPrompt(const Task& task);
std::string buildChannelMentionPrompt(const Task& task);
std::string buildQuickCreatePrompt(const Task& task);
std::string buildAutopilotPrompt(const Task& task);

// The code-atlas capability's prompt, found when the task's context carries a
// "code-atlas" capability with a run id and a prompt that is not blank.
struct CodeAtlasPrompt {
  std::string Prompt;
  bool Found = false;
};
CodeAtlasPrompt buildCodeAtlasPrompt(const Task& task);

// The comment threads a comment-triggered run must answer, one target per thread in
// order of first appearance; empty unless there are two or more threads.
std::vector<execenv::ThreadReplyTarget> commentReplyThreads(const Task& task);

// The blocks several prompts share.
// The opening of the assignment and comment prompts, up to the assigned issue id.
std::string issuePromptOpening(std::string_view runMode, const Task& task);
void writeLanguageInstruction(std::string& b);
// Only for the run mode "plan".
void writeRunModeInstruction(std::string& b, std::string_view runMode);
// The guidance a user gave with a manual retry (the context's "retry_instruction").
void writeRetryInstruction(std::string& b, const Task& task);

}  // namespace tavix::daemon
