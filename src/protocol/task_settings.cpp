#include "protocol/task_settings.h"

#include <optional>

#include "base/json.h"

namespace tavix::protocol {

namespace {

// The value of `key` in a one-key record decoded from `raw`, the way a Go struct
// decode finds it. Nothing when the input does not decode, is no object or lacks the
// key; null counts as absent.
std::optional<Json> settingValue(std::string_view raw, std::string_view key) {
  if (raw.empty()) return std::nullopt;
  Result<Json> doc = ParseJSON(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* v = FindKey(*doc, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

std::string stringSetting(std::string_view raw, std::string_view key) {
  std::optional<Json> v = settingValue(raw, key);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

}  // namespace

std::string ResolveTaskRunMode(std::string_view taskContext) {
  return stringSetting(taskContext, "run_mode") == "plan" ? "plan" : "normal";
}

std::string ResolveApprovalPolicy(std::string_view runtimeConfig) {
  std::string policy = stringSetting(runtimeConfig, "approval_policy");
  if (policy == "prompt" || policy == "deny") return policy;
  return "auto";
}

bool ResolveTraceEnabled(std::string_view runtimeConfig) {
  std::optional<Json> v = settingValue(runtimeConfig, "trace_enabled");
  return !(v && v->is_boolean() && !v->get<bool>());
}

std::string ResolveClaudePermissionMode(std::string_view runtimeConfig) {
  std::string mode = stringSetting(runtimeConfig, "claude_permission_mode");
  if (mode == "plan" || mode == "default" || mode == "acceptEdits") return mode;
  return "";
}

bool PlanDecisionEntersExecution(std::string_view decision) {
  return decision == "allow" || decision == "allow_clear_context";
}

}  // namespace tavix::protocol
