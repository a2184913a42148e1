// Runs a piece of a test on a thread held to a few of the processors the test may use,
// as `taskset -c` holds a process: the threads it starts inherit the mask, and the
// test's own mask stays as it was. Linux only: elsewhere nothing is held (RunPinned
// is false).
#pragma once

#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

namespace tavix::testsupport {

// The number of processors the calling thread may run on.
inline int AllowedProcessors() {
#if defined(__linux__)
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) == 0) return CPU_COUNT(&all);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Runs `body` on a thread held to the first `count` processors of the calling
// thread's mask; false (and `body` not run) when there are fewer, the mask cannot be
// set, or the system has no masks.
template <typename Body>
bool RunPinned(int count, Body&& body) {
#if defined(__linux__)
  cpu_set_t all, some;
  CPU_ZERO(&all);
  CPU_ZERO(&some);
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < count) return false;
  for (int c = 0, added = 0; c < CPU_SETSIZE && added < count; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++added;
    }
  }
  bool ran = false;
  std::thread t([&] {
    if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
    ran = true;
    body();
  });
  t.join();
  return ran;
#else
  (void)count;
  (void)body;
  return false;
#endif
}

}  // namespace tavix::testsupport
