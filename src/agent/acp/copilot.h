// Copilot's command-line agent in its ACP mode. It has a client of its own: permission
// requests go to the run's approver (a plain invocation of our own program is granted
// without asking), streamed text and thinking are emitted as one message per
// uninterrupted run of chunks, every emitted item is also a display event, usage comes
// from fixed members and error replies become plain texts. It shares the request
// table (acpRPCClient), the update normaliser and the tool-call helpers of the other
// ACP clients, and the connection (child, reader thread) of acpConnection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/acp/acp.h"

namespace tavix::agent {

using copilotPromptResult = hermesPromptResult;

struct copilotPermissionOption {
  std::string optionId, name, label, kind;
};

struct copilotPermissionParams {
  std::vector<copilotPermissionOption> options;
  std::string toolCallId, title, kind;
  Json rawInput, input, parameters;  // objects, or null
  // The first present of rawInput, input and parameters; null when none is.
  const Json& toolInput() const;
};

copilotPermissionParams parseCopilotPermissionParams(const Json* params);
// The id of the first option that denies (deny) or grants (!deny), as offered; "" when none.
std::string findCopilotPermissionOption(const std::vector<copilotPermissionOption>& options, bool deny);
ApprovalRequest buildCopilotApprovalRequest(const std::string& rejectChoice, const copilotPermissionParams& params);
std::string extractCopilotRawOutput(const Json* raw);
std::string copilotToolName(const std::string& name, const std::string& title, const std::string& kind);

// One run's protocol state on the shared request table. Threads: the reader
// (handleLine, one line at a time, the approver and every callback included) and the
// worker (request, notify, the final flushes, usage). Beside the table's locks, none
// held while another is taken or while a callback runs: textMu_ guards textBuffer_;
// thinkMu_ thinkBuffer_.
class copilotACPClient final : public acpRPCClient {
 public:
  copilotACPClient(tavix::Logger log, LineWriter write) : acpRPCClient(std::move(log), std::move(write)) {}

  ApprovalCallback onApproval;
  TraceCallback traceCallback;
  Context runCtx = Context::Background();  // handed to the approver
  // Whether session updates count yet; unset: always. What an agent replays while a
  // session opens is dropped whole (no flush, no message, no prompt result).
  std::function<bool()> acceptUpdates;

  void notify(const std::string& method);
  void flushText();
  void flushThinking();
  // The reply to a permission request with these params.
  std::string choosePermissionOption(const Json* params);

  void addUsage(const TokenUsage& u);

 private:
  void handleAgentRequest(const Json& msg) override;
  void handleNotification(const Json& msg) override;
  tavix::Error replyError(const std::string& method, const Json& msg) const override;
  void extractPromptResult(const Json& raw) override;
  void respond(const Json& id, Json body, const char* failureRecord);
  void appendText(std::mutex& mu, std::string& buffer, const Json& update);
  void handleToolCallStart(const Json& update);
  void handleToolCallUpdate(const Json& update);
  void handleUsageUpdate(const Json& update);
  void emitToolUse(const std::string& id, const std::string& tool, const Json& input);

  std::mutex textMu_;
  std::string textBuffer_;
  std::mutex thinkMu_;
  std::string thinkBuffer_;
};

class copilotBackend final : public Backend {
 public:
  explicit copilotBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};

std::vector<std::string> buildCopilotArgs(const std::vector<std::string>& customArgs, const tavix::Logger& log);
Json buildCopilotSessionParams(const std::string& cwd, const std::string& model, bool hasApprover);

}  // namespace tavix::agent
