// The renewals of the prepare leases.
#include "daemon/runner/prepare_lease.h"

#include <condition_variable>
#include <mutex>

#include "base/clock_wait.h"
#include "daemon/runner/run_rules.h"

namespace tavix::daemon {
namespace {

constexpr Duration kPrepareLeaseRefresh = std::chrono::seconds(15);
constexpr Duration kPrepareLeaseTimeout = std::chrono::seconds(10);

}  // namespace

PrepareLeaseRenewer::PrepareLeaseRenewer(std::shared_ptr<Client> client, std::shared_ptr<Clock> clock,
                                         daemonServices* services)
    : client_(std::move(client)), clock_(std::move(clock)), services_(services) {}

CancelFunc PrepareLeaseRenewer::startTaskPrepareLeaseExtender(const Context& ctx, const Logger& taskLog, const Task& task) {
  auto [leaseCtx, cancel] = WithCancel(ctx);
  // The stop returns once no renewal can begin and none is under way; the renewer's
  // thread may still be on its way out then, so it holds what it uses itself.
  struct renewal {
    std::mutex mu;
    std::condition_variable idle;
    bool stopped = false;
    bool running = false;
  };
  auto state = std::make_shared<renewal>();
  services_->goAsync("prepare lease " + shortID(task.ID),
          [clock = clock_, client = client_, leaseCtx = leaseCtx, taskLog, runtimeID = task.RuntimeID,
           taskID = task.ID, state] {
            // A ticker: renewals stay on the 15 s grid however long a call took, and a
            // tick missed during a slow call is dropped, not made up.
            // On the steady reading, so that a step of the wall clock neither stops
            // the renewals nor fires them back to back.
            SteadyTime nextTick = clock->Steady() + kPrepareLeaseRefresh;
            while (true) {
              const SteadyTime now = clock->Steady();
              while (nextTick < now) nextTick += kPrepareLeaseRefresh;
              Result<std::size_t> tick =
                  selectOnClock(*clock, leaseCtx, std::chrono::duration_cast<Duration>(nextTick - now), {});
              if (!tick) break;
              nextTick += kPrepareLeaseRefresh;
              {
                std::lock_guard lk(state->mu);
                if (state->stopped) break;
                state->running = true;
              }
              auto [callCtx, stopCall] = withClockTimeout(*clock, leaseCtx, kPrepareLeaseTimeout);
              if (Error err = client->ExtendTaskPrepareLease(callCtx, runtimeID, taskID)) {
                taskLog.Warn("extend task prepare lease failed", {{"error", err}});
              }
              stopCall();
              {
                std::lock_guard lk(state->mu);
                state->running = false;
              }
              state->idle.notify_all();
            }
          });
  return [cancel = cancel, state] {
    {
      std::lock_guard lk(state->mu);
      state->stopped = true;
    }
    cancel();
    std::unique_lock lk(state->mu);
    state->idle.wait(lk, [&] { return !state->running; });
  };
}

}  // namespace tavix::daemon
