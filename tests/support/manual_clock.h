// A clock for tests of timed waits that must not pass on their own: Sleep blocks
// until the test moves the time on with Advance (or the sleeper's context ends), so
// a test decides exactly when a 60 s silence or a back-off wait is over.
//
//   auto clock = std::make_shared<ManualClock>();
//   ... start the code under test ...
//   clock->WaitForSleepers(1);
//   clock->Advance(std::chrono::seconds(60));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "base/timefmt.h"
#include "daemon/clock.h"

namespace tavix::testsupport {

class ManualClock : public daemon::Clock {
 public:
  // Starts at 2026-01-02T03:04:05Z.
  ManualClock();

  SysTime Now() const override;
  // Records the delay, then waits until the time reaches now + d (empty) or the
  // context ends (its error).
  Error Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  // The delays of every Sleep so far, in order.
  std::vector<Duration> Sleeps() const;
  // Whether `count` Sleep calls have started so far, waiting up to `timeout`.
  bool WaitForSleeps(std::size_t count, Duration timeout = std::chrono::seconds(5)) const;
  // Whether at least `count` sleepers are waiting right now, waiting up to `timeout`.
  bool WaitForSleepers(std::size_t count, Duration timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  SysTime now_;
  std::vector<Duration> sleeps_;
  std::size_t sleeping_ = 0;
};

}  // namespace tavix::testsupport
