#include "support/manual_clock.h"

namespace tavix::testsupport {

ManualClock::ManualClock() : now_(SysTime(std::chrono::seconds(1767323045))) {}

SysTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Error ManualClock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  // The callback takes the lock so its notify cannot fall between the check of the
  // context and the wait.
  ContextRegistration reg = ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  const SysTime until = now_ + std::chrono::duration_cast<SysTime::duration>(d);
  sleeps_.push_back(d);
  ++sleeping_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
  --sleeping_;
  const bool passed = now_ >= until;
  changed_.notify_all();
  lock.unlock();
  reg.Reset();
  if (passed && !ctx.Done()) return {};
  return ctx.Err();
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
  }
  changed_.notify_all();
}

std::vector<Duration> ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool ManualClock::WaitForSleeps(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= count; });
}

bool ManualClock::WaitForSleepers(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleeping_ >= count; });
}

}  // namespace tavix::testsupport
