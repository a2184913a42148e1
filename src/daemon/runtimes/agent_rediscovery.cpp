// Agent programs installed after start: the rediscovery loop probes again, adds the
// providers it finds and has the workspaces that lack a runtime for them registered,
// backing off while registering gains nothing.
#include <algorithm>

#include "base/clock_wait.h"
#include "base/strings.h"
#include "daemon/runtimes/agent_catalog.h"

namespace tavix::daemon {

namespace {

constexpr Duration kAgentDiscoveryInterval = std::chrono::minutes(2);
constexpr Duration kAgentDiscoveryMaxBackoff = std::chrono::minutes(30);

}  // namespace

std::vector<std::string> AgentCatalog::refreshAgentAvailability() {
  AgentMap probed = deps_.programs->probeAgentCLIs(deps_.env);
  std::shared_ptr<const AgentMap> current = agents();
  std::vector<std::string> gained;
  for (const auto& [provider, entry] : probed)
    if (!current->count(provider)) gained.push_back(provider);
  if (gained.empty()) return gained;
  auto next = std::make_shared<AgentMap>(*current);
  for (const std::string& provider : gained) (*next)[provider] = probed.at(provider);
  agentsAvailable_.store(std::move(next));
  deps_.logger.Info("agent CLI discovered after startup", {{"providers", JoinStrings(gained, ",")}});
  return gained;  // map keys: already sorted
}

Duration AgentCatalog::agentDiscoveryStep(const Context& ctx, SteadyTime tick, Duration backoff,
                                          SteadyTime& nextAttempt) {
  std::vector<std::string> gained = refreshAgentAvailability();
  std::vector<std::string> missing = runtimes_->providersMissingRuntimes();
  if (missing.empty()) return Duration::zero();
  if (gained.empty() && tick < nextAttempt) return backoff;
  runtimes_->convergeRuntimeRegistrations(ctx);
  if (runtimes_->providersMissingRuntimes().size() < missing.size()) {
    backoff = Duration::zero();
  } else {
    backoff = backoff == Duration::zero() ? kAgentDiscoveryInterval
                                          : std::min(backoff * 2, std::chrono::duration_cast<Duration>(kAgentDiscoveryMaxBackoff));
  }
  nextAttempt = tick + backoff;
  return backoff;
}

void AgentCatalog::agentDiscoveryLoop(const Context& ctx) {
  Duration backoff = Duration::zero();
  // On the steady reading: a step of the wall clock must not stretch the back-off.
  SteadyTime nextAttempt{};
  while (selectOnClock(*deps_.clock, ctx, kAgentDiscoveryInterval, {})) {
    backoff = agentDiscoveryStep(ctx, deps_.clock->Steady(), backoff, nextAttempt);
  }
}

}  // namespace tavix::daemon
