// Names the calling thread, so that ps, top, gdb and /proc/<pid>/task/*/comm tell the
// daemon's threads apart. Threads started by a named thread (libcurl's resolver,
// for one) inherit its name until they set their own.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavix {

// The kernel keeps 15 bytes of a name; a longer one is cut there.
inline constexpr std::size_t kThreadNameMax = 15;

// What a thread waiting for its next function is called (OwnedThreads, PooledThread).
inline constexpr std::string_view kIdleThreadName = "idle thread";

void SetThreadName(std::string_view name);

}  // namespace tavix
