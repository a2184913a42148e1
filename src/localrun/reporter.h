// The message reporter of one local run or discussion: producers Post messages
// without waiting, one sender thread posts them in order with retries, and what cannot
// be delivered goes to the spool. It also offers a flush barrier, a bounded drain on
// Close, re-targeting from a discussion to a run, the memory of a discussion's latest
// plan and reply, the run's active time and a warning channel.
//
//   auto verbs = std::make_shared<apiClientVerbs>(client);
//   localRunReporter rep = newLocalRunReporterWithOptions(verbs, runID, spool, 128, 30s,
//                                                         localRunMessageRetryBackoffs());
//   rep.Post(msg);   // from any thread
//   rep.Close();     // drains (at most the drain time), then syncs this run's spool
//
// localRunReporter is a handle; copies share one reporter. A default-constructed
// handle is the absent reporter: every operation on it does nothing and returns the
// zero result. The last handle to go closes the reporter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "localrun/message.h"
#include "localrun/spool.h"

namespace tavix::localrun {

inline constexpr std::size_t kLocalRunReporterQueueSize = 128;
inline constexpr Duration kLocalRunReporterDrainTime = std::chrono::seconds(30);

// The plan (or reply) a discussion's Issue creation uses.
struct localRunPlanReference {
  std::string MessageID;
  std::string Content;
  std::int64_t Seq = 0;
  std::int64_t PreviousUserSeq = 0;
};

// Whether a discussion shows the message: its text (trimmed content, else trimmed
// output) is not blank, and it is a "final", a "user_input" other than the
// create-issue command, or a "text" whose input kind is "user_input_request" or
// "localrun_proposed_plan".
bool localCLIMessageVisibleInDiscussion(const localCLIMessage& m);

// 8 random bytes as 16 lower-case hex digits (the Unix time in nanoseconds in base 36
// when the random source fails).
std::string newLocalRunReporterInvocationID();

class localRunReporter {
 public:
  localRunReporter() = default;  // the absent reporter
  explicit operator bool() const { return impl_ != nullptr; }

  // Queues the message without waiting (see reporter.cpp for the filtering and the
  // source keys); a full queue sends it straight to the spool.
  void Post(localCLIMessage message) const;
  // Returns once every message queued before the call was handled by the sender, or
  // with ctx's error; "local run reporter is closed" after Close.
  Error Flush(const Context& ctx) const;
  // Stops taking messages, waits up to the drain time for the queue to drain (then
  // spools what is left), and syncs this run's spool once under the drain time. With
  // the drain notice on, a run's drain that takes more than a moment says so on
  // standard error ("tavix: sending 3 messages… Ctrl-C queues them for later"). A
  // second call returns at once.
  void Close() const;
  // For a caller that turns Ctrl-C during Close into Interrupt (off by default).
  void setDrainNotice(bool on) const;
  // From any thread (a signal's): nothing more is sent; what is queued and in flight
  // goes to the spool at once, and Close syncs nothing.
  void Interrupt() const;
  bool Interrupted() const;
  // Whether Close prints the "remain queued" line (yes by default); a run that tells
  // the user once about everything it left in the spool turns it off.
  void setReportQueued(bool report) const;

  void BindRun(std::string_view runID) const;
  void BindDiscussion(std::string_view discussionID) const;
  // Holds the routing lock until the returned function is called; Post waits meanwhile.
  std::function<void()> pauseRouting() const;
  std::optional<localRunPlanReference> LatestPlan() const;
  // A message of the discussion as the server has it (a resumed discussion's history):
  // remembered like a reply to one of our own posts.
  void rememberDiscussionMessage(const localDiscussionMessageResponse& message) const;

  void SetActiveMs(std::int64_t ms) const;
  std::int64_t ActiveMs() const;

  // The warning handler; none prints each warning as one line on standard error.
  void setDiagnosticHandler(std::function<void(std::string_view)> handler) const;
  void reportDiagnostic(std::string_view text) const;
  // Where Close's "remain queued" line and handler-less warnings go (standard error by
  // default); for the command's own error stream and for tests.
  void setStderr(std::function<void(std::string_view)> write) const;

  class Impl;
  explicit localRunReporter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A reporter for a run: a queue of `queueSize` places (0 or less: 128), Close's drain
// time (0 or less: 30 s), the waits between tries. The scope of the source keys it
// makes is the run id as given. The spooler may be absent. Starts the sender thread.
localRunReporter newLocalRunReporterWithOptions(std::shared_ptr<const localRunMessagePoster> poster,
                                                std::string runID,
                                                std::shared_ptr<const localRunMessageSpooler> spool,
                                                int queueSize, Duration drainTime,
                                                std::vector<Duration> backoffs);

// A reporter for a discussion (128 places, 30 s, the standard waits): the target is the
// trimmed discussion id, the scope the trimmed session id (else the trimmed discussion
// id) followed by ":invocation:" and a fresh invocation id.
localRunReporter newLocalDiscussionReporter(std::shared_ptr<const localRunMessagePoster> poster,
                                            std::string_view discussionID,
                                            std::string_view providerSessionID,
                                            std::shared_ptr<const localRunMessageSpooler> spool = nullptr);

}  // namespace tavix::localrun
