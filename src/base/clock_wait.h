// Waits of the claim loop and the task worker that end on the daemon's Clock: a queue
// wait with a time limit, where the limit is measured by the clock rather than by the
// steady clock, so that a test clock decides when a poll interval has passed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/queue.h"

namespace tavix {

// A child of `parent` that also ends once `d` has passed on `clock`. On the system
// clock it is a plain deadline. On any other clock one thread sleeps on the clock for
// it; the returned function (call it exactly once, on every way out) ends the child
// and joins that thread.
std::pair<Context, CancelFunc> withClockTimeout(Clock& clock, const Context& parent, Duration d);

// Select over `cases` for at most `d` on `clock`: the index of the case that fired,
// kSelectTimedOut when the time passed first, or ctx's error when it ended first.
Result<std::size_t> selectOnClock(Clock& clock, const Context& ctx, Duration d,
                                  std::initializer_list<SelectCase> cases);

// Sleeps `d` on `clock`, ending early when a value arrives on `wakeup` (one is taken);
// the context's error when it ended first.
template <class T>
Error sleepOnClockOrWakeup(Clock& clock, const Context& ctx, Duration d, Queue<T>& wakeup) {
  Result<std::size_t> r = selectOnClock(clock, ctx, d, {wakeup.DiscardCase()});
  return r ? Error{} : r.error();
}

}  // namespace tavix
