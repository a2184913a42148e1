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
#include "agent/stream/messages.h"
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

// --- approvals, permissions and plan stages ------------------------------------------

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
