// A time source and its waits, behind an interface so that tests can run
// retry schedules and timed loops on a fake clock without sleeping.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tavix {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time now.
  virtual SysTime Now() const = 0;
  // Waits `d` or until the context ends: empty once the whole time passed, else the
  // context's error. A context already ended gives its error without waiting.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
};

// The system clock; its Sleep waits for real.
std::shared_ptr<Clock> SystemClock();

}  // namespace tavix
