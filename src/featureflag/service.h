// The question the rest of the system asks: is a named behaviour on, and with which
// variant. A Service asks one provider (in practice a chain) and falls back to the
// caller's default when the flag is unknown.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "featureflag/flag.h"

namespace tavix::featureflag {

// The flag that selects the slim variant of the agent's instruction file and reply
// instructions.
inline constexpr std::string_view kRuntimeBriefSlim = "runtime_brief_slim";

// The decision when no provider knows the flag: the caller's default, "on"/"off".
Decision defaultDecision(std::string_view key, bool def);

struct ServiceOptions {
  std::optional<Logger> logger;
};
using Option = std::function<void(ServiceOptions&)>;
Option WithLogger(Logger logger);

// Immutable after construction; safe for concurrent use.
class Service {
 public:
  explicit Service(std::shared_ptr<const Provider> provider, ServiceOptions opts = {});

  // The provider's decision (with Key set to the asked key), or the default one when
  // there is no provider or it does not know the flag. An error decision is logged
  // as a warning.
  featureflag::Decision Decision(const Context& ctx, std::string_view key, bool def) const;
  bool IsEnabled(const Context& ctx, std::string_view key, bool def) const;

 private:
  std::shared_ptr<const Provider> provider_;
  std::optional<Logger> logger_;
};

std::shared_ptr<const Service> NewService(std::shared_ptr<const Provider> provider,
                                          std::initializer_list<Option> opts = {});

// The same questions of a service that may be absent (the command-line tool builds
// none, and the daemon only from its start on): no service gives the default.
featureflag::Decision Evaluate(const Service* service, const Context& ctx, std::string_view key, bool def);
bool IsEnabled(const Service* service, const Context& ctx, std::string_view key, bool def);

// Asks its providers in order; the first that knows the flag decides.
class ChainProvider : public Provider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<const Provider>> providers);

  std::optional<featureflag::Decision> Lookup(const Context& ctx, std::string_view key) const override;
  std::string Name() const override { return "chain"; }
  std::vector<std::shared_ptr<const Provider>> Providers() const { return providers_; }

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
};

// Absent providers are dropped.
std::shared_ptr<const ChainProvider> NewChainProvider(std::vector<std::shared_ptr<const Provider>> providers);

}  // namespace tavix::featureflag
