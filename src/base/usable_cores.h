// How many processors this process may run on: the affinity mask's count (taskset,
// cgroup cpusets, a container's limit), which std::thread::hardware_concurrency does
// not look at: it counts every processor the machine has.
#pragma once

#include <cstddef>

namespace tavix {

// At least 1.
std::size_t UsableCores();

}  // namespace tavix
