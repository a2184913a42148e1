// A time source and its waits, behind an interface so that tests can run
// retry schedules and timed loops on a fake clock without sleeping.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tavix {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time now: for times that are reported or stored. It may step back
  // or forward (a correction, a manual change), so no interval or deadline is
  // measured on it.
  virtual SysTime Now() const = 0;
  // A reading that only moves forward, for intervals and deadlines; its epoch means
  // nothing.
  virtual SteadyTime Steady() const = 0;
  // Waits `d` or until the context ends: empty once the whole time passed, else the
  // context's error. A context already ended gives its error without waiting.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
};

// The system clock; its Sleep waits for real.
std::shared_ptr<Clock> SystemClock();

}  // namespace tavix
