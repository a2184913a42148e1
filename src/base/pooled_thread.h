// A thread for one function, started at construction and joined by its owner as a
// std::jthread is, whose function runs on a parked thread of the program when one
// waits.
//
// A task of the daemon starts a dozen short threads (the agent's readers and
// watchers, the drain and its helpers) and ends them all a few seconds later. Made
// and ended each time, every one maps a stack, and every end gives the stack's pages
// back with a TLB flush on each processor the program runs on; a batch of tasks then
// spends most of its time queued on the process's memory-map lock. A thread whose
// function ended parks instead (at most kMaxParked at once, each for at most
// kParkedFor) and the next PooledThread runs on it. The bound covers a batch of some
// eighty tasks (each holds about six of these threads at once): the C library caches
// only five stacks of the default size, and frees the rest under one lock that every
// thread's start and end takes, so a thread that ends past the bound stalls the batch's
// other starts and ends behind it. Threads that retire end one after another (see the
// park's line of retirements). A parked thread existed already and retires on its
// own, so the bound adds no peak memory.
//
// What an owner sees is a std::jthread's: the function has ended, and everything it
// captured has been destroyed, when join() returns; the destructor and a move
// assignment join first; an exception that leaves the function ends the program.
// The function names its thread itself (SetThreadName) if it wants a name; a parked
// thread is named "idle thread". Thread-local variables live on from one function to
// the next on the same thread.
//
// The parked threads belong to the program, not to an owner: one that retires ends
// on its own, and those still parked when the program ends end with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tavix {

namespace detail {
struct PooledJob;

struct PooledCall {
  virtual ~PooledCall() = default;
  virtual void Run() = 0;
};

template <class F>
struct PooledCallOf final : PooledCall {
  explicit PooledCallOf(F&& fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }
  F fn_;
};
}  // namespace detail

class PooledThread {
 public:
  static constexpr std::size_t kMaxParked = 512;
  static constexpr std::chrono::seconds kParkedFor{5};

  PooledThread() noexcept = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PooledThread>>>
  explicit PooledThread(F&& fn)
      : job_(Launch(std::make_unique<detail::PooledCallOf<std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(fn))))) {}
  PooledThread(PooledThread&& other) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept;
  PooledThread(const PooledThread&) = delete;
  PooledThread& operator=(const PooledThread&) = delete;
  ~PooledThread() { join(); }

  bool joinable() const noexcept { return job_ != nullptr; }
  // Waits for the function to end; nothing to wait for once joined (or never started).
  void join() noexcept;

  // The threads parked now (for tests).
  static std::size_t Parked();

 private:
  static std::shared_ptr<detail::PooledJob> Launch(std::unique_ptr<detail::PooledCall> call);
  std::shared_ptr<detail::PooledJob> job_;
};

}  // namespace tavix
