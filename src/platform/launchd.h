// launchd, the service manager of macOS that starts the daemon at login. The layer
// runs `launchctl` where it exists; elsewhere every call fails with a clear message.
// Commands take the layer as an interface so that tests put a recording fake in its
// place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavix::platform {

class Launchctl {
 public:
  virtual ~Launchctl() = default;
  // Whether this system has launchd at all.
  virtual bool Supported() const = 0;
  // Runs `launchctl <args...>` under a 15-second deadline, its output discarded; the
  // failure of a non-zero exit, a start failure or the deadline.
  virtual Error Run(const std::vector<std::string>& args) = 0;
};

// The real program on macOS; on other systems Supported() is false and Run fails
// with "launchctl: not supported on this system".
std::shared_ptr<Launchctl> SystemLaunchctl();

// "gui/<real user id>", the domain of the user's login session.
std::string launchdUserDomain();

}  // namespace tavix::platform
