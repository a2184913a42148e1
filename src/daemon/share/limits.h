// The supplier's per-model limits on what teammates use: requests per minute (a sliding
// window over the requests let through) and tokens per UTC day. The counters are kept
// in memory, per model, shared by every consumer and upstream; a new endpoint starts
// from zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tavix::shareendpoint {

inline constexpr const char* kQuotaExhausted = "share_quota_exhausted";
inline constexpr const char* kRateLimited = "share_rate_limited";

class Limiter {
 public:
  // On the system clocks: the window on the monotonic clock, the day on the wall clock
  // in UTC. With `clock` (a test's), both come from its time.
  explicit Limiter(std::shared_ptr<Clock> clock = nullptr);

  struct Verdict {
    bool ok = true;
    std::string reason;  // kQuotaExhausted or kRateLimited when refused
  };
  // Whether one more request for the model may go. `rpm` and `dailyLimit` of 0 or less
  // mean no such limit; `todaysSpent` counts the tokens spent on the model today
  // elsewhere. The daily test comes first and takes nothing from the window; a request
  // let through takes a slot of the window for 60 s, whatever becomes of it.
  Verdict Allow(const std::string& model, int rpm, std::int64_t dailyLimit, std::int64_t todaysSpent);
  // Adds the tokens an answer used to the model's count of today; 0 or less does nothing.
  void Record(const std::string& model, std::int64_t tokens);

 private:
  using Mono = std::chrono::steady_clock::time_point;
  struct ModelLimit {
    std::deque<Mono> admitted;  // the requests let through in the last minute, oldest first
    std::int64_t spent = 0;     // tokens recorded on `day`
    std::string day;            // "2006-01-02" in UTC; empty before first use
  };
  struct Instant {
    SysTime wall;
    Mono mono;
  };
  Instant now() const;
  static std::int64_t spentToday(ModelLimit& m, SysTime wall);
  static bool takeSlot(ModelLimit& m, Mono now, int rpm);

  std::shared_ptr<Clock> clock_;           // null: the system clocks
  SysTime clockStart_{};                   // the test clock's time at construction
  std::mutex mu_;                          // guards models_
  std::map<std::string, ModelLimit> models_;
};

}  // namespace tavix::shareendpoint
