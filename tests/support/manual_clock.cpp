#include "support/manual_clock.h"

#include <chrono>

namespace tavix::testsupport {

ManualClock::ManualClock() : now_(SysTime(std::chrono::seconds(1767323045))) {}

SysTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Error ManualClock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  const auto step = std::chrono::duration_cast<SysTime::duration>(d);
  if (auto_) {
    now_ += step;
    changed_.notify_all();
    return {};
  }
  const SysTime end = now_ + step;
  // The callback takes the lock so that its notify cannot fall between this
  // thread's check of the context and its wait.
  ContextRegistration reg = ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    changed_.notify_all();
  });
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return auto_ || now_ >= end || ctx.Done(); });
  --sleepers_;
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
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

bool ManualClock::WaitForSleeps(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
}

std::size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

std::vector<Duration> ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace tavix::testsupport
