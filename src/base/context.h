// Cancellation and deadlines for blocking work, shaped like Go's context package.
//
// A Context is a cheap shared handle. Contexts form a tree: a child ends when its
// parent ends (with the parent's error), cancelling a child never touches the parent,
// and a child made from an already ended parent is ended at once. Deadlines are served
// by one timer thread shared by every context in the process; it starts on first use
// and lives until the process ends, so deadlines may be used from any thread, during
// exit too.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace tavix {

namespace detail {
class CancelState;
struct ValueNode;
}  // namespace detail

// Keeps an OnDone callback registered. Destroying (or resetting) it before the
// context ends unregisters the callback; if the callback is running on another
// thread at that moment, the destructor waits for it to finish, so a callback never
// runs after its owner is gone. Destroying it from inside its own callback is allowed.
class [[nodiscard]] ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(ContextRegistration&& other) noexcept;
  ContextRegistration& operator=(ContextRegistration&& other) noexcept;
  ContextRegistration(const ContextRegistration&) = delete;
  ContextRegistration& operator=(const ContextRegistration&) = delete;
  ~ContextRegistration();

  void Reset();

 private:
  friend class Context;
  ContextRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The context that never ends; also what a default-constructed Context is.
  static Context Background();
  Context() = default;

  bool Done() const;
  // Empty while the context is live, else ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The earliest deadline along the chain of parents, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Block until the context ends or the time passes; true when the context ended.
  // Wait() on a context that can never end (Background) blocks forever.
  bool WaitFor(Duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;
  void Wait() const;

  // `fn` runs exactly once when the context ends, on the thread that ends it (the
  // cancelling thread, or the shared timer thread for a deadline), or at once on the
  // caller's thread when the context has already ended. Callbacks must be short and
  // must not throw. On a context that can never end, fn never runs.
  ContextRegistration OnDone(std::function<void()> fn) const;

  // The value stored under `key` by the nearest WithValue along the chain; an empty
  // any when there is none. Keys are compared by address.
  std::any Value(const void* key) const;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&,
                                                                std::chrono::steady_clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithValue(const Context&, const void*, std::any);

  Context(std::shared_ptr<const detail::ValueNode> values, std::shared_ptr<detail::CancelState> cancel)
      : values_(std::move(values)), cancel_(std::move(cancel)) {}
  // A cancellable child of `parent` with the given effective deadline, already
  // linked so that it ends when the parent does.
  static Context NewChild(const Context& parent, std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<const detail::ValueNode> values_;
  // The nearest cancellable ancestor (or this context itself); null for Background.
  std::shared_ptr<detail::CancelState> cancel_;
};

// Ends its context with ErrCanceled; calling it again, or after the context ended
// otherwise, does nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded at the deadline (or when the parent ends first). A
// deadline later than the parent's leaves the parent's as the effective one.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

// Sleeps for `d` unless the context ends first: empty when the whole time passed,
// else ctx.Err(). A context already ended gives its error without waiting.
Error SleepContext(const Context& ctx, Duration d);

}  // namespace tavix
