// The ACP backends that run on the shared ACP run with a bounded shutdown: their
// whole shutdown fits one short deadline and the notification gate closes behind it,
// so an agent whose descendants keep its output open never holds a task up.
#pragma once

#include "agent/acp/acp.h"

namespace tavix::agent {

class qoderBackend final : public Backend {
 public:
  explicit qoderBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};

class traecliBackend final : public Backend {
 public:
  explicit traecliBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};

// The variant each of them runs (also for tests that want to look at it).
acpVariant qoderVariant();
acpVariant traecliVariant();

}  // namespace tavix::agent
