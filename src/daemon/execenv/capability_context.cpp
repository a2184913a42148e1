// The capability run's brief and its context file: no issue, no workflow, only the
// capability's own instructions.
#include "daemon/execenv/brief.h"
#include "daemon/execenv/brief_sections.h"

namespace tavix::execenv {

// The shared writers append to the one string, so call order is section order. The capability's
// own text comes last, and writeCapabilityContext's place here is fixed only by that call order.
std::string buildCapabilityRuntimeBrief(const TaskContextForEnv& task) {
  std::string b = "# Tavix Capability Runtime\n\n";
  writeBackgroundTaskSafetySlim(b);
  writeAgentIdentity(b, task);
  writeRequestingUser(b, task);
  writeTaskInitiator(b, task);
  writeWorkspaceContext(b, task);
  b += "## Task Contract\n\nFollow the capability's repository scope, approval requirements, and output contract. "
       "General issue workflow instructions do not apply to this task.\n\n";
  b += renderCapabilityContext(task);
  return b;
}

std::string renderCapabilityContext(const TaskContextForEnv& task) {
  const CapabilityContext empty;
  // A task without a Capability still gets the full text, just with blank values after
  // "Capability:", "Run:" and "Phase:". `empty` is a named local because `c` may refer to it until
  // the return.
  const CapabilityContext& c = task.Capability ? *task.Capability : empty;
  std::string out = "# Platform Capability Task\n\nCapability: " + c.Key + "\nRun: " + c.RunID + "\nPhase: " + c.Phase;
  out += "\n\nThis task has no assigned issue. Task and run IDs are not issue IDs. Work from the capability "
         "instructions below, without searching for an issue. The platform captures your final output directly; "
         "do not post issue comments or change issue status.\n\n## Analysis Instructions\n\n";
  // The prompt closes the text unaltered, directly under its heading.
  out += c.Prompt + "\n";
  return out;
}

}  // namespace tavix::execenv
