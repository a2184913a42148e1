// What the daemon itself lends its components: its pool of short tasks, its root
// context, the claim gate of the first flag snapshot and the control server's address
// for the agents' environment. The daemon implements it (daemon.h); a component takes
// it once, as a pointer that outlives the component, and tests hand in a fake.
//
// Threads. Every member may be called from any thread, several at once. goAsync's
// tasks run on threads the daemon owns and joins at its stop. Locks: the daemon's own
// (the control address under its control lock); a caller holds none of the
// daemon's, and no member calls a component back.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"

namespace tavix::daemon {

class daemonServices {
 public:
  virtual ~daemonServices() = default;
  // Starts `fn` as a short task of the daemon, on a thread joined by its stop.
  virtual void goAsync(std::string name, std::function<void()> fn) = 0;
  // The context of the whole run, which ends when the daemon stops; set by Run before
  // it starts any thread, and only read afterwards.
  virtual Context rootContext() const = 0;
  // Opens the claim gate once the first flag snapshot was applied; later calls do
  // nothing.
  virtual void featureFlagsApplied() = 0;
  // The bound control port and secret, as the agent's environment carries them;
  // empty before the port is bound.
  virtual std::map<std::string, std::string> controlEnvForAgents() const = 0;
};

}  // namespace tavix::daemon
