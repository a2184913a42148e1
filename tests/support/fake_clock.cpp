/*
 * Simulates waiting by adding to two counters, wall time and elapsed time, which share one mutex
 * with the sleep record and the hook.
 */
#include "support/fake_clock.h"

#include <chrono>

namespace tavix::testsupport {

FakeClock::FakeClock() : FakeClock(SysTime(std::chrono::seconds(1767323045))) {}

FakeClock::FakeClock(SysTime start) : now_(start) {}

SysTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  // The one-hour base keeps a fresh clock off zero: after a 4 s sleep it reads 1 h 4 s.
  return SteadyTime(std::chrono::hours(1)) + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  std::function<void(Duration, int)> hook;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    elapsed_ += d;
    // Copied here and called after unlocking, since the mutex is not recursive and a hook calling
    // Now or Advance would deadlock.
    hook = hook_;
    n = static_cast<int>(sleeps_.size());
  }
  if (hook) hook(d, n);
  // Asked again because the hook may have ended the context; the delay stays recorded even then.
  return ctx.Err();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  elapsed_ += d;
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::OnSleep(std::function<void(Duration, int)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace tavix::testsupport
