// What the watched workspaces need of the agent catalogue: the agents available now,
// the built-in runtimes this machine can offer, and the runtimes of a workspace's
// runtime profiles. Implemented by the agent catalogue (runtimes/agent_catalog.h);
// called from the workspace sync and the runtime-gone recovery, never under the
// workspaces' own locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/state/agent_discovery.h"

namespace tavix::daemon {

class workspaceAgents {
 public:
  using runtimeDescriptor = std::map<std::string, std::string>;
  virtual ~workspaceAgents() = default;
  // The agents available now; the map pointed to never changes.
  virtual std::shared_ptr<const AgentMap> agents() const = 0;
  // The built-in runtimes this machine can offer, detected afresh at each call.
  virtual std::vector<runtimeDescriptor> detectBuiltinRuntimes(const Context& ctx) = 0;
  // Adds the workspace's runtime profiles to `runtimes` or `failedProfiles`; the
  // signature of the profile set it saw.
  virtual std::string appendProfileRuntimes(const Context& ctx, const std::string& workspaceID,
                                            std::vector<runtimeDescriptor>& runtimes,
                                            std::vector<runtimeDescriptor>& failedProfiles) = 0;
};

}  // namespace tavix::daemon
