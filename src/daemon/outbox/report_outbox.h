// The durable outbox of what the tasks did and the server has not heard yet: the last
// message batch of a run, its token usage and its outcome (complete, fail or cancel).
// A report is kept here before its first attempt, in the order it was made, and
// leaves once the server took it or refused it for good (a status from 400 to 499 but
// 408 and 429, logged); so a daemon killed during the retries, a stop whose grace ran
// out, or an outage longer than the retries loses nothing: the loop here retries with
// capped back-off for as long as the daemon runs, promptly once another request got
// through, and the next start delivers what is left before it asks the server to
// recover its tasks.
//
//   ReportOutbox outbox({stateDir + "/task-outbox", client, clock, logger});
//   ReportOutbox::Hold hold = outbox.hold(taskID);   // the worker delivers it itself
//   outbox.send(ctx, taskID, completeReport(...), defaultTerminalRetrySchedule);
//   outbox.start(root); ... outbox.stop();
//
// On disk: one file per task, "<task id>.json" in the outbox's directory (mode 0600 in
// a 0700 directory: transcripts may hold sensitive text), rewritten atomically (a
// temporary file, fsync, rename) at every change, holding the task's reports in order.
// A task id that is not a plain file name is kept in memory only.
//
// Threads: any worker keeps, sends and drops reports; the loop (a std::jthread
// started by start() and joined by stop()) delivers the reports of the tasks no
// worker holds, and so does a caller of deliverPending. `deliverMu_` is held for a
// whole delivery pass, so no report is posted by two passes at once; `mu_` guards
// tasks_, held_, nextID_, wakePending_ and wakeWait_, and is taken inside deliverMu_,
// never the other way round. The files are written with mu_ held, in the order of
// the changes. No post is made with mu_ held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/retry.h"
#include "daemon/serverlink/task_reports.h"

namespace tavix::daemon {

// The outbox's directory under the instance's state directory.
inline constexpr std::string_view kTaskOutboxDir = "task-outbox";

// The loop's waits after a pass that left reports: from the first, doubling, up to the
// longest; each is cut short by a successful request elsewhere.
inline constexpr Duration kOutboxFirstBackoff = std::chrono::seconds(5);
inline constexpr Duration kOutboxLongestBackoff = std::chrono::minutes(5);
// The limit of one delivery attempt.
inline constexpr Duration kOutboxAttemptTimeout = std::chrono::seconds(30);

struct OutboxSettings {
  std::string dir;  // empty: reports are kept in memory only
  std::shared_ptr<Client> client;
  std::shared_ptr<Clock> clock;
  Logger logger;
  Duration firstBackoff = kOutboxFirstBackoff;
  Duration longestBackoff = kOutboxLongestBackoff;
  Duration attemptTimeout = kOutboxAttemptTimeout;
  // Called by the loop after each pass that left nothing but what workers hold (what
  // waited on the kept reports may go on); unset, nothing.
  std::function<void(const Context& ctx)> delivered = nullptr;
};

class ReportOutbox {
 public:
  // Reads what an earlier daemon left in the directory.
  explicit ReportOutbox(OutboxSettings settings);
  ~ReportOutbox();  // stops the loop
  ReportOutbox(const ReportOutbox&) = delete;
  ReportOutbox& operator=(const ReportOutbox&) = delete;

  // While a hold lives, the task's worker delivers its reports itself and the loop
  // leaves them alone; its end hands what is still kept to the loop.
  class Hold {
   public:
    Hold() = default;
    Hold(ReportOutbox* box, std::string taskID) : box_(box), taskID_(std::move(taskID)) {}
    Hold(Hold&& o) noexcept : box_(std::exchange(o.box_, nullptr)), taskID_(std::move(o.taskID_)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (box_ != nullptr) box_->release(taskID_);
    }

   private:
    ReportOutbox* box_ = nullptr;
    std::string taskID_;
  };
  Hold hold(const std::string& taskID);

  // Keeps a report behind the task's earlier ones, on disk before it returns (a write
  // failure is logged and the report kept in memory); the id names it.
  std::uint64_t keep(const std::string& taskID, TaskReport report);
  // Replaces a kept report (what is left of a message batch, say).
  void replace(const std::string& taskID, std::uint64_t id, TaskReport report);
  // Forgets a kept report.
  void drop(const std::string& taskID, std::uint64_t id);

  // How a send ended: the server took the report, refused it for good (it left the
  // outbox), it is kept after its attempts failed transiently (`err`), or it is kept
  // untried behind earlier reports of the task that are still waiting.
  enum class Sent { Delivered, Refused, Kept, Behind };
  struct SendResult {
    Sent state = Sent::Delivered;
    Error err;
  };
  // Keeps the report, then makes its first attempts with the schedule unless earlier
  // reports of the task are still kept. The caller holds the task (hold), so that the
  // loop does not post the same report at the same time.
  SendResult send(const Context& ctx, const std::string& taskID, TaskReport report,
                  const RetrySchedule& schedule);

  // One delivery pass over every task no worker holds, each report tried once, in
  // order; a task whose report failed transiently keeps it and what follows. True
  // when nothing is left but what workers hold.
  bool deliverPending(const Context& ctx);
  // Whether any report is kept.
  bool empty() const;
  // Whether a report is kept for a task no worker holds (one whose run has ended here,
  // or an earlier daemon's): the server must not take such a task for an orphan.
  bool keepsEndedTasks() const;
  // The reports kept for a task, oldest first.
  std::vector<TaskReport> kept(const std::string& taskID) const;

  // The loop: a pass whenever reports were handed to it, and after each pass that left
  // some, another once the back-off passed or a request elsewhere succeeded.
  void start(const Context& root);
  void stop();

 private:
  struct entry {
    std::uint64_t id = 0;
    TaskReport report;
  };
  void release(const std::string& taskID);
  void wake();
  void run(const Context& ctx, bool leftover);
  // Writes the task's file (or removes it when nothing is left). With mu_ held.
  void persistLocked(const std::string& taskID);
  void load();
  // Delivers the task's reports in order; false when one failed transiently.
  bool deliverTask(const Context& ctx, const std::string& taskID);

  const OutboxSettings settings_;
  std::mutex deliverMu_;  // one delivery pass at a time (the loop's, a caller's)
  mutable std::mutex mu_;
  std::map<std::string, std::vector<entry>> tasks_;
  std::map<std::string, int> held_;
  std::uint64_t nextID_ = 1;
  bool wakePending_ = false;
  CancelFunc wakeWait_;  // ends the loop's current wait
  CancelFunc stopLoop_;
  std::jthread loop_;
};

}  // namespace tavix::daemon
