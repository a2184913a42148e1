// The prompt of a read-only workflow-planning run.
#include "base/json.h"
#include "daemon/prompts/prompt.h"
#include "daemon/prompts/prompt_context.h"

namespace tavix::daemon {

namespace {

// The planning input, two spaces per level; "{}" when the context has none.
std::string planningInput(const Task& task) {
  std::optional<Json> ctx = taskContextObject(task);
  // plan points into ctx, so ctx has to stay alive until the text has been made.
  const Json* plan = ctx ? FindKey(*ctx, "workflow_plan") : nullptr;
  if (plan == nullptr) return "{}";
  return MarshalGo(*plan, MarshalOptions{.indent = "  ", .escapeHTML = false});
}

}  // namespace

// Joins fixed instructions, the run ID and the planning input, in that order, so the task's data
// comes after the rules that govern it.
std::string buildWorkflowPlanPrompt(const Task& task) {
  std::string b = "You are a read-only workflow planning agent. Do not mutate issues, labels, workflows, comments, "
                  "or any other workspace state.\n\n";
  // The output_schema and the candidate snapshot named here are not added by this function; the
  // prompt carries them only if the planning input does.
  b += "Return one JSON object only. It must follow the output_schema below, use only issue IDs from the immutable "
       "candidate snapshot, give every suggestion a confidence from 0 to 1 and a non-empty reason, and list "
       "unresolved questions instead of guessing.\n\n";
  b += "Every handoff edge must carry a non-empty `deliverable_name`, `reviewer_type` and `reviewer_id`. Unless the "
       "template explicitly requires another reviewer policy, use the target candidate issue's `assignee_type` and "
       "`assignee_id` as `reviewer_type` and `reviewer_id`. When the target has no `assignee_type` or "
       "`assignee_id`, leave that edge out and add an unresolved question instead of guessing.\n\n";
  b += "Workflow planning run ID: " + task.WorkflowPlanRunID + "\n\nPlanning input:\n" + planningInput(task) + "\n";
  return b;
}

}  // namespace tavix::daemon
