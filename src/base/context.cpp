#include "base/context.h"
#include "base/thread_name.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

namespace tavix {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace {

TimePoint SaturatingAdd(TimePoint base, Duration d) {
  if (d <= Duration::zero()) return base;
  if (d >= TimePoint::max() - base) return TimePoint::max();
  return base + d;
}

// The one timer thread behind every deadline. Entries are callbacks keyed by time;
// they run on the timer thread with the queue unlocked. mu_ guards the two maps and
// nextId_; the thread lives as long as the process.
class TimerQueue {
 public:
  TimerQueue() {
    thread_ = std::jthread([this](std::stop_token st) { SetThreadName("context timers"); Run(st); });
  }

  std::uint64_t Add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    std::uint64_t id = nextId_++;
    auto it = byTime_.emplace(when, Entry{id, std::move(fn)});
    byId_.emplace(id, it);
    if (it == byTime_.begin()) cv_.notify_all();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lk(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    dropped = std::move(it->second->second.fn);
    byTime_.erase(it->second);
    byId_.erase(it);
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };

  void Run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (byTime_.empty()) {
        cv_.wait(lk, st, [&] { return !byTime_.empty(); });
        continue;
      }
      TimePoint when = byTime_.begin()->first;
      if (Clock::now() < when) {
        // Wake early when an earlier entry arrives.
        cv_.wait_until(lk, st, when, [&] { return !byTime_.empty() && byTime_.begin()->first < when; });
        continue;
      }
      auto node = byTime_.extract(byTime_.begin());
      byId_.erase(node.mapped().id);
      lk.unlock();
      node.mapped().fn();
      node = {};
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<TimePoint, Entry> byTime_;
  std::unordered_map<std::uint64_t, std::multimap<TimePoint, Entry>::iterator> byId_;
  std::uint64_t nextId_ = 1;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

TimerQueue& Timers() {
  // Never destroyed (its thread is never joined): threads that still add or drop
  // deadlines while the process exits must find it intact, as they find the default
  // logger.
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

// Copies of the sentinels that are never destroyed: threads that cancel while the
// process exits must not copy the originals after their destructors have run. They
// share the originals' values, so Is() still matches.
const Error& CanceledError() {
  static const Error* err = new Error(ErrCanceled);
  return *err;
}
const Error& DeadlineError() {
  static const Error* err = new Error(ErrDeadlineExceeded);
  return *err;
}

}  // namespace

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::any value;
};

// The state of one cancellable context. Locks are never nested: a parent runs its
// callbacks (which cancel children) with its own lock released, and a child drops
// its registration with the parent only after releasing its own lock.
class CancelState {
 public:
  explicit CancelState(std::optional<TimePoint> deadline) : deadline_(deadline) {}

  ~CancelState() {
    if (timerId_ != 0) Timers().Remove(timerId_);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // err_ is written once, before done_ is set, and never changes afterwards.
  Error Err() const { return Done() ? err_ : Error(); }
  std::optional<TimePoint> Deadline() const { return deadline_; }

  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return Done(); });
  }

  bool WaitUntil(TimePoint t) {
    if (t == TimePoint::max()) {
      Wait();
      return true;
    }
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return Done(); });
  }

  void Cancel(const Error& err) {
    std::unique_lock lk(mu_);
    if (Done()) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
    cv_.notify_all();
    ContextRegistration parent = std::move(parentReg_);
    std::uint64_t timer = std::exchange(timerId_, 0);
    while (!callbacks_.empty()) {
      auto node = callbacks_.extract(callbacks_.begin());
      runningId_ = node.key();
      runningThread_ = std::this_thread::get_id();
      lk.unlock();
      node.mapped()();
      node = {};  // what the callback captured goes with the lock released
      lk.lock();
      runningId_ = 0;
      cv_.notify_all();
    }
    lk.unlock();
    parent.Reset();
    if (timer != 0) Timers().Remove(timer);
  }

  // Registers fn and returns its id; returns 0 (leaving fn untouched) when the
  // context has already ended.
  std::uint64_t Add(std::function<void()>& fn) {
    std::lock_guard lk(mu_);
    if (Done()) return 0;
    std::uint64_t id = nextId_++;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void Remove(std::uint64_t id) {
    std::function<void()> dropped;
    std::unique_lock lk(mu_);
    auto it = callbacks_.find(id);
    if (it != callbacks_.end()) {
      dropped = std::move(it->second);
      callbacks_.erase(it);
      lk.unlock();
      return;
    }
    // A callback that is running on another thread must finish before its owner
    // may go; one running on this thread is the caller itself.
    if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
      cv_.wait(lk, [&] { return runningId_ != id; });
    }
  }

  void SetParentRegistration(ContextRegistration reg) {
    std::unique_lock lk(mu_);
    if (Done()) {
      lk.unlock();
      return;  // reg unregisters as it goes
    }
    parentReg_ = std::move(reg);
  }

  void SetTimer(std::uint64_t id) {
    std::unique_lock lk(mu_);
    if (Done()) {
      lk.unlock();
      Timers().Remove(id);
      return;
    }
    timerId_ = id;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  const std::optional<TimePoint> deadline_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
  std::uint64_t runningId_ = 0;
  std::thread::id runningThread_;
  ContextRegistration parentReg_;
  std::uint64_t timerId_ = 0;
};

}  // namespace detail

using detail::CancelState;

ContextRegistration::ContextRegistration(ContextRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ContextRegistration& ContextRegistration::operator=(ContextRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ContextRegistration::~ContextRegistration() { Reset(); }

void ContextRegistration::Reset() {
  if (auto state = std::move(state_)) state->Remove(id_);
  id_ = 0;
}

Context Context::Background() { return Context(); }

bool Context::Done() const { return cancel_ && cancel_->Done(); }

Error Context::Err() const { return cancel_ ? cancel_->Err() : Error(); }

std::optional<TimePoint> Context::Deadline() const {
  return cancel_ ? cancel_->Deadline() : std::nullopt;
}

bool Context::WaitFor(Duration d) const { return WaitUntil(SaturatingAdd(Clock::now(), d)); }

bool Context::WaitUntil(TimePoint t) const {
  if (cancel_) return cancel_->WaitUntil(t);
  if (t == TimePoint::max()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_until(t);
  return false;
}

void Context::Wait() const { WaitUntil(TimePoint::max()); }

ContextRegistration Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return {};
  std::uint64_t id = cancel_->Add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return ContextRegistration(cancel_, id);
}

std::any Context::Value(const void* key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return {};
}

// The parent's callback holds the child weakly, so a child dropped without being
// cancelled does not linger; the child holds its registration, which keeps the
// parent (and its deadline timer) alive until the child ends.
Context Context::NewChild(const Context& parent, std::optional<TimePoint> deadline) {
  auto child = std::make_shared<CancelState>(deadline);
  if (parent.cancel_) {
    std::weak_ptr<CancelState> weakChild = child;
    // The raw pointer is safe: the callback runs only from the parent's Cancel, or at
    // once inside OnDone while `parent` is held.
    CancelState* rawParent = parent.cancel_.get();
    child->SetParentRegistration(parent.OnDone([weakChild, rawParent] {
      if (auto c = weakChild.lock()) c->Cancel(rawParent->Err());
    }));
  }
  return Context(parent.values_, std::move(child));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context ctx = Context::NewChild(parent, parent.Deadline());
  return {ctx, [state = ctx.cancel_] { state->Cancel(CanceledError()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto parentDeadline = parent.Deadline();
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  Context ctx = Context::NewChild(parent, deadline);
  std::shared_ptr<CancelState> state = ctx.cancel_;
  if (Clock::now() >= deadline) {
    state->Cancel(DeadlineError());
  } else if (!state->Done()) {
    std::weak_ptr<CancelState> weak = state;
    state->SetTimer(Timers().Add(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineError());
    }));
  }
  return {ctx, [state] { state->Cancel(CanceledError()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<const detail::ValueNode>(detail::ValueNode{parent.values_, key, std::move(value)});
  return Context(std::move(node), parent.cancel_);
}

Error SleepContext(const Context& ctx, Duration d) {
  if (ctx.Done()) return ctx.Err();
  if (d <= Duration::zero()) return {};
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace tavix
