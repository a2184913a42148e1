/*
 * Asks a provider about a flag and turns a missing service, a missing provider or an unknown key
 * into the caller's default. The free functions and both forms of IsEnabled end in the same
 * decision path, so the fallback is the same for all of them. An error decision counts as an
 * answer: it is returned as it is, and the default is not used.
 */
#include "featureflag/service.h"

#include <algorithm>
#include <string>

namespace tavix::featureflag {

Decision defaultDecision(std::string_view key, bool def) {
  return featureflag::Decision{std::string(key), def, def ? "on" : "off", Reason::Default, "default"};
}

Option WithLogger(Logger logger) {
  // The logger is copied, not moved, out of the closure, so one option can be applied to several
  // services.
  return [logger = std::move(logger)](ServiceOptions& o) { o.logger = logger; };
}

Service::Service(std::shared_ptr<const Provider> provider, ServiceOptions opts)
    : provider_(std::move(provider)), logger_(std::move(opts.logger)) {}

featureflag::Decision Service::Decision(const Context& ctx, std::string_view key, bool def) const {
  if (!provider_) return defaultDecision(key, def);
  std::optional<featureflag::Decision> d = provider_->Lookup(ctx, key);
  if (!d) return defaultDecision(key, def);
  if (d->Reason == Reason::Error && logger_) {
    logger_->Warn("feature flag provider returned an error decision", {{"key", key}, {"source", d->Source}});
  }
  // Set here because a provider may leave the key empty, as EnvProvider does.
  d->Key = std::string(key);
  return *d;
}

bool Service::IsEnabled(const Context& ctx, std::string_view key, bool def) const {
  return Decision(ctx, key, def).Enabled;
}

std::shared_ptr<const Service> NewService(std::shared_ptr<const Provider> provider,
                                          std::initializer_list<Option> opts) {
  ServiceOptions o;
  for (const Option& opt : opts) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (opt) opt(o);
  }
  return std::make_shared<const Service>(std::move(provider), std::move(o));
}

featureflag::Decision Evaluate(const Service* service, const Context& ctx, std::string_view key, bool def) {
  if (service == nullptr) return defaultDecision(key, def);
  return service->Decision(ctx, key, def);
}

bool IsEnabled(const Service* service, const Context& ctx, std::string_view key, bool def) {
  return Evaluate(service, ctx, key, def).Enabled;
}

ChainProvider::ChainProvider(std::vector<std::shared_ptr<const Provider>> providers)
    : providers_(std::move(providers)) {
  // Removing null entries once here lets Lookup call each provider without a test.
  std::erase(providers_, nullptr);
}

std::optional<featureflag::Decision> ChainProvider::Lookup(const Context& ctx, std::string_view key) const {
  for (const auto& p : providers_) {
    // Any decision ends the search, including off and error ones: an "off" from an earlier
    // provider hides an "on" from a later one.
    if (auto d = p->Lookup(ctx, key)) return d;
  }
  return std::nullopt;
}

std::shared_ptr<const ChainProvider> NewChainProvider(std::vector<std::shared_ptr<const Provider>> providers) {
  return std::make_shared<const ChainProvider>(std::move(providers));
}

}  // namespace tavix::featureflag
