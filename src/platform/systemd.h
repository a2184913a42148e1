// The systemd user manager, which starts the daemon at login on Linux. The layer runs
// `systemctl --user` as found on the PATH of the environment it is given, with that
// environment (the user manager is reached through its session variables).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace tavix::platform {

class SystemctlUser {
 public:
  virtual ~SystemctlUser() = default;
  // Whether this is Linux with a `systemctl` program on the PATH.
  virtual bool Supported() const = 0;
  // Runs `systemctl --user <args...>` under a 15-second deadline; the failure of a
  // non-zero exit (with what systemctl said on standard error), a start failure or
  // the deadline.
  virtual Error Run(const std::vector<std::string>& args) = 0;
};

std::shared_ptr<SystemctlUser> SystemSystemctlUser(const Env& env);

}  // namespace tavix::platform
