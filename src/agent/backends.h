// The backend records that New makes, for code (and tests) that need to look inside
// them. Callers outside the agent package only see Backend.
#pragma once

#include <string>

#include "agent/agent.h"

namespace tavix::agent {

// The factory's table row of one kind.
struct backendKind {
  const char* kind;
  const char* defaultExecutable;  // used when Config::ExecutablePath is empty
  // The OpenClaw family's provider name ("" behaves as openclaw).
  const char* providerName;
  // Whether New itself fills ExecutablePath with the default (the desktop agents);
  // every other backend substitutes its default when it starts.
  bool newFillsExecutable;
};

// Every kind New accepts, in the order of SupportedTypes with `ziverer` last; nullptr
// for any other kind.
const backendKind* findBackendKind(std::string_view kind);

// The record of a kind whose program driver is not part of this build. It holds its
// Config (and, for the OpenClaw family, its provider name) like every backend, and
// its Execute fails at once without starting anything.
class unavailableBackend final : public Backend {
 public:
  unavailableBackend(const backendKind& row, Config cfg) : row_(row), cfg_(std::move(cfg)) {}

  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;

  const char* kind() const { return row_.kind; }
  const char* defaultExecutable() const { return row_.defaultExecutable; }
  const std::string providerName() const { return row_.providerName; }
  const Config& config() const { return cfg_; }

 private:
  const backendKind& row_;
  Config cfg_;
};

}  // namespace tavix::agent
