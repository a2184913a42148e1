// Acting as another user of the machine: the way to run a program as the unprivileged
// user "nobody", for the tests of what the daemon lets other local users do.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace tavix::cmd::testing {

// The command prefix that runs a program as "nobody", or empty when this machine (or
// this test's user) cannot.
inline std::vector<std::string> asNobody() {
  if (::geteuid() != 0) return {};
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    const std::string setpriv = std::string(dir) + "setpriv";
    if (::access(setpriv.c_str(), X_OK) == 0) {
      return {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }
  }
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    const std::string runuser = std::string(dir) + "runuser";
    if (::access(runuser.c_str(), X_OK) == 0) return {runuser, "-u", "nobody", "--"};
  }
  return {};
}

}  // namespace tavix::cmd::testing
