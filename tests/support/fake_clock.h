// A clock for tests of the daemon's waits: Sleep returns at once, moves the fake time
// on by the delay and records it, so a retry schedule of two minutes runs in no time.
//
//   auto clock = std::make_shared<FakeClock>();
//   client->SetClock(clock);
//   ... clock->Sleeps() == {4s, 8s} ...
//
// A hook run inside each Sleep can end the caller's context, to show what a wait cut
// short does.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace tavix::testsupport {

class FakeClock : public Clock {
 public:
  // Starts at 2026-01-02T03:04:05Z.
  FakeClock();
  explicit FakeClock(SysTime start);

  SysTime Now() const override;
  // Moves with Advance and the sleeps only, never with StepWall.
  SteadyTime Steady() const override;
  // An ended context gives its error without recording anything. Otherwise the
  // delay is recorded, the time moves on, the hook runs, and the context's error
  // (empty while it is live) is returned.
  Error Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  // Sets the wall clock `d` on (back when negative): Now moves, Steady does not.
  void StepWall(Duration d);
  // The delays of every Sleep so far, in order.
  std::vector<Duration> Sleeps() const;
  // Runs (outside the clock's lock) inside every later Sleep with the delay and
  // the number of the sleep, counting from 1.
  void OnSleep(std::function<void(Duration, int)> hook);

 private:
  mutable std::mutex mu_;
  SysTime now_;
  Duration elapsed_{0};  // of Advance and the sleeps: the steady reading
  std::vector<Duration> sleeps_;
  std::function<void(Duration, int)> hook_;
};

}  // namespace tavix::testsupport
