#include "base/queue.h"

#include <algorithm>
#include <cstdint>

#include "base/fast_random.h"

namespace tavix {

const Error ErrQueueClosed = NewError("queue closed");

namespace detail {

void SelectWaiter::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

bool SelectWaiter::WaitUntil(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lk(mu_);
  if (until) {
    if (!cv_.wait_until(lk, *until, [&] { return woken_; })) return false;
  } else {
    cv_.wait(lk, [&] { return woken_; });
  }
  woken_ = false;
  return true;
}

void WaiterList::Remove(const SelectWaiter* w) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& p) { return p.get() == w; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::WakeAll() {
  for (const auto& w : waiters_) w->Wake();
}

}  // namespace detail

namespace {

std::size_t RandomStart(std::size_t n) {
  if (n <= 1) return 0;
  return static_cast<std::size_t>(FastRandomIn(0, static_cast<std::int64_t>(n) - 1));
}

// One pass over the cases from a random start; the index of the case that fired.
std::optional<std::size_t> TryAll(const std::vector<SelectCase>& cases) {
  std::size_t n = cases.size();
  std::size_t start = RandomStart(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start + k) % n;
    if (cases[i].ops->tryFire(cases[i].source, cases[i].out)) return i;
  }
  return std::nullopt;
}

Result<std::size_t> SelectImpl(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> until,
                               std::initializer_list<SelectCase> list) {
  std::vector<SelectCase> cases(list);
  // No limit at all rather than a far time point that a timed wait might overflow.
  if (until && *until == std::chrono::steady_clock::time_point::max()) until.reset();
  if (Error err = ctx.Err()) return Fail(err);
  if (auto i = TryAll(cases)) return *i;

  auto waiter = std::make_shared<detail::SelectWaiter>();
  for (const SelectCase& c : cases) c.ops->addWaiter(c.source, waiter);
  // The context's callback only wakes the waiter; the registration is dropped before
  // returning, and the waiter outlives it through the shared pointer.
  ContextRegistration reg = ctx.OnDone([waiter] { waiter->Wake(); });

  Result<std::size_t> out = kSelectTimedOut;
  for (;;) {
    // Registered first, checked second: a value that arrives in between still wakes us.
    if (auto i = TryAll(cases)) {
      out = *i;
      break;
    }
    if (Error err = ctx.Err()) {
      out = Fail(err);
      break;
    }
    if (!waiter->WaitUntil(until)) {
      // One last look, so that a value that raced with the time limit is not left
      // behind unreported.
      if (auto i = TryAll(cases)) out = *i;
      break;
    }
  }
  reg.Reset();
  for (const SelectCase& c : cases) c.ops->removeWaiter(c.source, waiter.get());
  return out;
}

}  // namespace

Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  return SelectImpl(ctx, std::nullopt, cases);
}

Result<std::size_t> SelectUntil(const Context& ctx, std::chrono::steady_clock::time_point until,
                                std::initializer_list<SelectCase> cases) {
  return SelectImpl(ctx, until, cases);
}

Result<std::size_t> SelectFor(const Context& ctx, Duration d, std::initializer_list<SelectCase> cases) {
  auto now = std::chrono::steady_clock::now();
  auto until = d <= Duration::zero()                                    ? now
               : d >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                         : now + d;
  return SelectImpl(ctx, until, cases);
}

Error WakeupSignal::Wait(const Context& ctx) {
  Result<std::size_t> r = Select(ctx, {Case()});
  return r ? Error() : r.error();
}

}  // namespace tavix
