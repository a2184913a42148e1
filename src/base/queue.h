// Bounded queues between threads, a select-style wait over several of them and a
// Context, and the coalescing wake-up signal.
//
// A Queue<T> holds at most its capacity (at least one). TrySend offers a value without
// waiting and drops it when the queue is full or closed, which is what the
// "something happened" signals want: a slow consumer never stalls the producer. Send
// waits for room. Recv waits for a value; RecvAll takes everything queued at once, and
// RecvRuns the same without joining the runs it is kept in (see TrySendAll).
// After Close, receivers still get every value that was queued and then see
// ErrQueueClosed; senders are refused at once.
//
// A lossless queue (QueueLimits::lossless) is for streams where every value counts:
// besides the count it may be bounded by bytes, and its TrySend waits for room like
// Send does (back-pressure onto the producer) until the queue is closed, by either
// side, or its release context ends. A value larger than the whole byte budget still
// goes in alone once the queue is empty. Receivers are woken when the queue turns
// non-empty, not for every value, so a consumer that takes batches wakes once per
// batch. A long run handed over with TrySendAll is kept whole, in its own storage, so
// the producer moves none of its values whether or not the queue is empty; the
// receiver that takes several runs at once joins them.
//
// Every member may be called from any thread. A queue is usually shared by its
// producer and its consumer through a shared_ptr.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

// The bounds of a lossless (or byte-bounded) queue.
template <class T>
struct QueueLimits {
  std::size_t count = 1;                      // at most this many values (zero: one)
  std::size_t bytes = 0;                      // at most this many bytes; zero: no byte bound
  std::size_t (*sizeOf)(const T&) = nullptr;  // the bytes one value counts for
  bool lossless = false;                      // TrySend waits for room instead of dropping
  Context release;                            // a waiting sender gives up when it ends
};

template <class T>
class Queue {
 public:
  // A capacity of zero is taken as one: a hand-over without any room cannot be
  // offered without waiting.
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  explicit Queue(QueueLimits<T> limits)
      : capacity_(limits.count == 0 ? 1 : limits.count),
        maxBytes_(limits.sizeOf ? limits.bytes : 0),
        sizeOf_(limits.sizeOf),
        lossless_(limits.lossless),
        release_(std::move(limits.release)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues the value when there is room; false (value dropped) when full or closed.
  // A lossless queue waits for room instead and drops the value only when it is
  // closed or its release context ends first.
  bool TrySend(T value) {
    if (lossless_) return !SendWaiting(nullptr, std::move(value));
    const std::size_t n = BytesOf(value);
    std::lock_guard lk(mu_);
    if (closed_ || !RoomLocked(n)) {
      ++dropped_;
      return false;
    }
    PushLocked(std::move(value), n);
    return true;
  }

  // Queues the values in order as TrySend would each, taking the lock once per run of
  // values that fit and waking receivers once for the run rather than per value: a
  // producer that hands over what one read gave costs its consumer one wake-up. When
  // the whole run fits, its storage itself joins the queue (no value is moved): as the
  // queue's own storage when the queue is empty (`values` then gets the old, empty
  // one), behind what is queued otherwise when the run is long (kWholeRunAt). The
  // values are moved out and `values` is left empty; the number queued (the rest were
  // dropped, as TrySend drops).
  std::size_t TrySendAll(std::vector<T>& values) {
    if (values.empty()) return 0;
    std::size_t total = 0;
    if (maxBytes_ > 0) {
      for (const T& v : values) total += sizeOf_(v);
    }
    {
      std::lock_guard lk(mu_);
      const std::size_t size = SizeLocked();
      if (!closed_ && size == 0 && values.size() <= capacity_ &&
          (maxBytes_ == 0 || total <= maxBytes_ || values.size() == 1)) {
        items_.swap(values);
        head_ = 0;
        bytes_ = total;
        values.clear();
        waiters_.WakeAll();
        return items_.size();
      }
      if (!closed_ && size > 0 && values.size() >= kWholeRunAt &&
          values.size() <= capacity_ - std::min(capacity_, size) &&
          (maxBytes_ == 0 || bytes_ + total <= maxBytes_)) {
        const std::size_t n = values.size();
        later_.push_back(std::move(values));
        values = std::vector<T>();
        laterSize_ += n;
        bytes_ += total;
        return n;
      }
    }
    std::vector<std::size_t> sizes;
    if (maxBytes_ > 0) {
      sizes.reserve(values.size());
      for (const T& v : values) sizes.push_back(sizeOf_(v));
    }
    auto sizeAt = [&](std::size_t i) { return maxBytes_ > 0 ? sizes[i] : std::size_t{0}; };
    std::size_t i = 0, sent = 0;
    while (i < values.size()) {
      {
        std::lock_guard lk(mu_);
        const bool wasEmpty = SizeLocked() == 0;
        // The storage grows once for the run rather than step by step (each growth
        // moves every value queued), and doubles as push_back's would, up to what the
        // queue may hold: an exact fit would make the next run into a queue that is not
        // empty move every value queued again.
        const std::size_t room = capacity_ - std::min(capacity_, SizeLocked());
        std::vector<T>& tail = TailLocked();
        if (!closed_ && tail.capacity() - tail.size() < values.size() - i) {
          const std::size_t doubled = std::min(2 * tail.capacity(), tail.size() + room);
          tail.reserve(std::max(tail.size() + std::min(values.size() - i, room), doubled));
        }
        for (; i < values.size() && !closed_ && RoomLocked(sizeAt(i)); ++i, ++sent) {
          PushLocked(std::move(values[i]), sizeAt(i), false);
        }
        if (wasEmpty && SizeLocked() > 0) waiters_.WakeAll();
        if (i == values.size()) break;
        if (closed_ || !lossless_) {
          // Closed, or full without waiting: what is left is dropped.
          dropped_ += values.size() - i;
          break;
        }
      }
      // Full: this value waits for room as TrySend's does; the rest follow it.
      if (SendWaiting(nullptr, std::move(values[i++]))) {
        std::lock_guard lk(mu_);
        dropped_ += values.size() - i;
        break;
      }
      ++sent;
    }
    values.clear();
    return sent;
  }
  // Waits for room. ErrQueueClosed when the queue is or becomes closed, ctx.Err()
  // (or the release context's error, on a lossless queue) when the context ends
  // first; the value is dropped in both cases.
  Error Send(const Context& ctx, T value) { return SendWaiting(&ctx, std::move(value)); }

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

  // Everything queued, in order, once at least one value is (waiting for it as Recv
  // does); ErrQueueClosed once the queue is closed and empty; ctx.Err() when the
  // context ends first.
  Result<std::vector<T>> RecvAll(const Context& ctx) {
    return RecvBatch(ctx, [this] { return TryRecvAll(); });
  }

  // Everything queued, in order, as RecvAll gives it, but in the runs it is kept in
  // rather than joined into one vector: each run's storage is what a sender handed over
  // (or what single values were sent into), so no value is moved on the way out. The
  // runs are in order and none is empty. For a consumer that goes through the values
  // in turn, where joining long runs would move every value once more.
  Result<std::vector<std::vector<T>>> RecvRuns(const Context& ctx) {
    return RecvBatch(ctx, [this] { return TryRecvRuns(); });
  }

  // Everything queued, in order; empty when nothing is. The queue's storage is handed
  // over whole when nothing was taken from its front since it filled and no run was
  // queued behind it; runs queued behind are joined to it.
  std::vector<T> TryRecvAll() {
    std::vector<T> out;
    std::lock_guard lk(mu_);
    const std::size_t size = SizeLocked();
    if (size == 0) return out;
    if (head_ == 0) {
      out.swap(items_);
      if (!later_.empty()) out.reserve(size);
    } else {
      out.reserve(size);
      for (std::size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i]));
      items_.clear();
    }
    for (std::vector<T>& run : later_) {
      for (T& v : run) out.push_back(std::move(v));
    }
    EmptiedLocked();
    return out;
  }

  // Everything queued, in order, in the runs it is kept in (see RecvRuns); empty when
  // nothing is.
  std::vector<std::vector<T>> TryRecvRuns() {
    std::vector<std::vector<T>> out;
    std::lock_guard lk(mu_);
    if (SizeLocked() == 0) return out;
    out.reserve(1 + later_.size());
    // Values taken one by one leave a prefix: it goes, and what is left stays in place.
    if (head_ > 0) items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    out.push_back(std::exchange(items_, std::vector<T>()));
    for (std::vector<T>& run : later_) out.push_back(std::move(run));
    EmptiedLocked();
    return out;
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
    return SizeLocked();
  }
  std::size_t Capacity() const { return capacity_; }
  // The byte budget; zero when the queue is bounded by count alone.
  std::size_t ByteBudget() const { return maxBytes_; }
  // How many senders wait for room now.
  std::size_t WaitingSenders() const {
    std::lock_guard lk(mu_);
    return waitingSenders_;
  }
  // Whether a sender ever had to wait for room: the consumer fell behind and the
  // queue held all it may.
  bool HeldBack() const {
    std::lock_guard lk(mu_);
    return heldBack_;
  }
  // How many values the queue refused (full, closed, or given up at cancellation).
  std::size_t Dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
  }

  // A Select case that takes the next value into `out`; `out` stays empty when the
  // case fired because the queue is closed and drained.
  SelectCase RecvCase(std::optional<T>& out) { return SelectCase{&kOps, this, &out}; }
  // The same, dropping the value.
  SelectCase DiscardCase() { return SelectCase{&kOps, this, nullptr}; }

 private:
  std::size_t BytesOf(const T& value) const { return maxBytes_ > 0 ? sizeOf_(value) : 0; }
  // The values queued: items_ from head_ on, then the runs behind it.
  std::size_t SizeLocked() const { return items_.size() - head_ + laterSize_; }
  // Where the next value goes: behind the last run queued whole, or into items_.
  std::vector<T>& TailLocked() { return later_.empty() ? items_ : later_.back(); }

  // Room for a value of n bytes: below the count and within the budget, or an empty
  // queue (a value larger than the whole budget goes in alone).
  bool RoomLocked(std::size_t n) const {
    const std::size_t size = SizeLocked();
    if (size == 0) return true;
    if (size >= capacity_) return false;
    return maxBytes_ == 0 || bytes_ + n <= maxBytes_;
  }

  // The wait of RecvAll and RecvRuns: `take` takes everything queued at once.
  template <class Take>
  auto RecvBatch(const Context& ctx, Take take) -> Result<decltype(take())> {
    for (;;) {
      if (auto all = take(); !all.empty()) return all;
      // Waits for a value without taking it, so the batch is taken in one step.
      Result<std::size_t> r = Select(ctx, {SelectCase{&kReadyOps, this, nullptr}});
      if (!r) return Fail(r.error());
      if (auto all = take(); !all.empty()) return all;
      if (Closed()) return Fail(ErrQueueClosed);
    }
  }

  // After everything queued was taken at once: the runs and counts are reset, and the
  // senders waiting for room wake.
  void EmptiedLocked() {
    later_.clear();
    laterSize_ = 0;
    head_ = 0;
    bytes_ = 0;
    if (waitingSenders_ > 0) notFull_.notify_all();
  }

  // Send's wait, on `ctx` (when given) and, for a lossless queue, its release context.
  Error SendWaiting(const Context* ctx, T value) {
    const std::size_t n = BytesOf(value);
    const Context* release = lossless_ ? &release_ : nullptr;
    auto ended = [&]() -> Error {
      if (ctx) {
        if (Error e = ctx->Err()) return e;
      }
      if (release) return release->Err();
      return {};
    };
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        ++dropped_;
        return ErrQueueClosed;
      }
      if (RoomLocked(n)) {
        PushLocked(std::move(value), n);
        return {};
      }
    }
    // The callbacks take the lock so that their notify cannot fall between a sender's
    // check of the context and its wait. The registrations are dropped with the lock
    // released, since dropping one may wait for a callback that is running.
    auto wake = [this] {
      { std::lock_guard g(mu_); }
      notFull_.notify_all();
    };
    ContextRegistration ctxReg, releaseReg;
    if (ctx) ctxReg = ctx->OnDone(wake);
    if (release) releaseReg = release->OnDone(wake);
    std::unique_lock lk(mu_);
    Error err;
    ++waitingSenders_;
    heldBack_ = true;
    notFull_.wait(lk, [&] { return closed_ || RoomLocked(n) || (err = ended()); });
    --waitingSenders_;
    if (closed_) {
      err = ErrQueueClosed;
    } else if (RoomLocked(n)) {
      err = {};
      PushLocked(std::move(value), n);
    }
    if (err) ++dropped_;
    lk.unlock();
    ctxReg.Reset();
    releaseReg.Reset();
    return err;
  }

  // `wake`: whether to wake receivers when the queue turns non-empty; TrySendAll wakes
  // them itself once its run of values is in.
  void PushLocked(T value, std::size_t n, bool wake = true) {
    // Receivers wait only on an empty queue; one wake-up for the first value of a
    // batch is enough (a waiter registered later sees the values before it waits).
    const bool wasEmpty = wake && SizeLocked() == 0;
    bytes_ += n;
    if (!later_.empty()) {
      later_.back().push_back(std::move(value));
      ++laterSize_;
      if (wasEmpty) waiters_.WakeAll();
      return;
    }
    // Values taken one by one leave a taken prefix (PopLocked empties the storage once
    // the last is taken); it goes once it is half the storage, so each value moves at
    // most once more on average.
    if (head_ >= kCompactAt && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(value));
    if (wasEmpty) waiters_.WakeAll();
  }

  std::optional<T> PopLocked() {
    if (SizeLocked() == 0) return std::nullopt;
    std::optional<T> v(std::move(items_[head_]));
    ++head_;
    // A value's bytes are counted again on the way out: it is the same value.
    if (maxBytes_ > 0) bytes_ -= sizeOf_(*v);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
      // The next run queued whole takes the place of the storage used up.
      if (!later_.empty()) {
        items_.swap(later_.front());
        later_.erase(later_.begin());
        laterSize_ -= items_.size();
      }
    }
    if (waitingSenders_ > 0) notFull_.notify_all();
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
  // Fires when a value is queued or the queue is closed, taking nothing.
  static bool IsReady(void* source, void*) {
    auto* q = static_cast<Queue*>(source);
    std::lock_guard lk(q->mu_);
    return q->SizeLocked() > 0 || q->closed_;
  }
  static constexpr detail::SelectOps kReadyOps{&IsReady, &AddWaiter, &RemoveWaiter};

  const std::size_t capacity_;
  const std::size_t maxBytes_ = 0;
  std::size_t (*const sizeOf_)(const T&) = nullptr;
  const bool lossless_ = false;
  const Context release_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable notFull_;
  static constexpr std::size_t kCompactAt = 64;
  // Runs at least this long are queued whole behind a queue that is not empty; shorter
  // ones are moved in after what is there, so that the runs kept stay few.
  static constexpr std::size_t kWholeRunAt = 32;
  // The values in order from head_ on (those before it were taken); one allocation per
  // growth of the storage rather than one per value. Runs that TrySendAll queued whole
  // behind them follow in later_, each in its own storage (laterSize_ values in all);
  // items_ holds a value whenever later_ holds one.
  std::vector<T> items_;
  std::size_t head_ = 0;
  std::vector<std::vector<T>> later_;  // few (see kWholeRunAt): taken from the front by erase
  std::size_t laterSize_ = 0;
  std::size_t bytes_ = 0;  // the bytes of the values queued (byte-bounded queues)
  std::size_t waitingSenders_ = 0;
  std::size_t dropped_ = 0;
  bool heldBack_ = false;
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
