// The stream-JSON backends besides Claude Code: CodeBuddy and qoderclicn speak Claude
// Code's event dialect (CodeBuddy over both pipes, with permission control requests;
// qoderclicn with the prompt on its command line and no input), Cursor's agent an
// event dialect of its own that ends with one result event. Each runs its program
// once per task and reports one Result, on the run frame of stream/run.h (which Claude
// Code's stream mode shares); what is here is each family's own: its arguments, its
// input and answers, its reading of usage and of how a run ended.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_process.h"
#include "agent/diagnostics.h"
#include "agent/stream/messages.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::agent {

class codebuddyBackend final : public Backend {
 public:
  explicit codebuddyBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

class qoderclicnBackend final : public Backend {
 public:
  explicit qoderclicnBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

class cursorBackend final : public Backend {
 public:
  explicit cursorBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// How long a stopped program of this family gets between SIGTERM and SIGKILL of its
// group. Tests shorten it; set it before any run starts.
extern Duration streamKillGrace;

// --- shared launch ------------------------------------------------------------------

// What every backend of the family does to start its program: the executable looked
// up, the stderr tail (over the log, and the trace when one is set), the child bound
// to the run context. `label` names the program in the stderr prefix.
struct streamLaunch {
  std::string program;  // resolved path
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  std::string label;           // "[<label>:stderr] "
  TraceCallback trace;         // also receives "raw_stderr" when set
  Duration waitDelay{0};       // longest wait for the output streams after the exit
  std::optional<Duration> killGrace;  // streamKillGrace when unset
  std::optional<Duration> exitGrace;  // the process's default when unset
};
struct streamChild {
  std::shared_ptr<stderrTail> tail;
  std::unique_ptr<agentProcess> proc;
};
tavix::Result<streamChild> startStreamChild(const Context& runCtx, const streamLaunch& launch,
                                            const tavix::Logger& log);
// "[a b c]", the form the "agent command" record shows arguments in.
std::string formatStreamArgs(const std::vector<std::string>& args);

// --- CodeBuddy ----------------------------------------------------------------------

std::vector<std::string> buildCodebuddyArgs(const tavix::Logger& logger, const ExecOptions& opts);
// The user-message line (without newline), members in name order.
std::string codebuddyInputLine(const std::string& prompt);
// The answer to a control request: `behavior` ("allow" or "deny") with the request's
// own input (an empty object when it has none); nullopt when the request body does
// not decode.
std::optional<std::string> codebuddyControlResponse(const claudeSDKMessage& ev, std::string_view behavior = "allow");

// How a run treats the agent's permission questions, from the approval policy.
enum class codebuddyApproval {
  Bypass,  // "auto" (or none given): permissions skipped, every question allowed
  Deny,    // "deny", unknown values, and "prompt" without an approver: every question refused
  Ask,     // "prompt" with an approver: each question goes to it
};
codebuddyApproval codebuddyApprovalFor(const ExecOptions& opts);

// Net input (gross minus both caches, clamped at 0 with a warning) and ok; not ok when
// no count is above 0.
std::pair<TokenUsage, bool> codebuddyNormalizeUsage(const tavix::Logger* logger, std::string_view source,
                                                    std::string_view model, std::int64_t grossInput,
                                                    std::int64_t output, std::int64_t cacheRead,
                                                    std::int64_t cacheWrite);
std::map<std::string, TokenUsage> codebuddyResultUsage(const std::string& fallbackModel, const tavix::Logger& logger,
                                                       const claudeSDKMessage& ev);

bool codebuddyLooksRateLimited(std::string_view text);
bool codebuddyStrictlyLooksRateLimited(std::string_view text);
bool codebuddyShortOutputLooksRateLimited(std::string_view text);

// Whether a finished run is a provider rate limit: an error result that reads like
// one, or a short successful answer of a run that used no tool and reads strictly
// like one. A run that did real work, timed out or was aborted keeps its status.
bool codebuddyRunRateLimited(const std::string& status, bool resultIsError, int toolUses,
                             std::string_view testedText);

// --- qoderclicn ---------------------------------------------------------------------

// The run's limit: the given timeout, or 20 minutes when it is zero or less.
Duration qoderclicnEffectiveTimeout(Duration timeout);
std::vector<std::string> buildQoderclicnArgs(const std::string& prompt, const std::string& mcpConfigPath,
                                             const tavix::Logger& logger, const ExecOptions& opts);

// --- Cursor -------------------------------------------------------------------------

std::vector<std::string> buildCursorArgs(const std::string& prompt, const tavix::Logger& logger,
                                         const ExecOptions& opts);
// The line without surrounding white space and without a leading "stdout:" or
// "stderr:" label (any case, ":" or "=" optional).
std::string normalizeCursorStreamLine(std::string_view raw);
// The type as diagnostics show it: "unknown" when blank, "invalid" when longer than 64
// bytes or not made of ASCII letters, digits, "-" and "_".
std::string observedCursorEventType(std::string_view type);
std::string cursorUsageModel(std::string_view eventModel, std::string_view configuredModel);
// The error text of a run that ended without a result, with how far the stream got.
std::string cursorFailureDiagnostic(const std::string& message, const tavix::Error& waitErr, bool scanErr,
                                    int eventCount, int invalidCount, const std::string& lastEventType);

struct cursorUsage {
  std::int64_t InputTokens = 0, OutputTokens = 0, CacheReadInputTokens = 0, CacheWriteInputTokens = 0,
               ReasoningOutputTokens = 0;
};
// Each count from the first of its spellings that is not 0; an error when a present
// count is not a number.
tavix::Error decodeCursorUsage(const Json& obj, cursorUsage& out);

}  // namespace tavix::agent
