// The tracker shape that the Cursor, Kiro and Antigravity adapters share: one
// transcript followed at a time, found again every 5 s (or on every pass while none is
// known), read incrementally when it changed, a reply held back as the turn's final
// answer until the turn is seen to end, and a last pass and flush on Close.
//
//   class fooTracker final : public transcriptTracker {
//     ~fooTracker() override { stopPolling(); }
//     void discoverLocked() override;                       // sets transcript_
//     bool handleLineLocked(std::string_view, std::int64_t) override;
//   };
//
// Passes take their time from the clock they are given (the system clock by
// default), so tests run the discovery interval and the idle flush on a fake clock and
// call Sync themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/timefmt.h"
#include "localrun/dispatch.h"
#include "localrun/message.h"
#include "localrun/providers/transcript_follow.h"
#include "localrun/reporter.h"

namespace tavix::localrun {

class localDiscussionController;

inline constexpr Duration kTranscriptDiscoveryInterval = std::chrono::seconds(5);
inline constexpr Duration kTranscriptIdleFlush = std::chrono::seconds(8);

class transcriptTracker {
 public:
  struct Options {
    localRunReporter reporter;
    std::string source;  // of every message, e.g. "cursor-jsonl"
    SysTime startedAt;
    std::shared_ptr<Clock> clock;  // null: the system clock
    // In a discussion: told every session id that discovery settles on.
    std::function<void(const std::string&)> observeSession;
    // In a discussion: asked of every user prompt read; true when the prompt was a
    // native plan hand-off request that failed, and is then not posted.
    std::function<bool(const std::string&)> nativePlanAction;
    std::size_t maxLine = kTranscriptMaxLine;
    bool firstPassInCaller = false;  // Start runs a pass before the polling thread
    // A pending final is posted once the transcript stayed unchanged this long after
    // the last read that found something; zero: never on a timer.
    Duration idleFlush = Duration::zero();
  };

  explicit transcriptTracker(Options o);
  // Derived trackers call stopPolling() in their own destructors, so that no pass
  // runs on a half-destroyed tracker.
  virtual ~transcriptTracker() = default;
  transcriptTracker(const transcriptTracker&) = delete;
  transcriptTracker& operator=(const transcriptTracker&) = delete;

  // Acts on its first call.
  void Start();
  // Stops the polling thread after its last pass (or makes that pass itself when it
  // was never started), posts a pending final, and hands the reporter the active
  // time. Acts on its first call.
  void Close();
  // One pass: discovery when due, a switch when it found another transcript, then a
  // read when the transcript changed, else the idle flush.
  void Sync();
  std::int64_t TotalActiveMs();
  void setTickerInterval(std::chrono::milliseconds d) { tickerInterval_ = d; }
  std::string Transcript();

 protected:
  // All of these run with mu_ held.
  // Looks for the transcript to follow and sets transcript_ (left alone: no change).
  virtual void discoverLocked() = 0;
  // After a switch to another transcript, once the pending final was flushed: start
  // the per-transcript state afresh.
  virtual void onSwitchLocked() {}
  // Runs on every pass that has a transcript, before its status is read.
  virtual void beforeReadLocked() {}
  // One line of the transcript (blank and unparsable ones too); true when it was a new
  // entry, which counts as activity.
  virtual bool handleLineLocked(std::string_view raw, std::int64_t number) = 0;
  // Posts a pending final and clears it.
  virtual void flushPendingFinalLocked();

  void post(localCLIMessage m) const;
  localCLIMessage message(std::string type, std::string tool, std::string content, Json input, std::string output,
                          std::string sourceKey) const;
  // The largest (t - startedAt) in whole milliseconds; earlier or zero times count nothing.
  void updateActiveAtLocked(SysTime t);
  SysTime now() const { return clock_->Now(); }
  void stopPolling() { poller_.Stop(false); }

  const localRunReporter reporter_;
  const std::string source_;
  const SysTime startedAt_;
  const std::function<void(const std::string&)> observeSession_;
  const std::function<bool(const std::string&)> nativePlanAction_;
  // Whether a prompt is one the discussion took as a failed plan hand-off.
  bool takenAsPlanActionLocked(const std::string& text) const {
    return nativePlanAction_ && nativePlanAction_(text);
  }

  std::mutex mu_;
  std::string transcript_;  // mu_
  std::optional<localCLIMessage> pendingFinal_;  // mu_
  std::int64_t totalActiveMs_ = 0;  // mu_

 private:
  void readNewEntriesLocked();

  std::shared_ptr<Clock> clock_;
  const std::size_t maxLine_;
  const bool firstPassInCaller_;
  const Duration idleFlush_;
  std::chrono::milliseconds tickerInterval_{500};
  // mu_: the followed file as last read.
  std::string followed_;
  transcriptReadState read_;
  SysTime lastModTime_{};
  std::int64_t lastSize_ = -1;
  SysTime lastActivity_{};
  SysTime lastDiscovery_{};
  std::once_flag startOnce_, closeOnce_;
  transcriptPoller poller_;
};

// The discussion's session observer, or none outside a discussion.
std::function<void(const std::string&)> discussionSessionObserver(localDiscussionController* controller);
// The discussion's plan-action observer, or none outside a discussion.
std::function<bool(const std::string&)> discussionPlanActionObserver(
    localDiscussionController* controller);

// Starts the tracker, runs the child under the pseudo-terminal runner, and closes the
// tracker whatever the outcome, so that its last pass follows the child's end.
ProviderResult runFollowingTranscript(transcriptTracker& tracker, const std::vector<std::string>& args,
                                      const std::string& cwd, std::string_view initialInput, const localCLIEnv& env);

// The file's modification time.
SysTime transcriptModTime(const struct stat& st);

// Now, as the file system stamps a file: the kernel's coarse wall clock, which lags the
// precise one by up to a tick. A file written after this instant never carries an
// earlier time, so a run's start taken here tells the transcripts it wrote from older
// ones even when the agent wrote its whole transcript within one tick.
SysTime fileClockNow();

// The names of the subdirectories of `dir` in name order; none when it cannot be listed.
std::optional<std::vector<std::string>> listSubdirectories(const std::string& dir);

// The most recently modified of the files offered, the first offered among equal times.
struct newestTranscript {
  std::string path;
  std::string session;  // the session id the caller gave with it
  SysTime modTime{};
  bool found = false;
  // Offers a file; one whose status cannot be read is passed over.
  void consider(const std::string& candidate, const std::string& sessionID);
};

}  // namespace tavix::localrun
