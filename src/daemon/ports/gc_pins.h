// What garbage collection needs of the running tasks' pins: whether a task holds an
// environment root, and the reservations of a root or a Codex session store that no
// task holds, taken before it is deleted. Implemented by the environment-root pins
// (runner/env_root_pins.h); called from the collector's loop.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace tavix::daemon::gc {

// A reservation: the function ends it (and wakes the marks waiting on it); the flag
// says whether it was granted.
using Reservation = std::pair<std::function<void()>, bool>;

class Pins {
 public:
  virtual ~Pins() = default;
  virtual bool isActiveEnvRoot(const std::string& root) = 0;
  virtual Reservation reserveEnvRootForGC(const std::string& root) = 0;
  virtual Reservation reserveCodexStoreForDeletion(const std::string& store) = 0;
};

}  // namespace tavix::daemon::gc
