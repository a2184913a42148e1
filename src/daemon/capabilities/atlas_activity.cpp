// The code-atlas activity reporter.
#include "daemon/capabilities/atlas_activity.h"

#include <algorithm>
#include <array>

namespace tavix::daemon {
namespace {

constexpr std::array<std::string_view, 8> kStages = {"analyzing", "tool_running", "generating", "repairing",
                                                     "preparing", "validating",   "publishing", "submitting"};

bool isStage(std::string_view kind) { return std::find(kStages.begin(), kStages.end(), kind) != kStages.end(); }

}  // namespace

AtlasActivityReporter::AtlasActivityReporter(std::shared_ptr<Clock> clock, atlasActivitySend send)
    : clock_(clock ? std::move(clock) : SystemClock()), send_(std::move(send)) {}

AtlasActivityReporter::~AtlasActivityReporter() { stop(); }

void AtlasActivityReporter::start(const Context& runCtx) {
  runCtx_ = runCtx;
  flusher_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_ && !runCtx_.Done()) {
      // The predicate also catches a nudge that came while the lock was released for a send.
      // Without one, the tick ends the wait, which is how held-back or failed records go out
      // later.
      wakeCv_.wait_for(lock, kAtlasActivityTick, [this] { return wake_ || stopping_; });
      if (stopping_) break;
      wake_ = false;
      // flush takes mu_ itself, so it has to be free here.
      lock.unlock();
      flush(runCtx_);
      lock.lock();
    }
  });
}

void AtlasActivityReporter::observe(std::string_view kind) {
  const bool connection = kind == "reconnecting" || kind == "connection_failed";
  if (!connection && !isStage(kind)) return;
  bool nudge = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const SysTime now = clock_->Now();
    latest_.UpdatedAt = now;
    if (connection) {
      latest_.ConnectionState = std::string(kind);
      latest_.ConnectionUpdatedAt = now;
      if (kind == "reconnecting") ++latest_.RetryCount;
      nudge = true;
    } else {
      // A stage signal shows that the agent is connected again, so it ends a reconnecting or
      // failed state; RetryCount keeps its total.
      if (latest_.ConnectionState != "connected") {
        latest_.ConnectionState = "connected";
        latest_.ConnectionUpdatedAt = now;
      }
      if (latest_.Kind != kind) {
        latest_.StageStartedAt = now;
        nudge = true;
      }
      latest_.Kind = std::string(kind);
      latest_.LastActivityAt = now;
      if (kind == "generating") latest_.LastOutputAt = now;
    }
    pending_ = true;
    if (nudge) wake_ = true;
  }
  if (nudge) wakeCv_.notify_one();
}

void AtlasActivityReporter::flush(const Context& ctx) {
  TaskActivity copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_) return;
    const SteadyTime now = clock_->Steady();
    // Returning here leaves pending_ set. If a kind was sent at 0 s and is seen again at 2 s, the
    // record stays back until the first tick at or after 5 s.
    if (latest_.Kind == lastSentKind_ && lastSentAt_ && now - *lastSentAt_ < kAtlasActivityWindow) return;
    copy = latest_;
    lastSentAt_ = now;
    lastSentKind_ = copy.Kind;
    // Cleared in the same locked step as the copy, so a signal arriving during the send sets it
    // again and is not lost.
    pending_ = false;
  }
  auto [sendCtx, cancel] = WithTimeout(ctx, kAtlasActivitySendTimeout);
  Error err = send_ ? send_(sendCtx, copy) : Error{};
  cancel();
  if (err) {
    // Retried by a later tick; the throttle's marks stay, so an unchanged kind waits.
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
}

void AtlasActivityReporter::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  wakeCv_.notify_one();
  if (flusher_.joinable()) {
    // Joined without mu_ held, since the flusher needs the lock to leave its wait. If start was
    // never called, there is neither a join nor a last flush.
    flusher_.join();
    flush(runCtx_);
  }
}

}  // namespace tavix::daemon
