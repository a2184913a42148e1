#include "base/usable_cores.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

namespace tavix {

std::size_t UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // A mask larger than cpu_set_t (over 1024 processors): the machine's count.
#endif
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace tavix
