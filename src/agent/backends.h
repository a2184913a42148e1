// The backend records that New makes, for code (and tests) that need to look inside
// them. Callers outside the agent package only see Backend.
#pragma once

#include <string>

#include "agent/agent.h"
#include "agent/kinds.h"

namespace tavix::agent {

// The record of a kind whose program driver is not part of this build. It holds its
// Config (and, for the OpenClaw family, its provider name) like every backend, and
// its Execute fails at once without starting anything.
class unavailableBackend final : public Backend {
 public:
  unavailableBackend(const agentKind& row, Config cfg) : row_(row), cfg_(std::move(cfg)) {}

  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;

  std::string_view kind() const { return row_.name; }
  std::string_view defaultExecutable() const { return row_.executable; }
  const std::string providerName() const { return std::string(row_.providerName); }
  const Config& config() const { return cfg_; }

 private:
  const agentKind& row_;
  Config cfg_;
};

}  // namespace tavix::agent
