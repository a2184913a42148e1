// The small rules the run and its worker share.
#include "daemon/runner/run_rules.h"

#include "daemon/prompts/prompt_context.h"
#include "taskfailure/classify.h"

namespace tavix::daemon {

std::string classifyFailure(std::string_view text) { return taskfailure::Classify(text); }

bool codeAtlasContext(const Task& task) {
  std::optional<Json> ctx = taskContextObject(task);
  if (!ctx) return false;
  const Json* capability = FindKey(*ctx, "capability");
  if (capability == nullptr || !capability->is_object()) return false;
  std::string key, runID;
  // ReadField answers with an error when a member does not decode, and that ends in false. A key
  // of "code-atlas" with an empty run id gives false as well.
  if (ReadField(*capability, "key", key) || ReadField(*capability, "run_id", runID)) return false;
  return key == "code-atlas" && !runID.empty();
}

}  // namespace tavix::daemon
