#include "support/private_net.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/process.h"
#include "support/npm_interop.h"

namespace tavix::testsupport {

tavix::Error LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: {}", std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  tavix::Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = Errorf("SIOCGIFFLAGS: {}", std::strerror(errno));
  } else {
    // The flags were read first because SIOCSIFFLAGS replaces the whole set; this way the others
    // stay as they were.
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = Errorf("SIOCSIFFLAGS: {}", std::strerror(errno));
  }
  ::close(fd);
  return err;
}

namespace {

// A nonzero exit becomes an error with the subcommand and the program's error output. args must
// not be empty, since at(0) throws then.
tavix::Error ip(const std::vector<std::string>& args) {
  auto ran = RunProcess(Context::Background(),
                        ProcessSpec{.program = "ip", .args = args, .timeout = std::chrono::seconds(30)});
  if (!ran) return ran.error();
  if (ran->exitCode != 0) return Errorf("ip {}: {}", args.at(0), ran->err);
  return {};
}

}  // namespace

std::string DummyInterfaceSkipReason() {
  if (std::string why = PrivateNetworkSkipReason(); !why.empty()) return why;
  if (!LookPath("ip")) return "the ip program is not installed; no dummy interface can be made";
  // The interface is made in the namespace of this short-lived process and goes away with it, so
  // the caller's own network is not touched.
  auto probe = RunProcess(
      Context::Background(),
      ProcessSpec{.program = "unshare",
                  .args = {"-n", "sh", "-c", "ip link add dummy0 type dummy || ip link add dummy0 type bridge"},
                  .timeout = std::chrono::seconds(30)});
  if (!probe || probe->exitCode != 0) {
    return "no dummy interface (nor a bridge in its place) can be made in a network namespace here: " +
           (probe ? probe->err : probe.error().Message());
  }
  return {};
}

tavix::Error AddDummyInterface(const std::vector<std::string>& cidrs) {
  // A failure of the dummy type is dropped, and only a failure of the bridge is reported.
  if (ip({"link", "add", "dummy0", "type", "dummy"})) {
    if (tavix::Error err = ip({"link", "add", "dummy0", "type", "bridge"})) return err;
  }
  for (const std::string& cidr : cidrs) {
    if (tavix::Error err = ip({"addr", "add", cidr, "dev", "dummy0"})) return err;
  }
  return ip({"link", "set", "dummy0", "up"});
}

// When the add fails, the old address is already gone and is not put back.
tavix::Error MoveDummyAddress(const std::string& fromCidr, const std::string& toCidr) {
  // Removed first: the kernel drops the other addresses of a subnet with its first one.
  if (tavix::Error err = ip({"addr", "del", fromCidr, "dev", "dummy0"})) return err;
  return ip({"addr", "add", toCidr, "dev", "dummy0"});
}

}  // namespace tavix::testsupport
