/*
 * Queues each task's reports in memory, mirrors every queue to a file under the same lock, and
 * posts from the head of the queue. Two paths post: send, for a worker that holds the task, and
 * deliverTask, reached through deliverPending, for tasks without a hold. Both remove a report by
 * its id once the answer is final and leave it in place after a transient failure, so later
 * reports stay behind it. When a hold ends with reports left, release wakes the loop in run, which
 * makes passes and backs off while they leave something. Loading happens in the constructor, so
 * start can already tell whether there are leftovers.
 */
#include "daemon/outbox/report_outbox.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/thread_name.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {
namespace {

constexpr std::string_view kFileSuffix = ".json";

// A task id names its file only when it is a plain file name.
bool fileNameID(std::string_view id) {
  // A '/' fails the character check, so the path built from an id stays inside the outbox's
  // directory. With the suffix the longest file name is 205 bytes, under the usual limit of 255.
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

ReportOutbox::ReportOutbox(OutboxSettings settings) : settings_(std::move(settings)) { load(); }

// The loop watches its context, not the jthread's stop token, so the thread's own destructor would
// join without ending it; stop() cancels the context first.
ReportOutbox::~ReportOutbox() { stop(); }

void ReportOutbox::load() {
  if (settings_.dir.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(settings_.dir, ec);
  if (ec) return;  // nothing was kept yet
  std::lock_guard lock(mu_);
  for (const auto& file : it) {
    const std::string path = file.path().string();
    if (!file.is_regular_file(ec) || file.path().extension() != kFileSuffix) continue;
    Result<std::string> text = ReadFile(path);
    // Read in the key order it was written in, so a body goes out as it was made.
    OrderedJson doc = text ? OrderedJson::parse(*text, nullptr, false)
                           : OrderedJson(OrderedJson::value_t::discarded);
    std::string taskID;
    if (doc.is_object() && doc.contains("task_id") && doc["task_id"].is_string())
      taskID = doc["task_id"];
    // The id inside must match the file's name: "a1.json" has to say "a1". Otherwise later changes
    // would go to another file, and this one would be read again at every start.
    if (!fileNameID(taskID) ||
        taskID + std::string(kFileSuffix) != file.path().filename().string() ||
        !doc.contains("reports") || !doc["reports"].is_array()) {
      settings_.logger.Warn("task outbox: unreadable file left alone", {{"path", path}});
      continue;
    }
    std::vector<entry>& entries = tasks_[taskID];
    for (const OrderedJson& r : doc["reports"]) {
      if (!r.is_object() || !r.contains("kind") || !r["kind"].is_string() || !r.contains("body"))
        continue;
      const std::string kind = r["kind"];
      if (!knownTaskReportKind(kind)) continue;
      // Ids are not stored on disk; they are numbered afresh in each process and are valid only
      // within it.
      entries.push_back({nextID_++, TaskReport{kind, r["body"]}});
    }
    // A task in tasks_ is expected to have at least one report: empty(), release() and
    // keepsEndedTasks() look only at the keys.
    if (entries.empty()) tasks_.erase(taskID);
  }
  if (!tasks_.empty()) {
    settings_.logger.Info("task outbox: reports of an earlier run kept for delivery",
                          {{"tasks", tasks_.size()}});
  }
}

void ReportOutbox::persistLocked(const std::string& taskID) {
  if (settings_.dir.empty() || !fileNameID(taskID)) return;
  const std::string path = JoinPath(settings_.dir, taskID + std::string(kFileSuffix));
  auto it = tasks_.find(taskID);
  // drop() erases the task before calling here, so a missing key means the last report is gone and
  // the file goes too. Removing a file that does not exist sets no error.
  if (it == tasks_.end() || it->second.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec)
      settings_.logger.Warn("task outbox: remove delivered reports failed",
                            {{"path", path}, {"error", ec.message()}});
    return;
  }
  OrderedJson doc = OrderedJson::object();
  doc["task_id"] = taskID;
  OrderedJson reports = OrderedJson::array();
  for (const entry& e : it->second)
    reports.push_back(OrderedJson{{"kind", e.report.Kind}, {"body", e.report.Body}});
  doc["reports"] = std::move(reports);
  Error err = MkdirAll(settings_.dir, 0700);
  if (!err) err = WriteFileAtomic(path, MarshalGo(doc), 0600);
  if (err)
    settings_.logger.Warn("task outbox: write failed; reports kept in memory only",
                          {{"error", err}});
}

// The Hold points back to this outbox, so it must end before the outbox is destroyed.
ReportOutbox::Hold ReportOutbox::hold(const std::string& taskID) {
  std::lock_guard lock(mu_);
  // Holds are counted: with two on one task, the first release leaves 1 and the loop still keeps
  // away.
  ++held_[taskID];
  return Hold(this, taskID);
}

void ReportOutbox::release(const std::string& taskID) {
  bool left = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(taskID); it != held_.end() && --it->second <= 0) held_.erase(it);
    left = tasks_.count(taskID) > 0;
  }
  // Called after the block above has let go of mu_, because wake() locks it again and the mutex is
  // not recursive.
  if (left) wake();
}

std::uint64_t ReportOutbox::keep(const std::string& taskID, TaskReport report) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextID_++;
  tasks_[taskID].push_back({id, std::move(report)});
  persistLocked(taskID);
  return id;
}

void ReportOutbox::replace(const std::string& taskID, std::uint64_t id, TaskReport report) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskID);
  if (it == tasks_.end()) return;
  for (entry& e : it->second) {
    if (e.id == id) e.report = std::move(report);
  }
  persistLocked(taskID);
}

void ReportOutbox::drop(const std::string& taskID, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskID);
  if (it == tasks_.end()) return;
  // An id that is no longer there removes nothing.
  std::erase_if(it->second, [id](const entry& e) { return e.id == id; });
  if (it->second.empty()) tasks_.erase(it);
  persistLocked(taskID);
}

ReportOutbox::SendResult ReportOutbox::send(const Context& ctx, const std::string& taskID,
                                            TaskReport report, const RetrySchedule& schedule) {
  // Keeps a copy, since the report itself is still needed for the post below.
  const std::uint64_t id = keep(taskID, report);
  {
    std::lock_guard lock(mu_);
    const std::vector<entry>& entries = tasks_[taskID];
    // Ids grow with each keep, so another id at the front belongs to an older report; posting now
    // would overtake it.
    if (!entries.empty() && entries.front().id != id) {
      return {Sent::Behind,
              NewError("earlier reports of the task are still waiting for the server")};
    }
  }
  Error err = settings_.client->SendTaskReport(ctx, taskID, report, schedule);
  if (err && isTransientError(err)) return {Sent::Kept, err};
  drop(taskID, id);
  return {err ? Sent::Refused : Sent::Delivered, err};
}

bool ReportOutbox::deliverTask(const Context& ctx, const std::string& taskID) {
  for (;;) {
    entry next;
    {
      std::lock_guard lock(mu_);
      // Checked again before each report, so a worker that takes the task during a pass stops it
      // from the next report on.
      if (held_.count(taskID) > 0) return true;  // its worker is at it
      auto it = tasks_.find(taskID);
      if (it == tasks_.end() || it->second.empty()) return true;
      // Copied out, because the queue may change while the post runs without mu_.
      next = it->second.front();
    }
    auto [attemptCtx, cancel] = WithTimeout(ctx, settings_.attemptTimeout);
    Error err = settings_.client->SendTaskReport(attemptCtx, taskID, next.report, {});
    cancel();
    if (err && isTransientError(err)) return false;
    const Logger log = settings_.logger.With("task", taskID);
    if (err) {
      log.Warn("task outbox: the server refused a kept report; dropped",
               {{"kind", next.report.Kind}, {"error", err}});
    } else {
      log.Info("task outbox: kept report delivered", {{"kind", next.report.Kind}});
    }
    // A refused report is dropped as well; left at the front it would block those behind it.
    drop(taskID, next.id);
  }
}

bool ReportOutbox::deliverPending(const Context& ctx) {
  // A second caller waits here for the whole running pass, then takes its own list of what is
  // left.
  std::lock_guard delivering(deliverMu_);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // The ids are copied because deliverTask erases finished tasks from tasks_, which would break
    // an iteration over it.
    for (const auto& [id, entries] : tasks_) ids.push_back(id);
  }
  bool allDone = true;
  for (const std::string& id : ids) {
    if (ctx.Done()) return false;
    if (!deliverTask(ctx, id)) allDone = false;
  }
  if (!allDone) return false;
  // What a worker still holds is its own to deliver.
  std::lock_guard lock(mu_);
  // Looks at tasks_ afresh, so a report kept during the pass for a task without a hold makes the
  // answer false and leads to another pass.
  return std::all_of(tasks_.begin(), tasks_.end(),
                     [this](const auto& t) { return held_.count(t.first) > 0; });
}

bool ReportOutbox::keepsEndedTasks() const {
  std::lock_guard lock(mu_);
  return std::any_of(tasks_.begin(), tasks_.end(), [this](const auto& t) { return held_.count(t.first) == 0; });
}

bool ReportOutbox::empty() const {
  std::lock_guard lock(mu_);
  return tasks_.empty();
}

std::vector<TaskReport> ReportOutbox::kept(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  std::vector<TaskReport> out;
  if (auto it = tasks_.find(taskID); it != tasks_.end()) {
    for (const entry& e : it->second) out.push_back(e.report);
  }
  return out;
}

void ReportOutbox::wake() {
  CancelFunc cut;
  {
    std::lock_guard lock(mu_);
    wakePending_ = true;
    // With no wait in progress this is empty, and the flag alone makes the loop skip its next
    // wait.
    cut = wakeWait_;
  }
  if (cut) cut();
}

void ReportOutbox::start(const Context& root) {
  // A second call while the loop exists does nothing. loop_ and stopLoop_ are not guarded by mu_,
  // so calls of start and stop must not overlap.
  if (loop_.joinable()) return;
  auto [ctx, cancel] = WithCancel(root);
  stopLoop_ = cancel;
  // Reports an earlier daemon left (and the start-up replay did not deliver) wait a
  // first back-off; those handed over later go at once.
  const bool leftover = !empty();
  loop_ = std::jthread([this, ctx = ctx, leftover] {
    SetThreadName("task outbox");
    run(ctx, leftover);
  });
}

void ReportOutbox::stop() {
  // Empty when start was never called. The loop's waits and attempts use contexts derived from
  // this one, so cancelling it reaches them too.
  if (stopLoop_) stopLoop_();
  if (loop_.joinable()) loop_.join();
}

void ReportOutbox::run(const Context& ctx, bool leftover) {
  backoffWait prompt(&settings_.client->answers());
  // Starting at 1 makes the first wait firstBackoff instead of an unlimited one.
  int failedPasses = leftover ? 1 : 0;  // in a row
  for (;;) {
    auto [waitCtx, endWait] = WithCancel(ctx);
    bool woken = false;
    {
      std::lock_guard lock(mu_);
      // The flag is read and wakeWait_ set under one lock, so no wake-up is lost: an earlier one
      // is seen in the flag, a later one finds the wait to cut.
      woken = std::exchange(wakePending_, false);
      if (!woken) wakeWait_ = endWait;
    }
    if (!woken && failedPasses == 0) {
      waitCtx.Wait();  // nothing left: until reports are handed over
    } else if (!woken) {
      // Reports left: their back-off, cut short by a hand-over or a success elsewhere.
      Duration delay = settings_.firstBackoff;
      // With the defaults, failed passes 1, 2, 3 give 5 s, 10 s, 20 s; the seventh reaches 320 s
      // and is capped to 300 s. Doubling stops at the cap, so the value cannot overflow.
      for (int i = 1; i < failedPasses && delay < settings_.longestBackoff; ++i) delay *= 2;
      (void)prompt.wait(*settings_.clock, waitCtx, std::min(delay, settings_.longestBackoff));
    }
    {
      std::lock_guard lock(mu_);
      // From here a wake-up only sets the flag, so reports handed over during the pass start
      // another one without a wait.
      wakeWait_ = nullptr;
      wakePending_ = false;  // the pass below sees what the wake-up was for
    }
    endWait();
    if (ctx.Done()) return;
    failedPasses = deliverPending(ctx) ? 0 : failedPasses + 1;
    if (ctx.Done()) return;
    // Runs on the loop's thread with neither mutex held, so the callback may use the outbox, but
    // it must not call stop(), which would join the thread it runs on.
    if (failedPasses == 0 && settings_.delivered) settings_.delivered(ctx);
  }
}

}  // namespace tavix::daemon
