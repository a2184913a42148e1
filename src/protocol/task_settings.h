// Settings read out of the raw JSON parts of a claimed task ("context" and the
// agent's "runtime_config"). Each reader falls back to its default on empty or
// undecodable input, so a task from a newer or older server still runs.
#pragma once

#include <string>
#include <string_view>

namespace tavix::protocol {

// "plan" when the context's "run_mode" is exactly "plan", else "normal".
std::string ResolveTaskRunMode(std::string_view taskContext);

// "prompt" or "deny" when "approval_policy" says exactly so, else "auto".
std::string ResolveApprovalPolicy(std::string_view runtimeConfig);

// False only when "trace_enabled" is the boolean false.
bool ResolveTraceEnabled(std::string_view runtimeConfig);

// "plan", "default" or "acceptEdits" when "claude_permission_mode" is exactly one of
// them, else "" (the Claude backend keeps its own default).
std::string ResolveClaudePermissionMode(std::string_view runtimeConfig);

// True for the plan-approval decisions that let a planning agent start executing:
// exactly "allow" and "allow_clear_context".
bool PlanDecisionEntersExecution(std::string_view decision);

}  // namespace tavix::protocol
