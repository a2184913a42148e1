// A daemon instance of a test's own for the tests that start the built executable: a
// configuration path below the test's temporary home whose health port nobody holds,
// so that parallel tests (and daemons of other instances on this machine) never meet.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "daemon/state/start_overrides.h"

namespace tavix::testsupport {

inline bool LoopbackPortFree(std::int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A configuration path below `home` whose instance port is the band's start plus
// `slot`: a directory name of letters brings the path's byte sum to that residue.
inline std::string ConfigPathForPortSlot(const std::string& home, int slot) {
  const std::string tail = "/config.json";
  int sum = 0;
  for (char c : home + "/" + tail) sum += static_cast<unsigned char>(c);
  int need = ((slot - sum) % 1000 + 1000) % 1000 + 1000;  // 1000..1999: always reachable
  const int n = (need + 121) / 122;                        // letters of 'a'..'z' (97..122)
  std::string name(static_cast<std::size_t>(n), 'a');
  need -= 97 * n;
  for (char& c : name) {
    const int add = std::min(need, 25);
    c = static_cast<char>('a' + add);
    need -= add;
  }
  return home + "/" + name + tail;
}

struct DaemonInstancePath {
  std::string configPath;
  std::int64_t port = 0;  // 0: none was free
};

// The port comes from the bytes of the configuration path, and temporary homes differ
// in a few bytes only, so the path is chosen for a port spread by this process's pid:
// tests running at the same time start from different ports instead of racing for one.
inline DaemonInstancePath ChooseFreeDaemonInstance(const std::string& home) {
  for (int i = 0; i < 200; ++i) {
    std::string candidate = ConfigPathForPortSlot(home, (::getpid() + 37 * i) % 1000);
    std::int64_t p = daemon::healthPortForInstance("", candidate);
    if (LoopbackPortFree(p)) return {candidate, p};
  }
  return {};
}

}  // namespace tavix::testsupport
