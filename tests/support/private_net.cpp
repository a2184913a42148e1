#include "support/private_net.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = Errorf("SIOCSIFFLAGS: {}", std::strerror(errno));
  }
  ::close(fd);
  return err;
}

}  // namespace tavix::testsupport
