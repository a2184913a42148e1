// The mmx backend: mmx answers one chat request per process and runs no tools, so
// the conversation is kept here. Each turn writes the whole history to a temporary
// file, runs mmx once on it and reads one JSON response; a response that asks for
// tools gets, for every call, an answer that the tool is not available, and the next
// turn runs. Tools are never executed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"

namespace tavix::agent {

class mmxBackend final : public Backend {
 public:
  explicit mmxBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

inline constexpr Duration mmxDefaultTimeout = std::chrono::minutes(20);
inline constexpr int mmxDefaultMaxTurns = 50;
inline Duration mmxRunLimit(Duration timeout) { return timeout > Duration::zero() ? timeout : mmxDefaultTimeout; }

std::vector<std::string> buildMmxArgs(const std::string& messagesFile, const ExecOptions& opts);

// The answer given to the model for one tool call it asked for.
Json mmxToolUnavailableResult(const std::string& callID, const std::string& tool, const Json* input);

// A structured failure printed by mmx: {"error": {"code", "message", "hint"}}.
class mmxExecError final : public ErrorValue {
 public:
  mmxExecError(std::int64_t code, std::string message, std::string hint, tavix::Error exitErr)
      : code_(code), message_(std::move(message)), hint_(std::move(hint)), exitErr_(std::move(exitErr)) {}
  std::string Message() const override;
  tavix::Error Unwrap() const override { return exitErr_; }
  std::int64_t Code() const { return code_; }
  const std::string& Text() const { return message_; }

 private:
  std::int64_t code_;
  std::string message_, hint_;
  tavix::Error exitErr_;
};

// The structured error in mmx's output, when there is one with a message.
std::optional<tavix::Error> mmxErrorFromOutput(std::string_view out, const tavix::Error& exitErr);
// Classification of a structured error (only the error itself, not a wrapped one):
// by code, or by whole phrases of the message, never by parts of other words.
bool isMmxRateLimit(const tavix::Error& err);
bool isMmxAuthError(const tavix::Error& err);

// The first n bytes and "..." when the text is longer.
std::string truncateMmx(std::string_view text, std::size_t n);

}  // namespace tavix::agent
