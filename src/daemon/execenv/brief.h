// The runtime brief: the Markdown document that tells an agent what it is, what kind
// of task it has, which `tavix` commands to use and where its result must go. Three
// variants: the capability brief for platform capability runs, the slim brief when
// the task's pinned mode (or, unpinned, the slim-brief flag) says so, the full brief
// otherwise. Building a brief has no effect and cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

// The brief for the provider (agent kind) and task, in the variant chosen above.
std::string buildMetaSkillContent(std::string_view provider, const TaskContextForEnv& task);

// The variants themselves. The slim one hands capability runs to the capability brief.
std::string buildFullRuntimeBrief(std::string_view provider, const TaskContextForEnv& task);
std::string buildMetaSkillContentSlim(std::string_view provider, const TaskContextForEnv& task);
// Both need `task.Capability` to be present.
std::string buildCapabilityRuntimeBrief(const TaskContextForEnv& task);
// The text of `.agent_context/capability_context.md`, which the capability brief ends with.
std::string renderCapabilityContext(const TaskContextForEnv& task);

}  // namespace tavix::execenv
