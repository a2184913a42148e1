// Bringing the server's set of runtimes back in line: a runtime the server deleted is
// pruned and its workspace re-registered (bursts coalesce into one registration), and
// agent programs installed after start are found and registered.
#include <algorithm>

#include "base/strings.h"
#include "daemon/daemon.h"

namespace tavix::daemon {

namespace {

constexpr Duration kAgentDiscoveryInterval = std::chrono::minutes(2);
constexpr Duration kAgentDiscoveryMaxBackoff = std::chrono::minutes(30);

}  // namespace

std::vector<std::string> Daemon::refreshAgentAvailability() {
  AgentMap probed = probeAgentCLIs_ ? probeAgentCLIs_(env_) : DefaultAgentDiscovery().probeAgentCLIs(env_);
  std::shared_ptr<const AgentMap> current = agents();
  std::vector<std::string> gained;
  for (const auto& [provider, entry] : probed)
    if (!current->count(provider)) gained.push_back(provider);
  if (gained.empty()) return gained;
  auto next = std::make_shared<AgentMap>(*current);
  for (const std::string& provider : gained) (*next)[provider] = probed.at(provider);
  agentsAvailable_.store(std::move(next));
  logger_.Info("agent CLI discovered after startup", {{"providers", joinIDs(gained)}});
  return gained;  // map keys: already sorted
}

Duration Daemon::agentDiscoveryStep(const Context& ctx, SysTime tick, Duration backoff, SysTime& nextAttempt) {
  std::vector<std::string> gained = refreshAgentAvailability();
  std::vector<std::string> missing = providersMissingRuntimes();
  if (missing.empty()) return Duration::zero();
  if (gained.empty() && tick < nextAttempt) return backoff;
  convergeRuntimeRegistrations(ctx);
  if (providersMissingRuntimes().size() < missing.size()) {
    backoff = Duration::zero();
  } else {
    backoff = backoff == Duration::zero() ? kAgentDiscoveryInterval
                                          : std::min(backoff * 2, std::chrono::duration_cast<Duration>(kAgentDiscoveryMaxBackoff));
  }
  nextAttempt = tick + backoff;
  return backoff;
}

void Daemon::agentDiscoveryLoop(const Context& ctx) {
  Duration backoff = Duration::zero();
  SysTime nextAttempt{};
  while (loopWait(ctx, kAgentDiscoveryInterval, {})) {
    backoff = agentDiscoveryStep(ctx, clock_->Now(), backoff, nextAttempt);
  }
}

}  // namespace tavix::daemon
