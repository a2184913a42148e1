/*
 * Collects usage totals and sends them from one background thread once reports go quiet. Report
 * and BindRun change the state under mu_ and wake flushLoop, which restarts its timer at each
 * wake-up and calls send when the timer runs out. Close skips the timer: the loop sends a last
 * time, closes done_ and ends, which releases the callers waiting in Close. The handle's methods
 * at the end forward to the shared Impl.
 */
#include "localrun/usage.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock_wait.h"
#include "base/int_bounds.h"
#include "base/queue.h"
#include "base/strings.h"
#include "cli/path_segment.h"

namespace tavix::localrun {

std::string localRunUsagePath(std::string_view runID) {
  return "/api/local-runs/" + cli::pathSegment(runID) + "/usage";
}

// The flush thread alone sends, one PUT at a time, and runs the debounce timer on
// clock_; mu_ guards the run id, the flags and the snapshots, and is never held during
// a PUT. wake_ coalesces: one pending wake-up is enough.
class localRunUsageReporter::Impl {
 public:
  Impl(std::shared_ptr<const localRunUsagePutter> putter, std::string runID, Duration debounce,
       std::shared_ptr<Clock> clock)
      : client_(std::move(putter)),
        runID_(std::move(runID)),
        debounce_(debounce),
        clock_(clock ? std::move(clock) : SystemClock()) {
    // Started in the constructor body, when the members flushLoop uses have been built.
    thread_ = std::thread([this] { flushLoop(); });
  }
  ~Impl() {
    Close();
    // Close returns when done_ is closed, slightly before the thread function ends, so the join is
    // still needed before the members go away.
    if (thread_.joinable()) thread_.join();
  }

  void Report(localCLIUsage u) {
    u.Provider = ToLower(TrimSpace(u.Provider));
    u.Model = TrimSpace(u.Model);
    if (u.Model.empty()) u.Model = "unknown";
    if (u.Provider.empty() || u.Tokens.InputTokens < 0 || u.Tokens.OutputTokens < 0 || u.Tokens.CacheReadTokens < 0 ||
        u.Tokens.CacheWriteTokens < 0) {
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      auto key = std::make_pair(u.Provider, u.Model);
      // Replaces rather than adds, because reports carry running totals: 100 and then 150 tokens
      // leaves 150. The key is copied out first, since the move may empty the strings it is made
      // from.
      usage_[std::move(key)] = std::move(u);
      dirty_ = true;
    }
    wake_.Notify();
  }

  // Snapshots reported before a run id is known stay dirty, and this wake-up gets them sent after
  // the debounce.
  void BindRun(std::string_view runID) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) runID_ = TrimSpace(runID);
    }
    wake_.Notify();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        closed_ = true;
        wake_.Notify();
      }
    }
    (void)done_.Recv(Context::Background());
  }

 private:
  // With a 2 s debounce, reports at 0 s and 1.5 s lead to one send at 3.5 s. closed_ is read after
  // each wake-up, before the timer is started again, so closing does not wait out the debounce.
  void flushLoop() {
    bool timing = false;
    for (;;) {
      if (timing) {
        auto r = selectOnClock(*clock_, Context::Background(), debounce_, {wake_.Case()});
        if (r && *r == kSelectTimedOut) {
          send();
          timing = false;
          continue;
        }
      } else {
        (void)wake_.Wait(Context::Background());
      }
      bool closed;
      {
        std::lock_guard lk(mu_);
        closed = closed_;
      }
      if (closed) {
        send();
        done_.Close();
        return;
      }
      timing = true;  // (re)starts the debounce from its full length
    }
  }

  void send() {
    if (!client_) return;
    std::string runID;
    OrderedJson list = OrderedJson::array();
    {
      std::lock_guard lk(mu_);
      if (runID_.empty() || !dirty_ || usage_.empty()) return;
      for (const auto& [key, u] : usage_) list.push_back(u);
      // Cleared before the PUT, not after it: a Report that arrives while the request is running
      // sets it again and is not lost.
      dirty_ = false;
      runID = runID_;
    }
    OrderedJson body = OrderedJson::object();
    body["usage"] = std::move(list);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLocalRunUsageTimeout);
    Error err = client_->PutJSON(ctx, localRunUsagePath(runID), body, {});
    cancel();
    if (err) {
      std::lock_guard lk(mu_);
      // While open, a failure only marks the set dirty; no timer starts for it, so the next try
      // follows a later Report, BindRun or Close. Once closed, the body is kept for
      // UndeliveredFinal.
      if (!closed_) {
        dirty_ = true;
      } else {
        undelivered_ = std::move(body);
      }
    }
  }

 public:
  std::optional<OrderedJson> UndeliveredFinal() {
    std::lock_guard lk(mu_);
    return undelivered_;
  }

 private:

  const std::shared_ptr<const localRunUsagePutter> client_;
  std::string runID_;  // mu_
  const Duration debounce_;
  const std::shared_ptr<Clock> clock_;
  WakeupSignal wake_;
  Queue<std::monostate> done_{1};  // closed once the final send has finished
  std::mutex mu_;
  bool closed_ = false;  // mu_
  bool dirty_ = false;   // mu_
  // Keyed by provider and model, so the list in the body comes out sorted by that pair.
  std::map<std::pair<std::string, std::string>, localCLIUsage> usage_;  // mu_
  std::optional<OrderedJson> undelivered_;  // mu_; the failed final send's body
  std::thread thread_;  // started last, joined by the destructor
};

void localRunUsageReporter::Report(const localCLIUsage& snapshot) const {
  if (impl_) impl_->Report(snapshot);
}
void localRunUsageReporter::BindRun(std::string_view runID) const {
  if (impl_) impl_->BindRun(runID);
}
void localRunUsageReporter::Close() const {
  if (impl_) impl_->Close();
}
std::optional<OrderedJson> localRunUsageReporter::UndeliveredFinal() const {
  return impl_ ? impl_->UndeliveredFinal() : std::nullopt;
}

// A null putter is accepted: reports are still stored and Close still completes, but send returns
// before any request.
localRunUsageReporter newLocalRunUsageReporter(std::shared_ptr<const localRunUsagePutter> putter,
                                               std::string runID, Duration debounce,
                                               std::shared_ptr<Clock> clock) {
  if (debounce <= Duration::zero()) debounce = kLocalRunUsageDebounce;
  return localRunUsageReporter(
      std::make_shared<localRunUsageReporter::Impl>(std::move(putter), std::move(runID), debounce, std::move(clock)));
}

}  // namespace tavix::localrun
