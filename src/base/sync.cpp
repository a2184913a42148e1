#include "base/sync.h"

namespace tavix {

// ---------------------------------------------------------------------------
// WaitGroup

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lk(mu_);
  if (--count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

bool WaitGroup::Wait(const Context& ctx) {
  // The callback takes the lock so that its notify cannot fall between the check of
  // the context and the wait.
  ContextRegistration reg = ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  bool zero = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0 || ctx.Done(); });
    zero = count_ == 0;
  }
  reg.Reset();
  return zero;
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ == 0; });
}

}  // namespace tavix
