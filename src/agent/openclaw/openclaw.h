// The OpenClaw family backend: the `openclaw` command-line agent and the two desktop
// agents built on it (`vazazodiv`, `ziverer`). One child per prompt ("agent --json
// --message <prompt>"), gated by the program's version; its standard output is read
// whole once the child is done and interpreted as one final JSON object, JSON event
// lines, or plain text.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/diagnostics.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::agent {

class openclawBackend final : public Backend {
 public:
  // `provider` is "" for openclaw and vazazodiv (every text then says "openclaw") and
  // "ziverer" for that desktop agent.
  openclawBackend(Config cfg, std::string provider) : cfg(std::move(cfg)), provider(std::move(provider)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  std::string providerName() const { return provider.empty() ? "openclaw" : provider; }
  const Config& config() const { return cfg; }

 private:
  Config cfg;
  std::string provider;
};

inline constexpr std::string_view openclawMinVersion = "2026.5.5";
inline constexpr std::string_view ziverERMinVersion = "1.5.0";

std::vector<std::string> buildOpenclawArgs(const std::string& prompt, const std::string& sessionID,
                                           const tavix::Logger& logger, const ExecOptions& opts);
std::vector<std::string> buildZiverERArgs(const std::string& prompt, const std::string& sessionID,
                                          const tavix::Logger& logger, const ExecOptions& opts);

// What the program said about its failure on standard output, where current
// versions write it: the message of a JSON answer {"ok":false,"error":{"message":...}}
// (with its issues' paths and messages), else the output's last non-empty line. Escape
// sequences removed, credentials redacted, at most kOpenclawMessageMax bytes; "" when
// there is nothing.
inline constexpr std::size_t kOpenclawMessageMax = 500;
std::string openclawFailureMessage(std::string_view output);

// -1, 0 or 1; parts that do not parse count as 0.
int compareOpenclawVersion(std::string_view a, std::string_view b);
// The first "N.N.N" in the text, or "".
std::string parseOpenclawVersion(std::string_view output);
// Errors of the gate itself from what `--version` printed (or failed with): the text
// the program gave, the run's error.
tavix::Error openclawVersionGate(std::string_view output, const tavix::Error& runErr);
tavix::Error ziverERVersionGate(std::string_view output, const tavix::Error& runErr);
// Run `<executable> --version` and apply the gate. The desktop agent's passing
// versions are remembered per executable and file modification time; a failing one
// is asked again next time, so an upgrade is seen without a restart.
tavix::Error checkOpenclawVersion(const Context& ctx, const std::string& executable,
                                  const std::vector<std::string>& env);
tavix::Error checkZiverERVersion(const Context& ctx, const std::string& executable,
                                 const std::vector<std::string>& env);
// Forgets the remembered desktop-agent versions (tests).
void resetZiverERVersionCache();

struct openclawPayload {
  std::string text;
};

struct openclawResult {
  std::vector<openclawPayload> payloads;
  bool hasPayloads = false;  // the key held an array (an empty one counts)
  std::int64_t durationMs = 0;
  Json agentMeta;  // null when absent
};

struct openclawError {
  std::string name, dataMessage, message;
  bool hasData = false;
  std::string text() const;
};

struct openclawEvent {
  std::string type, sessionId, text, tool, callId, phase, message;
  Json input;  // null when absent
  Json usage;  // null when absent
  bool hasError = false;
  openclawError error;
  std::string errorMessage() const;
};

struct openclawEventResult {
  std::string status, errMsg, output, sessionID;
  TokenUsage usage;
  std::string model;
};

std::optional<openclawEvent> tryParseOpenclawEvent(std::string_view line);
std::optional<openclawResult> tryParseOpenclawResult(std::string_view text);
std::optional<openclawResult> parseWholeBufferOpenclawResult(std::string_view bytes);
TokenUsage parseOpenclawUsage(const Json& usage);

// Interprets the program's whole standard output; messages go to `emit` in output order.
openclawEventResult processOpenclawOutput(std::string_view out, const std::function<void(Message)>& emit,
                                          const tavix::Logger& logger);
openclawEventResult buildOpenclawEventResult(const openclawResult& r, const std::function<void(Message)>& emit,
                                             std::string& builder);

// Standard error of the child: logged behind a prefix and its last bytes kept for the
// error text.
class capturingLogWriter final : public Writer {
 public:
  capturingLogWriter(tavix::Logger logger, std::string prefix, std::size_t maxLen)
      : logger_(std::move(logger)), prefix_(std::move(prefix)), maxLen_(maxLen) {}
  tavix::Error Write(std::string_view data) override;
  // The last line kept, without colour codes, cut to 200 bytes and "…".
  std::string tail() const;

 private:
  tavix::Logger logger_;
  std::string prefix_;
  std::size_t maxLen_;
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace tavix::agent
