// The OpenCode family: OpenCode and its reduced twin DevEco run once per turn as
// "<program> run --format json ... <prompt>" and write one JSON event per line. The
// two backends share the event reader and the launch; OpenCode alone gets an MCP
// configuration, an approval mapping, step bookkeeping and display events.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::agent {

class opencodeBackend final : public Backend {
 public:
  explicit opencodeBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  // The command line without the executable; logs what it leaves out and emits the
  // "approval_degraded" display event for a "prompt" policy.
  std::vector<std::string> buildRunArgs(const std::string& prompt, const ExecOptions& opts) const;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

class devecoBackend final : public Backend {
 public:
  explicit devecoBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  std::vector<std::string> buildRunArgs(const std::string& prompt, const ExecOptions& opts) const;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// SIGTERM to SIGKILL of a stopped run's process group: the value when positive, else
// 5 s. Tests shorten it.
extern std::atomic<std::int64_t> opencodeTerminateGraceNanos;
extern std::atomic<std::int64_t> devecoTerminateGraceNanos;
Duration opencodeTerminateGrace();
Duration devecoTerminateGrace();

// --- events ---------------------------------------------------------------------------

// What the reader hands to the worker.
struct eventResult {
  std::string status = "completed";
  std::string errMsg;
  std::string output;
  std::string sessionID;
  TokenUsage usage;
  bool noTerminalSignal = false;
};

// Which of the two programs the reader reads for: DevEco's reader keeps no step or
// tool-call bookkeeping and emits no display events.
enum class opencodeFlavor { OpenCode, DevEco };

// Reads one run's event lines from `next` (a line at a time, nullopt at the end) until
// the stream ends. Messages are offered to `messages` without waiting.
using opencodeLineSource = std::function<tavix::Result<std::optional<std::string_view>>()>;
eventResult processOpencodeEvents(opencodeFlavor flavor, const opencodeLineSource& next, Queue<Message>& messages,
                                  const TraceCallback& trace, const tavix::Logger& logger);

// The state's "input" decoded as an object; null when absent or not an object.
Json inputFromToolState(const Json* state);
// Absent → "", a string → itself, anything else → its compact JSON.
std::string extractToolOutput(const Json* output);

std::string opencodeDisplayKind(std::string_view tool, const Json& input);
std::string opencodeToolTitle(std::string_view tool, const Json& input);
std::string opencodeCommandDisplayContent(std::string_view tool, const Json& input);
std::string opencodePathSummary(const Json& input);
std::string opencodeCommandSummary(const Json& input);
Json opencodeDisplayMetadata(std::string_view tool, std::string_view callID, const Json& input);

// --- MCP configuration ----------------------------------------------------------------

// The run's MCP configuration ("mcpServers" in the common notation and OpenCode's own
// "mcp") as the text of OPENCODE_CONFIG_CONTENT: {"mcp": {name: entry}}, compact,
// keys sorted. Empty when there is nothing to configure.
tavix::Result<std::string> buildOpenCodeMCPConfigContent(std::string_view raw);
tavix::Result<std::map<std::string, Json>> translateMCPConfigForOpenCode(std::string_view raw);
tavix::Result<Json> validateOpenCodeNativeMCPEntry(const std::string& name, const Json& entry);
tavix::Result<Json> translateMCPServerForOpenCode(const std::string& name, const Json& server);

// --- DevEco model discovery -------------------------------------------------------------

struct devecoModel {
  std::string ID, Label, Provider;
  friend bool operator==(const devecoModel&, const devecoModel&) = default;
};
// The "provider/model" words that begin the lines of "deveco models", each once.
std::vector<devecoModel> parseDevecoModels(std::string_view text);
// Runs "<exe> models" (15 s at most, killed with its group then; `env` as the child's
// whole environment when given); an empty list for any failure.
std::vector<devecoModel> discoverDevecoModels(const Context& ctx, const std::string& executable,
                                              const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace tavix::agent
