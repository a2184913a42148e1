// The waits of the daemon's loops: they end early when the daemon stops, and the claim
// loop's wait also when a wake-up arrives.
#pragma once

#include <concepts>
#include <cstddef>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tavix::daemon {

// Empty once `d` has passed, or the context's error as soon as it ends.
inline Error sleepWithContext(const Context& ctx, Duration d) { return SleepContext(ctx, d); }

// A queue that can be received from under a context: Recv gives something that tests
// true when a value was taken and false when the context ended first.
template <class Channel>
concept WakeupChannel = requires(Channel& ch, const Context& ctx) {
  {static_cast<bool>(ch.Recv(ctx))};
};

// As sleepWithContext, and also empty as soon as a value arrives on `wakeup` (one
// value is taken). A value already waiting ends the wait at once.
template <WakeupChannel Channel>
Error sleepWithContextOrWakeup(const Context& ctx, Duration d, Channel* wakeup) {
  if (wakeup == nullptr) return sleepWithContext(ctx, d);
  if (Error err = ctx.Err()) return err;
  auto [waitCtx, cancel] = WithTimeout(ctx, d);
  const bool woken = static_cast<bool>(wakeup->Recv(waitCtx));
  cancel();
  if (woken) return {};
  return ctx.Err();  // empty when only the time ran out
}

// Without a channel it is sleepWithContext.
inline Error sleepWithContextOrWakeup(const Context& ctx, Duration d, std::nullptr_t) {
  return sleepWithContext(ctx, d);
}

}  // namespace tavix::daemon
