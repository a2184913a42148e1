// How many processors this process may run on: on Linux the affinity mask's count
// (taskset, a cgroup cpuset), which std::thread::hardware_concurrency does not look at:
// it counts every processor the machine has online. Elsewhere that count.
#pragma once

#include <cstddef>

namespace tavix {

// At least 1.
std::size_t UsableCores();

}  // namespace tavix
