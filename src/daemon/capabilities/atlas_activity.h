// The live status of a code-atlas agent run: many small activity signals folded into
// one current record, posted at once when the kind of activity changes and otherwise
// at most every 5 s, so a chatty agent never floods the server.
//
// Threads: observe() is called from the drain's message loop and from the backend's
// activity callback at the same time; mu_ guards the record and the throttle fields
// and is never held across a send. Only the flusher thread (and, once it has ended,
// stop()) sends, so at most one send is in flight.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemon/serverlink/task_reports.h"

namespace tavix::daemon {

using atlasActivitySend = std::function<Error(const Context&, const TaskActivity&)>;

inline constexpr Duration kAtlasActivityTick = std::chrono::seconds(1);
inline constexpr Duration kAtlasActivityWindow = std::chrono::seconds(5);
inline constexpr Duration kAtlasActivitySendTimeout = std::chrono::seconds(3);

class AtlasActivityReporter {
 public:
  // Without start() no flusher runs: flush() is then the caller's (tests on a fake clock).
  AtlasActivityReporter(std::shared_ptr<Clock> clock, atlasActivitySend send);
  ~AtlasActivityReporter();
  AtlasActivityReporter(const AtlasActivityReporter&) = delete;
  AtlasActivityReporter& operator=(const AtlasActivityReporter&) = delete;

  // Starts the flusher under the run's context.
  void start(const Context& runCtx);
  // Kinds outside the vocabulary change nothing. Never blocks on the network.
  void observe(std::string_view kind);
  // Sends the record when the throttle allows.
  void flush(const Context& ctx);
  // Ends the flusher and flushes once more with the run's context; once only.
  void stop();

 private:
  std::shared_ptr<Clock> clock_;
  atlasActivitySend send_;
  Context runCtx_ = Context::Background();

  std::mutex mu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;      // the one pending nudge
  bool stopping_ = false;  // the flusher ends
  bool stopped_ = false;
  TaskActivity latest_;
  bool pending_ = false;
  std::optional<SteadyTime> lastSentAt_;  // steady reading: the window is an interval
  std::string lastSentKind_;

  std::thread flusher_;
};

}  // namespace tavix::daemon
