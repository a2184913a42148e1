// Bounded queues between threads, a select-style wait over several of them and a
// Context, and the coalescing wake-up signal.
//
// A Queue<T> holds at most its capacity (at least one). TrySend offers a value without
// waiting and drops it when the queue is full or closed, which is what the
// "something happened" signals and the message streams of the agent backends want: a
// slow consumer never stalls the producer. Send waits for room. Recv waits for a
// value. After Close, receivers still get every value that was queued and then see
// ErrQueueClosed; senders are refused at once.
//
// Every member may be called from any thread. A queue is usually shared by its
// producer and its consumer through a shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavix {

// What Recv gives once a closed queue is empty, and what Send gives on a closed queue.
extern const Error ErrQueueClosed;  // "queue closed"

namespace detail {

// One waiting Select: the queues it watches wake it. Its own lock is always taken
// after (never while holding it, before) a queue's lock.
class SelectWaiter {
 public:
  void Wake();
  // Waits until woken or the time passes; true when woken. Consumes the wake-up.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The waiters registered with one queue; guarded by that queue's lock.
class WaiterList {
 public:
  void Add(std::shared_ptr<SelectWaiter> w) { waiters_.push_back(std::move(w)); }
  void Remove(const SelectWaiter* w);
  void WakeAll();

 private:
  std::vector<std::shared_ptr<SelectWaiter>> waiters_;
};

// How Select drives one case without knowing the queue's value type.
struct SelectOps {
  // Completes the case now if it can (takes a value, or sees the queue closed and
  // empty); true when it did.
  bool (*tryFire)(void* source, void* out);
  void (*addWaiter)(void* source, std::shared_ptr<SelectWaiter> w);
  void (*removeWaiter)(void* source, const SelectWaiter* w);
};

}  // namespace detail

// One receive case of Select; made with RecvCase or WakeupCase.
struct SelectCase {
  const detail::SelectOps* ops = nullptr;
  void* source = nullptr;
  void* out = nullptr;
};

inline constexpr std::size_t kSelectTimedOut = static_cast<std::size_t>(-1);

// Waits until one case can complete, completes it and returns its index. Among cases
// that are ready together the choice is random, so a busy queue cannot starve the
// others. When the context ends first the result is ctx.Err() and no case completed.
// A context that has already ended is reported even when a case is ready.
Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases);
// The same with a time limit: kSelectTimedOut when `until` passes first.
Result<std::size_t> SelectUntil(const Context& ctx, std::chrono::steady_clock::time_point until,
                                std::initializer_list<SelectCase> cases);
Result<std::size_t> SelectFor(const Context& ctx, Duration d, std::initializer_list<SelectCase> cases);

template <class T>
class Queue {
 public:
  // A capacity of zero is taken as one: a hand-over without any room cannot be
  // offered without waiting.
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues the value when there is room; false (value dropped) when full or closed.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Waits for room. ErrQueueClosed when the queue is or becomes closed, ctx.Err()
  // when the context ends first; the value is dropped in both cases.
  Error Send(const Context& ctx, T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrQueueClosed;
      if (items_.size() < capacity_) {
        PushLocked(std::move(value));
        return {};
      }
    }
    // The callback takes the lock so that its notify cannot fall between a sender's
    // check of the context and its wait. The registration is dropped with the lock
    // released, since dropping it may wait for a callback that is running.
    ContextRegistration reg = ctx.OnDone([this] {
      { std::lock_guard g(mu_); }
      notFull_.notify_all();
    });
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    Error err;
    if (closed_) {
      err = ErrQueueClosed;
    } else if (items_.size() < capacity_) {
      PushLocked(std::move(value));
    } else {
      err = ctx.Err();
    }
    lk.unlock();
    reg.Reset();
    return err;
  }

  // The next value; ErrQueueClosed once the queue is closed and empty; ctx.Err() when
  // the context ends first (a value that is ready is still taken when the context has
  // not ended yet).
  Result<T> Recv(const Context& ctx) {
    if (std::optional<T> v = TryRecv()) return std::move(*v);
    std::optional<T> out;
    Result<std::size_t> r = Select(ctx, {RecvCase(out)});
    if (!r) return Fail(r.error());
    if (!out) return Fail(ErrQueueClosed);
    return std::move(*out);
  }

  // The next value if one is queued.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }

  // Further sends are refused; waiting receivers and senders wake. Closing twice is
  // allowed.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    waiters_.WakeAll();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // A Select case that takes the next value into `out`; `out` stays empty when the
  // case fired because the queue is closed and drained.
  SelectCase RecvCase(std::optional<T>& out) { return SelectCase{&kOps, this, &out}; }
  // The same, dropping the value.
  SelectCase DiscardCase() { return SelectCase{&kOps, this, nullptr}; }

 private:
  void PushLocked(T value) {
    items_.push_back(std::move(value));
    waiters_.WakeAll();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  static bool TryFire(void* source, void* out) {
    auto* q = static_cast<Queue*>(source);
    auto* o = static_cast<std::optional<T>*>(out);
    std::lock_guard lk(q->mu_);
    if (std::optional<T> v = q->PopLocked()) {
      if (o) *o = std::move(v);
      return true;
    }
    if (q->closed_) {
      if (o) o->reset();
      return true;
    }
    return false;
  }
  static void AddWaiter(void* source, std::shared_ptr<detail::SelectWaiter> w) {
    auto* q = static_cast<Queue*>(source);
    std::lock_guard lk(q->mu_);
    q->waiters_.Add(std::move(w));
  }
  static void RemoveWaiter(void* source, const detail::SelectWaiter* w) {
    auto* q = static_cast<Queue*>(source);
    std::lock_guard lk(q->mu_);
    q->waiters_.Remove(w);
  }
  static constexpr detail::SelectOps kOps{&TryFire, &AddWaiter, &RemoveWaiter};

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::WaiterList waiters_;
};

// A coalescing wake-up: "something changed, look again". Notify never waits; any
// number of Notify calls before the next Wait leave one pending wake-up.
class WakeupSignal {
 public:
  WakeupSignal() : q_(1) {}
  void Notify() { q_.TrySend(std::monostate{}); }
  // Waits for a pending wake-up and consumes it; ctx.Err() when the context ends
  // first.
  Error Wait(const Context& ctx);
  // Consumes a pending wake-up; false when there was none.
  bool TryConsume() { return q_.TryRecv().has_value(); }
  bool Pending() const { return q_.Size() > 0; }
  // A Select case that fires (and consumes) when a wake-up is pending.
  SelectCase Case() { return q_.DiscardCase(); }

 private:
  Queue<std::monostate> q_;
};

}  // namespace tavix
