#include "base/clock_wait.h"
#include "base/thread_name.h"

#include <memory>
#include <thread>

namespace tavix {

std::pair<Context, CancelFunc> withClockTimeout(Clock& clock, const Context& parent, Duration d) {
  if (&clock == SystemClock().get()) return WithTimeout(parent, d);
  auto [child, cancel] = WithCancel(parent);
  // The sleeper ends when the time passes or when the child ends, whichever is first;
  // either way it leaves the child ended.
  auto sleeper = std::make_shared<std::thread>([&clock, child = child, cancel = cancel, d] { SetThreadName("clock wait");
    (void)clock.Sleep(child, d);
    cancel();
  });
  CancelFunc stop = [sleeper, cancel = cancel] {
    cancel();
    if (sleeper->joinable()) sleeper->join();
  };
  return {child, stop};
}

Result<std::size_t> selectOnClock(Clock& clock, const Context& ctx, Duration d,
                                  std::initializer_list<SelectCase> cases) {
  if (Error err = ctx.Err()) return Fail(err);
  auto [limited, stop] = withClockTimeout(clock, ctx, d);
  Result<std::size_t> r = Select(limited, cases);
  stop();
  if (r) return r;
  if (Error err = ctx.Err()) return Fail(err);
  return kSelectTimedOut;
}

}  // namespace tavix
