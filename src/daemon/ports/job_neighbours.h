// What the server jobs need of their neighbours: the runtime index (a runtime's
// record, and the registration of new built-in runtimes after an install),
// implemented by the watched workspaces (workspaces/workspaces.h), and the agent
// programs (the program of a provider, and the rediscovery after an install),
// implemented by the agent catalogue (runtimes/agent_catalog.h). Called from the
// jobs' short tasks, several at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/serverlink/registration.h"

namespace tavix::daemon {

class jobRuntimes {
 public:
  virtual ~jobRuntimes() = default;
  // The runtime's record; nothing once it left the index.
  virtual std::optional<Runtime> findRuntime(const std::string& runtimeID) const = 0;
  virtual void convergeRuntimeRegistrations(const Context& ctx) = 0;
};

class jobAgents {
 public:
  virtual ~jobAgents() = default;
  // The agent program of the provider, healed when its pinned path vanished; nothing
  // when no such program is known.
  virtual std::optional<std::string> agentPath(const Context& ctx, const std::string& provider) = 0;
  // Probes the agent programs again; the providers that became available, sorted.
  virtual std::vector<std::string> refreshAgentAvailability() = 0;
};

}  // namespace tavix::daemon
