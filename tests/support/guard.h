// Bounds a test waits within for what must happen: a last guard against a hang, never
// a check of speed. A sanitizer build runs several times slower, and under a loaded
// machine a large input can outlast a bound that is generous for the plain build, so
// there every guard is five times as long (still within ctest's own bound).
#pragma once

#include <chrono>

namespace tavix::testsupport {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kGuardScale = 5;
#else
inline constexpr int kGuardScale = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Guard(std::chrono::duration<Rep, Period> d) {
  return d * kGuardScale;
}

}  // namespace tavix::testsupport
