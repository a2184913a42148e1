// The Claude Code backend: one task turn of Claude Code as a child process, either in
// stream-JSON mode (the prompt as one JSON line on standard input, one JSON event per
// line on standard output, tool permissions asked as control requests) or, when the
// options ask for it, through the SDK driver with interactive plan hand-off and
// questions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::agent {

class claudeBackend final : public Backend {
 public:
  explicit claudeBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// Package settings of both modes: how long a stopped Claude Code gets between SIGTERM
// and SIGKILL of its group, and how long its standard error may stay open after it
// exited. Tests shorten them; set them before any run starts.
extern Duration claudeKillGrace;
extern Duration claudeWaitDelay;
// How long Claude's output may stay open after it exited, and how long it may take to
// exit after its result (agentProcessSpec::exitGrace).
extern Duration claudeExitGrace;

// --- stream-JSON mode: command line and events --------------------------------------

// The arguments (without the executable): permission mode, fixed head, settings, MCP
// strictness, model, effort, turns, system prompt, resume, then ExtraArgs and
// CustomArgs through the blocked table.
std::vector<std::string> buildClaudeArgs(const tavix::Logger& logger, const ExecOptions& opts);
// The prompt as the user-message JSON line, without its newline. Encoding cannot
// fail: invalid UTF-8 in the prompt becomes U+FFFD.
std::string buildClaudeInput(const std::string& prompt);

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

// One "assistant" or "user" line read in a single pass: its message's content as
// decodeClaudeMessageContent gives it, and each tool_result block's content text as
// claudeToolResultTexts gives it. A tool_result block's content document is there only
// where it may report a background launch (claudeToolResultHasAsyncLaunch); elsewhere
// its text stands for it.
struct claudeLineEvent {
  std::string type;
  claudeMessageContent message;
  std::vector<std::string> toolResultTexts;
};

// Reads the common lines of a stream at speed (simdjson underneath, its buffers kept
// from line to line). Decode takes a line only where the result is exactly what the
// general decoding (ParseJSON, decodeClaudeSDKMessage, decodeClaudeMessageContent,
// claudeToolResultTexts) gives; it declines (false) every other line, which then
// takes that way. One decoder per reader thread.
class claudeLineDecoder {
 public:
  claudeLineDecoder();
  ~claudeLineDecoder();
  claudeLineDecoder(const claudeLineDecoder&) = delete;
  claudeLineDecoder& operator=(const claudeLineDecoder&) = delete;
  bool Decode(std::string_view line, claudeLineEvent& out);
  // The same for a line followed by at least kDecodeSlack readable, initialised bytes
  // (of any content), which is read where it lies rather than copied first.
  static constexpr std::size_t kDecodeSlack = 64;
  bool DecodeInPlace(std::string_view line, claudeLineEvent& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends a "tool-use" message without waiting, traces it and emits its display event.
void emitClaudeToolUse(Queue<Message>& messages, const TraceCallback& trace, const std::string& tool,
                       const std::string& callID, const Json& input, const Json& metadata);
// The same through `send`, for a reader that hands its messages over in batches.
void emitClaudeToolUse(const std::function<void(Message)>& send, const TraceCallback& trace,
                       const std::string& tool, const std::string& callID, Json input,
                       const Json& metadata);

// --- approvals, permissions and plan stages ------------------------------------------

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

// Whether tool output reports a permission that Claude requested and was not granted;
// quoted or fenced mentions of the sentence do not count.
bool isClaudePermissionNotGranted(std::string_view output);
std::vector<std::string> claudePermissionCandidateTexts(std::string_view output);
bool hasClaudePermissionNotGrantedLine(std::string_view text);
bool isClaudePermissionNotGrantedLine(std::string_view line);

bool shouldAbortPlanApproval(std::string_view choice, const tavix::Error& callbackErr);
void emitPlanApprovalStage(const TraceCallback& trace, std::string_view choice, bool approved, std::string_view reply,
                           std::string_view language);
std::string normalizedVisibleLanguage(std::string_view language);
std::string localizedPlanStageContent(std::string_view language, std::string_view kind, std::string_view reply);
ApprovalRequest buildClaudeSDKUserInputRequest(std::string_view rawInput);

}  // namespace tavix::agent
