/*
 * Parses a task's context afresh on each call and turns an unusable context or member into
 * nullopt, so callers need a single test.
 */
#include "daemon/prompts/prompt_context.h"

namespace tavix::daemon {

std::optional<Json> taskContextObject(const Task& task) {
  if (task.Context.empty()) return std::nullopt;
  Result<Json> parsed = ParseJSON(task.Context);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> taskContextText(const Task& task, std::string_view key) {
  std::optional<Json> ctx = taskContextObject(task);
  if (!ctx) return std::nullopt;
  const Json* v = FindKey(*ctx, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // Returned as a copy, because v points into ctx, which ends here.
  return v->get<std::string>();
}

}  // namespace tavix::daemon
