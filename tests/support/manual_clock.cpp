#include "support/manual_clock.h"

#include <chrono>

namespace tavix::testsupport {

namespace {
const SysTime kStart{std::chrono::seconds(1767323045)};
}  // namespace

ManualClock::ManualClock() : now_(kStart) {}

SysTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_ + std::chrono::duration_cast<SysTime::duration>(wallStep_);
}

SteadyTime ManualClock::Steady() const {
  std::lock_guard lock(mu_);
  return SteadyTime(std::chrono::hours(1)) + std::chrono::duration_cast<SteadyTime::duration>(now_ - kStart);
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wallStep_ += d;
}

Error ManualClock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  // Registered before the lock is taken: a context that ends in between runs the
  // callback at once on this thread, and the callback takes the lock. It takes the
  // lock so that its notify cannot fall between this thread's check of the context
  // and its wait.
  ContextRegistration reg = ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  const auto step = std::chrono::duration_cast<SysTime::duration>(d);
  if (auto_) {
    now_ += step;
    changed_.notify_all();
    return {};
  }
  const SysTime end = now_ + step;
  auto parked = ends_.insert(end);
  changed_.notify_all();
  changed_.wait(lock, [&] { return auto_ || now_ >= end || ctx.Done(); });
  ends_.erase(parked);
  changed_.notify_all();
  lock.unlock();
  reg.Reset();
  return ctx.Err();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  changed_.notify_all();
}

void ManualClock::AutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_ = on;
  changed_.notify_all();
}

bool ManualClock::WaitForSleepers(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return ParkedLocked() >= n; });
}

bool ManualClock::WaitForSleeps(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
}

bool ManualClock::WaitForLoopTick(Duration callBound, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return ParkedLocked() == 1 && !sleeps_.empty() && sleeps_.back() != callBound; });
}

std::size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return ParkedLocked();
}

Duration ManualClock::UntilFirstWake() const {
  std::lock_guard lock(mu_);
  auto first = ends_.upper_bound(now_);
  return first == ends_.end() ? Duration::zero() : std::chrono::duration_cast<Duration>(*first - now_);
}

std::size_t ManualClock::ParkedLocked() const {
  // A sleeper whose end has come counts no more, even before its thread wakes, so
  // that a test that advanced the time and waits for the next sleep sees that one.
  return static_cast<std::size_t>(std::distance(ends_.upper_bound(now_), ends_.end()));
}

std::vector<Duration> ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace tavix::testsupport
