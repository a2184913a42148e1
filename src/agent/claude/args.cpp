/*
 * Builds the command line and the input line for a stream-JSON run of Claude Code. Options that
 * are empty or zero add no flag, and the user's own arguments come last, after two filters.
 */
#include <string>

#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/claude/claude.h"
#include "agent/diagnostics.h"
#include "base/id_token.h"

namespace tavix::agent {

std::vector<std::string> buildClaudeArgs(const tavix::Logger& logger, const ExecOptions& opts) {
  bool approver = static_cast<bool>(opts.OnApproval);
  // Without an approver nobody could answer a permission request, so permissions are bypassed.
  // With one, only the three modes below are accepted, and any other value, "bypassPermissions"
  // included, becomes "default".
  std::string mode = "bypassPermissions";
  if (approver) {
    mode = "default";
    const std::string& m = opts.ClaudePermissionMode;
    if (m == "plan" || m == "default" || m == "acceptEdits") mode = m;
  }
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--input-format", "stream-json",
                                   "--verbose", "--permission-mode", mode, "--disallowedTools", "AskUserQuestion"};
  if (!opts.ClaudeSettingsPath.empty()) {
    args.insert(args.end(), {"--settings", opts.ClaudeSettingsPath, "--setting-sources", "project"});
  }
  if (hasManagedMcpConfig(opts.McpConfig)) args.push_back("--strict-mcp-config");
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.ThinkingLevel.empty()) args.insert(args.end(), {"--effort", opts.ThinkingLevel});
  if (opts.MaxTurns > 0) args.insert(args.end(), {"--max-turns", std::to_string(opts.MaxTurns)});
  if (!opts.SystemPrompt.empty()) args.insert(args.end(), {"--append-system-prompt", opts.SystemPrompt});
  if (!opts.ResumeSessionID.empty()) {
    // A bad id is left out with a warning instead of failing the run, which then starts without
    // the earlier conversation.
    if (IsIDToken(opts.ResumeSessionID)) {
      args.insert(args.end(), {"--resume", opts.ResumeSessionID});
    } else {
      logger.Warn("claude: resume value is not a session id; starting a fresh session",
                  {{"session_id", opts.ResumeSessionID}});
    }
  }
  // The table depends on the approver and the policy, so it is built per call and then serves both
  // lists.
  blockedArgTable blocked = blockedArgsWithApprover("claude", claudeBlockedArgs(), approver, opts.ApprovalPolicy);
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    // The order matters: filterCustomArgs strips quotes, and filterResumeArgs compares the text as
    // it is, so a quoted resume flag or id is judged correctly only afterwards.
    std::vector<std::string> kept = filterResumeArgs(filterCustomArgs(*list, blocked, logger), logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

// JSON escapes line breaks inside strings, so a prompt of several lines still makes one input
// line.
std::string buildClaudeInput(const std::string& prompt) {
  OrderedJson block = OrderedJson::object();
  block["type"] = "text";
  block["text"] = prompt;
  OrderedJson message = OrderedJson::object();
  message["role"] = "user";
  message["content"] = OrderedJson::array({block});
  OrderedJson line = OrderedJson::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  return MarshalGo(line);
}

}  // namespace tavix::agent
