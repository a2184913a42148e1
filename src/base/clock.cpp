/*
 * Implements Clock with the standard library's clocks and SleepContext.
 */
#include "base/clock.h"

#include <chrono>

namespace tavix {
namespace {

class systemClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override { return SleepContext(ctx, d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // One instance for the whole process: withClockTimeout recognises the system clock by comparing
  // its address.
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace tavix
