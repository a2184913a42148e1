// What every backend produces besides its messages: the tail of the child's standard
// error, cleaned diagnostics, trace forwarding, token usage read from whatever JSON an
// agent program reports, the end state of a Claude-style stream turned into a result,
// and the test for a tool call that only runs the platform's own program.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"

namespace tavix::agent {

// A sink for a child's output. Write takes the whole chunk or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual tavix::Error Write(std::string_view data) = 0;
};

// Writes to each in turn; the first failure stops the chunk there.
class multiWriter final : public Writer {
 public:
  explicit multiWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  tavix::Error Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Keeps the last `max` bytes written (and the count of all of them) while passing
// everything on to `inner`. Written by the child-output copier and read at the end of
// the run; mu_ guards buf_ and total_.
class stderrTail final : public Writer {
 public:
  stderrTail(std::shared_ptr<Writer> inner, std::size_t max) : inner_(std::move(inner)), max_(max) {}
  // inner first; when it fails its error is returned and nothing is recorded.
  tavix::Error Write(std::string_view data) override;
  // The kept bytes, invalid UTF-8 removed and white space trimmed.
  std::string Tail() const;
  std::int64_t TotalBytes() const;

 private:
  std::shared_ptr<Writer> inner_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::string buf_;
  std::int64_t total_ = 0;
};

inline constexpr std::size_t kStderrTailBytes = 2048;

std::shared_ptr<stderrTail> newStderrTail(std::shared_ptr<Writer> inner, std::size_t limit);

// Forwards each non-empty chunk to the trace callback on one channel; never fails.
class traceWriter final : public Writer {
 public:
  traceWriter(std::string channel, TraceCallback trace) : channel_(std::move(channel)), trace_(std::move(trace)) {}
  tavix::Error Write(std::string_view data) override;

 private:
  std::string channel_;
  TraceCallback trace_;
};

std::shared_ptr<traceWriter> newTraceWriter(std::string channel, TraceCallback trace);

// "<err>; <label> stderr: <tail>" when both are non-empty, else `err` unchanged.
std::string withAgentStderr(const std::string& err, std::string_view label, const std::string& tail);

// Control characters (but tab and newline) removed, authorization headers, JSON secret
// members and key=value secrets masked, then the shared redaction filter.
std::string sanitizeAgentDiagnostic(std::string_view text);

// A "display_event" trace record {type, title, content[, metadata]}; nothing without
// a callback.
void emitDisplayEvent(const TraceCallback& trace, std::string_view type, std::string_view title,
                      std::string_view content, const Json& metadata = Json::object());

// Token usage from any of the JSON shapes agent programs report; zeros for anything
// unexpected, never an error.
TokenUsage tokenUsageFromRawMessage(std::string_view raw);
TokenUsage tokenUsageFromMap(const Json& object);
bool tokenUsageHasTokens(const TokenUsage& u);
TokenUsage mergeTokenUsageMax(const TokenUsage& a, const TokenUsage& b);

// The end state of a Claude-style stream-JSON run, gathered by its reader.
struct streamTerminalState {
  std::string lastAssistantText;
  std::string finalResultText;
  bool sawResult = false;
  bool resultIsError = false;
  tavix::Error scanErr;
};

struct streamOutcome {
  std::string status;
  std::string output;
  std::string error;
};

// Status, output and error of a stream-JSON run from how it ended.
streamOutcome finalizeStreamResult(std::string_view provider, Duration timeout, const tavix::Error& runErr,
                                   const tavix::Error& writeErr, const tavix::Error& exitErr,
                                   const std::string& sessionID, const streamTerminalState& state,
                                   const std::string& completionGuardError);

// Hours, minutes and seconds with leading zero units left out and the seconds always
// written: 30m0s, 1m30s, 2h0m0s, 45s.
std::string compactDuration(Duration d);

struct streamProtocolObservation {
  std::string provider, cliVersion, model;
  int exitCode = 0;
  int eventCount = 0, invalidEventCount = 0, assistantEventCount = 0, toolUseCount = 0;
  bool sawResult = false, resultIsError = false;
  std::int64_t resultBytes = 0, lastAssistantBytes = 0;
  bool scannerError = false;
  std::string lastEventType;
  bool anthropicBaseURLConfigured = false;
};

// One info record "agent stream protocol summary".
void logStreamProtocolObservation(const tavix::Logger& logger, const streamProtocolObservation& o);

// How a child ended, as the error of its wait: none for a zero exit.
class ExitError : public ErrorValue {
 public:
  explicit ExitError(ExitStatus status) : status_(status) {}
  const ExitStatus& Status() const { return status_; }
  std::string Message() const override { return status_.String(); }

 private:
  ExitStatus status_;
};

// Empty for a successful exit, else an ExitError.
tavix::Error exitErrorFor(const ExitStatus& status);

// 0 without an error; the exit status of a normal non-zero exit; -1 otherwise.
int streamProcessExitCode(const tavix::Error& waitErr);

// Whether a shell command only runs the platform's own program: none of $ ` & | ; < >
// ( ) CR LF anywhere, and a program word that is exactly "tavix" (found on PATH) or
// the absolute path of the running executable.
bool IsTrustedPlatformCommand(std::string_view command);
// The command text in a tool's input ("command", "cmd", "script", or nested under
// "args", "arguments", "input", "payload", "tool_input", "params"), else "".
std::string trustedPlatformCommandFromInput(const Json& input);
bool isTrustedPlatformCommand(const Json& input);

// Whether the raw MCP configuration is present (not blank, not null).
bool hasManagedMcpConfig(std::string_view raw);

}  // namespace tavix::agent
