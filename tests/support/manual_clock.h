// A clock for tests of the daemon's timed loops: unlike FakeClock, whose Sleep returns
// at once, a Sleep here blocks until the test moves the time past its end with Advance
// or the sleeper's context ends. A loop that waits on the clock therefore stays put
// until the test lets it go, and a test can wait (with a real-time bound) until a
// given number of sleepers are parked, so it knows the loop reached its wait.
//
//   auto clock = std::make_shared<ManualClock>();
//   client->SetClock(clock);
//   ASSERT_TRUE(clock->WaitForSleepers(1));  // the poller is sleeping
//   clock->Advance(30s);                     // its poll interval passes
//
// AutoAdvance makes every Sleep return at once after moving the time on, for the
// parts of a test that run a retry schedule.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace tavix::testsupport {

class ManualClock : public Clock {
 public:
  // Starts at 2026-01-02T03:04:05Z.
  ManualClock();

  SysTime Now() const override;
  // Moves with Advance (and the sleeps of AutoAdvance) only, never with StepWall.
  SteadyTime Steady() const override;
  // Records the delay, then waits until the time reaches now + d (empty) or the
  // context ends (its error). An ended context gives its error without waiting.
  Error Sleep(const Context& ctx, Duration d) override;

  // Moves the time on and wakes the sleepers whose end has come.
  void Advance(Duration d);
  // Sets the wall clock `d` on (back when negative), as a correction or a user would:
  // Now moves, the steady reading and the sleepers do not.
  void StepWall(Duration d);
  // From now on every Sleep moves the time on by its delay and returns at once.
  void AutoAdvance(bool on);
  // Whether at least `n` sleeps are parked, within a real-time bound.
  bool WaitForSleepers(std::size_t n, Duration timeout = std::chrono::seconds(5)) const;
  // Whether at least `n` sleeps have begun in all, within a real-time bound.
  bool WaitForSleeps(std::size_t n, Duration timeout = std::chrono::seconds(5)) const;
  // Whether a loop is parked on its next tick, within a real-time bound: exactly one
  // sleep is parked and the latest to begin is not `callBound`, the time-out of the
  // loop's own calls, which is a sleep on this clock too.
  bool WaitForLoopTick(Duration callBound, Duration timeout = std::chrono::seconds(5)) const;
  std::size_t Sleepers() const;
  // How long until the first parked sleep ends; zero when none is parked.
  Duration UntilFirstWake() const;
  // The delays of every Sleep so far, in order.
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // time moved, or a sleeper came or went
  SysTime now_;  // the time the sleeps are measured on, without the wall steps
  Duration wallStep_{0};
  bool auto_ = false;
  std::size_t ParkedLocked() const;
  std::multiset<SysTime> ends_;  // the ends of the parked sleeps
  std::vector<Duration> sleeps_;
};

}  // namespace tavix::testsupport
