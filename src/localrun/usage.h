// The usage reporter of a local run: adapters Report running token totals per
// provider and model; the reporter keeps the latest snapshot of each pair and PUTs the
// whole set once reports have paused for the debounce time, and once more on Close.
//
// localRunUsageReporter is a handle like localRunReporter: copies share one reporter,
// a default-constructed one is absent and does nothing, the last handle closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "localrun/message.h"
#include "plugins/run_protocol.h"

namespace tavix::localrun {

inline constexpr Duration kLocalRunUsageDebounce = std::chrono::seconds(2);
inline constexpr Duration kLocalRunUsageTimeout = std::chrono::seconds(10);

// One usage snapshot: the record plugins report in, every key always written (its
// to_json and FromJSON are beside it).
using localCLIUsage = plugins::localRunPluginUsage;

// "/api/local-runs/{run id}/usage", the id escaped as one path segment.
std::string localRunUsagePath(std::string_view runID);

class localRunUsageReporter {
 public:
  localRunUsageReporter() = default;  // the absent reporter
  explicit operator bool() const { return impl_ != nullptr; }

  // Provider trimmed and lower-cased, model trimmed ("unknown" when blank); ignored
  // when the provider is blank, a count is negative or the reporter is closed.
  // Replaces the snapshot of the pair and wakes the flush thread.
  void Report(const localCLIUsage& snapshot) const;
  // Sets the run (trimmed) unless closed, then wakes the flush thread.
  void BindRun(std::string_view runID) const;
  // Marks the reporter closed, wakes the flush thread and returns once its final send
  // has finished. A second call only waits.
  void Close() const;
  // After Close: the body of the final send when that send failed (the run's usage
  // totals, for the spool), else none.
  std::optional<OrderedJson> UndeliveredFinal() const;

  class Impl;
  explicit localRunUsageReporter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the flush thread. A debounce of 0 or less means 2 s. The debounce timer runs
// on `clock` (the system clock when none is given).
localRunUsageReporter newLocalRunUsageReporter(std::shared_ptr<const localRunUsagePutter> putter,
                                               std::string runID, Duration debounce,
                                               std::shared_ptr<Clock> clock = nullptr);

}  // namespace tavix::localrun
