// The agent catalogue: which agent programs this machine has and what the daemon
// offers the server as runtimes. It owns the available-agent map (the start-up probe,
// widened by rediscovery), the detected agent versions, the agents skipped at the last
// detection with their reasons, the programs adopted after a pinned path vanished (one
// lookup per provider at a time), and how each runtime profile offered from here is
// launched. It probes built-in agents, turns a workspace's runtime profiles into
// descriptors, and runs one step of the rediscovery loop.
//
// What it may call: the agent and profile helpers of this folder and of state/, the
// version queries of agent/, the server's profile list of AgentCatalogDeps, the
// machine's agent programs (agentProgramLookup: the rediscovery's probe, a vanished
// program, the ZCode desktop application and bridge; the process-wide discovery by
// default), and the runtime index it is connected to (catalogRuntimes: which profile
// a runtime stands for, and the registrations of the workspaces). It knows nothing
// else of the daemon. It is the task runner's agent table (runnerAgentTable of
// ports/task_neighbours.h).
//
// Threads. It starts none of its own but the short probe workers of one detection,
// joined before detectBuiltinRuntimes returns. The workspace sync, the registrations,
// the task workers, the server jobs and the health route call it at once; the
// rediscovery loop runs agentDiscoveryLoop on a thread its caller owns. The program
// lookups are called from all of these, several at once (the process-wide discovery
// keeps its login-shell cache under its own lock).
//
// Locks (never two held together; none is held across a probe or a server call):
//  - versionsMu_ (shared): agentVersions_.
//  - skippedAgentsMu_ (shared): skippedAgents_.
//  - resolvedPathsMu_ (shared): resolvedPaths_; healGroup_ lets one lookup per provider
//    run while the others wait for its answer.
//  - profileLaunchMu_: profileLaunchSpecs_.
//  - agentsAvailable_ is an atomic pointer to a map never changed once published.
//  - deps_ is fixed at construction and only read afterwards; runtimes_ is connected
//    before the daemon runs and only read afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/version.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "daemon/serverlink/registration.h"
#include "daemon/ports/job_neighbours.h"
#include "daemon/ports/task_neighbours.h"
#include "daemon/ports/catalog_runtimes.h"
#include "daemon/state/agent_discovery.h"
#include "daemon/ports/workspace_agents.h"

namespace tavix::daemon {

// A registration descriptor: a built-in or profile runtime, or a failed profile.
using runtimeDescriptor = std::map<std::string, std::string>;

// How a runtime profile offered as a runtime is launched on this machine.
using profileLaunchSpec = runtimeProfileLaunch;

// An executable adopted after the pinned one vanished.
struct healedAgent {
  std::string path;
  std::string version;
};

// The machine's ZCode desktop application ("" when absent) and whether its bridge
// program can be found.
std::string defaultZcodeDesktopApp(const Env& env);
bool defaultZcodeBridgeAvailable(const Env& env);

// How the agent programs of this machine are looked for: every supported program (the
// rediscovery's probe), one vanished command again, the ZCode desktop application
// ("" when absent) and whether its bridge program can be found. Safe from several
// threads at once.
class agentProgramLookup {
 public:
  virtual ~agentProgramLookup() = default;
  virtual AgentMap probeAgentCLIs(const Env& env) const = 0;
  virtual std::optional<std::string> reresolveAgentCommand(const Env& env, std::string_view command) const = 0;
  virtual std::string zcodeDesktopApp(const Env& env) const = 0;
  virtual bool zcodeBridgeAvailable(const Env& env) const = 0;
};
// The process-wide discovery (DefaultAgentDiscovery, whose cache the start-up probe
// shares) and the ZCode lookups above.
std::shared_ptr<const agentProgramLookup> machineAgentPrograms();

struct AgentCatalogDeps {
  Env env;
  std::shared_ptr<Clock> clock;  // empty: the system clock
  Logger logger;
  // The agent programs found at start.
  AgentMap agents;
  // Suffixed to every runtime name; "" adds nothing.
  std::string deviceName;
  // The user's pins of runtime profiles to executables of this machine.
  std::map<std::string, std::string> profileCommandOverrides;
  // How long a version query may take.
  agent::VersionProbeLimits versionLimits;
  // The rediscovery probe, where a vanished agent program is looked for again and the
  // ZCode lookups; empty: machineAgentPrograms.
  std::shared_ptr<const agentProgramLookup> programs;
  // The workspace's runtime profiles as the server lists them.
  std::function<Result<RuntimeProfilesResponse>(const Context& ctx, const std::string& workspaceID)>
      fetchRuntimeProfiles;
};

class AgentCatalog final : public runnerAgentTable, public workspaceAgents, public jobAgents {
 public:
  explicit AgentCatalog(AgentCatalogDeps deps);
  AgentCatalog(const AgentCatalog&) = delete;
  AgentCatalog& operator=(const AgentCatalog&) = delete;
  // The runtime index (catalog_runtimes.h): which profile a runtime stands for, and
  // the registrations of the workspaces. Connected once, before the daemon runs (the
  // index is built on the catalogue, so it cannot come with the deps); it outlives
  // the catalogue.
  void connectRuntimes(catalogRuntimes* runtimes) { runtimes_ = runtimes; }

  // The available agents; the map pointed to never changes.
  std::shared_ptr<const AgentMap> agents() const override;
  // The last version detected for the provider; "" when none was.
  std::string agentVersion(const std::string& provider) const override;
  void setAgentVersion(const std::string& provider, const std::string& version);

  // Probes every available agent (at most eight at once) and describes those whose
  // version passes; the others become the skipped agents. A ZCode desktop application
  // without its bridge is described too, so the server can tell what to install.
  std::vector<runtimeDescriptor> detectBuiltinRuntimes(const Context& ctx) override;
  // The agents skipped at the last detection with why; none when every agent passed.
  std::optional<std::map<std::string, std::string>> skippedAgentsSnapshot() const;
  void setSkippedAgents(std::map<std::string, std::string> skipped);

  // The entry to launch: the adopted program when the pinned one vanished, with its
  // version (the version detected for the provider otherwise).
  std::pair<AgentEntry, std::string> resolveAgentEntry(const Context& ctx, const std::string& provider,
                                                       const AgentEntry& entry) override;

  // Appends the workspace's usable runtime profiles to `runtimes` and the refused ones
  // to `failedProfiles`, recording how each usable one is launched; the signature of
  // the profile set, "" when the list could not be fetched.
  std::string appendProfileRuntimes(const Context& ctx, const std::string& workspaceID,
                                    std::vector<runtimeDescriptor>& runtimes,
                                    std::vector<runtimeDescriptor>& failedProfiles) override;
  void recordProfileLaunch(const std::string& profileID, const std::string& path, const std::string& version,
                           const std::vector<std::string>& fixedArgs);
  // How the runtime is launched when it stands for a runtime profile offered here.
  std::optional<profileLaunchSpec> customProfileLaunchForRuntime(const std::string& runtimeID) const override;

  // Probes the agent programs again and adds the providers found since; their names,
  // sorted.
  std::vector<std::string> refreshAgentAvailability() override;
  // The program of the provider's entry (the available agents', else the configured
  // ones), healed when its pinned path vanished; nothing when no entry names it.
  std::optional<std::string> agentPath(const Context& ctx, const std::string& provider) override;
  // Every two minutes until ctx ends: one discovery step.
  void agentDiscoveryLoop(const Context& ctx);
  // One tick of the rediscovery loop at `tick`: registers what a workspace lacks when
  // an agent appeared or the backoff ran out; the backoff for the next ones (2 min
  // doubled to 30 min while the registrations gain nothing, 0 when nothing is missing
  // or something was gained).
  Duration agentDiscoveryStep(const Context& ctx, SteadyTime tick, Duration backoff, SteadyTime& nextAttempt);

 private:
  struct probeResult {
    std::string version;
    std::string skipReason;
    bool ok = false;
  };
  probeResult probeBuiltinRuntime(const Context& ctx, const std::string& provider, const AgentEntry& entry);
  std::optional<healedAgent> healAgentPath(const Context& ctx, const std::string& provider,
                                           const std::string& command);
  // The agent program's version, queried in the credential-free probe environment.
  Result<std::string> detectVersion(const Context& ctx, const std::string& path) const;
  // The display name with the device-name suffix.
  std::string runtimeDisplayName(const std::string& baseName) const;

  const AgentCatalogDeps deps_;
  catalogRuntimes* runtimes_ = nullptr;  // connected before the daemon runs
  std::atomic<std::shared_ptr<const AgentMap>> agentsAvailable_;
  mutable std::shared_mutex versionsMu_;
  std::map<std::string, std::string> agentVersions_;
  mutable std::shared_mutex skippedAgentsMu_;
  std::map<std::string, std::string> skippedAgents_;
  mutable std::shared_mutex resolvedPathsMu_;
  std::map<std::string, healedAgent> resolvedPaths_;
  SingleFlight<std::optional<healedAgent>> healGroup_;
  mutable std::mutex profileLaunchMu_;
  std::map<std::string, profileLaunchSpec> profileLaunchSpecs_;
};

}  // namespace tavix::daemon
