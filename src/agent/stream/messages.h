// The stream-JSON dialect of Claude Code, which CodeBuddy and qoderclicn speak too: the
// records of one line of a program's standard output (events, message content, usage,
// log entries), their readers, the session id to report, the tool-use messages and the
// answer to a tool's control request. The Claude Code backend (claude/claude.h) and the
// stream backends (stream.h) both build on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::agent {

struct claudeUsage {
  std::int64_t input_tokens = 0, output_tokens = 0, cache_read_input_tokens = 0, cache_creation_input_tokens = 0;
};

struct claudeLogEntry {
  std::string level, message;
};

// One line of Claude Code's standard output.
struct claudeSDKMessage {
  std::string type;
  Json message;  // raw inner message of "assistant" and "user" events
  std::string subtype;
  std::string session_id;
  std::string model;
  std::string result;
  bool is_error = false;
  double duration_ms = 0;
  std::int64_t num_turns = 0;
  std::optional<claudeUsage> usage;
  std::map<std::string, claudeUsage> modelUsage;
  std::optional<claudeLogEntry> log;
  std::string request_id;
  Json request;  // raw body of a "control_request"
};

// Reads the event the way a strict decoder does: a member of the wrong type fails the
// whole line. The raw members (message, request) are moved out of `line`, which can
// be megabytes; the rest of it stays readable.
tavix::Error decodeClaudeSDKMessage(Json& line, claudeSDKMessage& out);

struct claudeContentBlock {
  std::string type, text, id, name;
  Json input;  // raw; null when inputText holds it
  // The one-pass decoder's compact text of an object input that parses back to exactly
  // the document (input is null then), and whether claudeCommandInput of that
  // document is non-empty. Empty when input holds it.
  std::string inputText;
  bool inputHasCommand = false;
  std::string tool_use_id;
  Json content;  // raw; null when absent
};

struct claudeMessageContent {
  std::string role, model;
  std::vector<claudeContentBlock> content;
  std::optional<claudeUsage> usage;
};

tavix::Error decodeClaudeMessageContent(Json message, claudeMessageContent& out);

// The first non-blank string among "command", "cmd" and "script", trimmed.
std::string claudeCommandInput(const Json& input);
// The keys claudeCommandInput looks at, in its order.
inline constexpr std::string_view kClaudeCommandKeys[] = {"command", "cmd", "script"};
// Whether `v` is not blank (TrimSpace leaves something), without making the trimmed
// copy for the usual ASCII text.
bool claudeIsNonBlank(std::string_view v);
// Whether a tool result reports a launch in the background ("async_launched").
bool claudeToolResultHasAsyncLaunch(const Json& content);
// Per-model usage of a "result" event: its modelUsage entries with tokens, else its
// usage under its model (or the fallback); empty when there is nothing.
std::map<std::string, TokenUsage> claudeResultUsage(const std::string& fallbackModel, const claudeSDKMessage& ev);
bool claudeNoConversationFound(const std::vector<std::string>& texts);
// The session id to report: empty after a failed run whose requested resume did not
// land (no conversation found, or a different id came back).
std::string resolveSessionID(const std::string& requested, const std::string& emitted, bool failed,
                             const std::vector<std::string>& stderrTexts);

// The JSON text of each tool_result block's content of a "user" event line, with its
// members in the order the line has them; empty for a block without content.
std::vector<std::string> claudeToolResultTexts(std::string_view line);

// Sends a "tool-use" message without waiting, traces it and emits its display event.
void emitClaudeToolUse(Queue<Message>& messages, const TraceCallback& trace, const std::string& tool,
                       const std::string& callID, const Json& input, const Json& metadata);
// The same through `send`, for a reader that hands its messages over in batches.
void emitClaudeToolUse(const std::function<void(Message)>& send, const TraceCallback& trace,
                       const std::string& tool, const std::string& callID, Json input,
                       const Json& metadata);

// The control_response line (without newline) of one answer.
std::string claudeControlResponse(const std::string& requestID, const std::string& behavior, const Json& updatedInput,
                                  const std::string& message = "");

// What the approver is asked about one tool's control request: "<subtype>: <tool>"
// (or "Tool: <tool>"), the input as its detail, approve or reject, reject by default.
ApprovalRequest toolPermissionRequest(const std::string& subtype, const std::string& tool, const Json& input);

// Answers one control request: the approver is asked unless the tool is Bash running
// a trusted platform command or no approver is set; background execution is always
// switched off. A request whose body does not decode is refused. The answer goes to
// `writeLine`.
void handleControlRequest(const Context& ctx, const std::function<tavix::Error(const std::string&)>& writeLine,
                          const ApprovalCallback& approve, const claudeSDKMessage& ev, const tavix::Logger& logger);

}  // namespace tavix::agent
