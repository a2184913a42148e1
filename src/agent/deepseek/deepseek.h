// The DeepSeek-TUI backend: one non-interactive run of the program per turn
// ("exec --json --auto <prompt>"), left to finish, whose standard output is one JSON
// result object read for the tool calls, the final text and the token usage.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::agent {

class deepseekBackend final : public Backend {
 public:
  explicit deepseekBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// Used when the run's timeout is zero or less: the program is never left to run
// without a limit.
inline constexpr Duration deepseekDefaultTimeout = std::chrono::minutes(20);
// The limit a run with this timeout gets.
inline Duration deepseekRunLimit(Duration timeout) {
  return timeout > Duration::zero() ? timeout : deepseekDefaultTimeout;
}

std::vector<std::string> buildDeepseekExecArgs(const std::string& prompt, const tavix::Logger& logger,
                                               const ExecOptions& opts);

struct deepseekExecTool {
  std::string name, output;
  Json error;  // null when absent
};

struct deepseekExecResult {
  std::string model, output, status;
  std::optional<bool> success;
  Json error;  // null when absent
  Json usage;
  std::vector<deepseekExecTool> tools;
};

struct deepseekParsedResult {
  std::string Status, Output, Error;
  std::map<std::string, TokenUsage> Usage;
  std::vector<deepseekExecTool> tools;
};

// The whole output as the result object, else the text from its first "{" to its last
// "}".
tavix::Result<deepseekExecResult> parseDeepseekExecJSON(std::string_view out);
deepseekParsedResult parseDeepseekExecResult(std::string_view out, std::string_view stderrText,
                                             const tavix::Error& waitErr);
std::string deepseekResultStatus(const deepseekExecResult& r);
std::string deepseekErrorString(const Json& value);
std::string deepseekToolName(std::string_view name);

}  // namespace tavix::agent
