// The context files of a work directory: a Markdown summary of the task in
// .agent_context, the agent's skills in its skills directory, and JSON under .tavix
// (the project and its resources, the channel's context snapshot, the agent-task
// marker).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

struct sidecarManifest;

// Writes every context file for the task, in a fixed order, stopping at the first
// failure. Files the daemon owns are written fresh for this task; with a manifest,
// everything created is recorded (and what was replaced is kept for the clean-up).
Error writeContextFiles(const std::string& workDir, std::string_view provider, sidecarManifest* manifest,
                        const TaskContextForEnv& task);

// The summary's Markdown: the capability brief, or the autopilot, quick-create,
// channel-mention or task-assignment form, the first that fits the task.
std::string renderIssueContext(std::string_view provider, const TaskContextForEnv& task);
std::string renderAutopilotContext(const TaskContextForEnv& task);
std::string renderQuickCreateContext(const TaskContextForEnv& task);
std::string renderChannelMentionContext(const TaskContextForEnv& task);
std::string renderTaskAssignmentContext(const TaskContextForEnv& task);

// .tavix/project/resources.json when the task has a project id or resources.
Error writeProjectResources(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& task);
// .tavix/channel/context.json when a channel task carries a snapshot.
Error writeChannelContextSnapshot(const std::string& workDir, sidecarManifest* manifest,
                                  const TaskContextForEnv& task);

}  // namespace tavix::execenv
