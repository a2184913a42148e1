// What the agent catalogue needs of the runtime index: which runtime profile a
// runtime stands for, the providers with a program here that some watched workspace
// has no built-in runtime for, and the registration of those runtimes. Implemented by
// the watched workspaces (workspaces/workspaces.h); called from task runs (the
// profile of a runtime) and from the rediscovery loop.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace tavix::daemon {

class catalogRuntimes {
 public:
  virtual ~catalogRuntimes() = default;
  // The runtime profile the runtime stands for; "" for a built-in runtime or one the
  // index does not hold.
  virtual std::string runtimeProfileID(const std::string& runtimeID) const = 0;
  // Sorted.
  virtual std::vector<std::string> providersMissingRuntimes() const = 0;
  // Registers the detected built-in runtimes that watched workspaces lack.
  virtual void convergeRuntimeRegistrations(const Context& ctx) = 0;
};

}  // namespace tavix::daemon
