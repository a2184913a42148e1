#include "localrun/reporter.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <variant>

#include "base/fs_write.h"
#include "base/queue.h"
#include "base/secret.h"
#include "base/strings.h"

namespace tavix::localrun {

namespace {

const char* const kClosedMessage = "local run reporter is closed";

// How often a reporter that is behind (some of its run's messages wait in the spool)
// tries the spool again while nothing new comes to send.
constexpr Duration kBehindRetryInterval = std::chrono::seconds(2);
// How long Close drains in silence before it says what the run waits for.
constexpr Duration kDrainNoticeDelay = std::chrono::milliseconds(250);

void writeStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

// One element of the queue: a message with where it goes, or a flush barrier.
struct localRunReportItem {
  localCLIMessage message;
  std::string path;
  std::string runID;  // empty for a discussion target
  SysTime postedAt{};  // when Post took it: its place in the spool's order
  std::shared_ptr<Queue<std::monostate>> barrier;  // set only for a barrier; closed to signal it
};

bool worthPosting(const localCLIMessage& m) {
  return !TrimSpace(m.Content).empty() || !m.Output.empty() || m.Type == "tool_use" ||
         m.Type == "tool_result";
}

std::string base36(std::uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

}  // namespace

bool localCLIMessageVisibleInDiscussion(const localCLIMessage& m) {
  std::string text = TrimSpace(m.Content);
  if (text.empty()) text = TrimSpace(m.Output);
  if (text.empty()) return false;
  if (m.Type == "final") return true;
  if (m.Type == "user_input") return !EqualFold(text, "/tavixcreateissue");
  if (m.Type == "text") {
    if (!m.Input.is_object()) return false;
    auto it = m.Input.find("kind");
    if (it == m.Input.end() || !it->is_string()) return false;
    const std::string& kind = it->get_ref<const std::string&>();
    return kind == "user_input_request" || kind == "localrun_proposed_plan";
  }
  return false;
}

std::string newLocalRunReporterInvocationID() {
  if (auto hex = RandomHex(8)) return *hex;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return base36(static_cast<std::uint64_t>(ns));
}

// The reporter's state. The sender thread alone posts and spools queued items; it
// takes mu_ only to remember a reply and to read or clear the run it is behind on.
// routingMu_ serialises Post (and is held by a paused routing); mu_ guards the
// targets, scope, closed flag, plan memory and behindRun_; diagnosticMu_ guards the
// warning handler and the standard-error writer. seq_, activeMs_, pending_ and
// interrupted_ are atomics. Lock order: routingMu_, then mu_; diagnosticMu_ is taken
// alone or last.
//
// Once a message of a run went to the spool (its tries failed, or the queue was full)
// the reporter is behind on that run: every later message of the run joins the spool
// too (as of the time it was posted, so the spool lists them in that order), and once
// no message waits in the queue any more the spool is sent, each entry tried once, and
// live posting resumes when nothing is left there. While behind and idle the spool is
// tried every few seconds. So the server receives the run's messages in the order they
// were posted.
class localRunReporter::Impl {
 public:
  Impl(std::shared_ptr<const localRunMessagePoster> poster, std::string runID,
       std::shared_ptr<const localRunMessageSpooler> spool, std::size_t queueSize, Duration drainTime,
       std::vector<Duration> backoffs)
      : client_(std::move(poster)),
        runID_(runID),
        scopeID_(std::move(runID)),
        ch_(queueSize),
        spool_(std::move(spool)),
        retryBackoff_(std::move(backoffs)),
        drainTimeout_(drainTime) {
    std::tie(stopCtx_, interrupt_) = WithCancel(Context::Background());
    std::tie(ctx_, cancel_) = WithCancel(stopCtx_);
    sender_ = std::thread([this] { senderLoop(); });
  }
  ~Impl() { Close(); }

  void setDiscussion(std::string discussionID, std::string scope) {
    std::lock_guard lk(mu_);
    discussionID_ = std::move(discussionID);
    scopeID_ = std::move(scope);
  }

  void Post(localCLIMessage m) {
    if (!worthPosting(m)) return;
    std::lock_guard routing(routingMu_);
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!discussionID_.empty() && !localCLIMessageVisibleInDiscussion(m)) return;
    m.Source = TrimSpace(m.Source);
    m.SourceKey = TrimSpace(m.SourceKey);
    if (m.SourceKey.empty()) {
      m.SourceKey = fmt::format("local-run:{}:seq:{}", scopeID_, seq_.fetch_add(1) + 1);
      if (m.Source.empty()) m.Source = "local-run";
    }
    localRunReportItem item;
    if (!discussionID_.empty()) {
      item.path = localDiscussionMessagesPath(discussionID_);
    } else if (!runID_.empty()) {
      item.path = localRunMessagesPath(runID_);
      item.runID = runID_;
    } else {
      return;
    }
    item.message = std::move(m);
    item.postedAt = std::chrono::system_clock::now();
    const localCLIMessage copy = item.message;
    const std::string runID = item.runID;
    const SysTime postedAt = item.postedAt;
    pending_.fetch_add(1);
    if (!ch_.TrySend(std::move(item))) {
      pending_.fetch_sub(1);
      if (spoolMessage(copy, runID, postedAt)) behindRun_ = runID;
    }
  }

  Error Flush(const Context& ctx) {
    auto barrier = std::make_shared<Queue<std::monostate>>(1);
    {
      std::lock_guard lk(mu_);
      if (closed_) return NewError(kClosedMessage);
    }
    localRunReportItem item;
    item.barrier = barrier;
    // A Close that closes the queue while the barrier waits for room refuses it here.
    if (Error err = ch_.Send(ctx, std::move(item))) {
      return Is(err, ErrQueueClosed) ? NewError(kClosedMessage) : err;
    }
    auto r = barrier->Recv(ctx);
    if (!r && !Is(r.error(), ErrQueueClosed)) return r.error();
    return {};
  }

  void Close() {
    std::string runID;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      ch_.Close();
      runID = runID_;
    }
    const bool spooling = spool_ && !TrimSpace(runID).empty();
    // A drain that takes more than a moment says what it waits for and how to leave.
    std::jthread notice;
    if (spooling && drainNotice_.load()) {
      notice = std::jthread([this, runID](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (cv.wait_for(lock, st, kDrainNoticeDelay, [] { return false; }) || st.stop_requested()) return;
        if (interrupted_.load()) return;
        const std::size_t n = pending_.load() + spool_->Count(runID);
        if (n == 0) return;
        writeErr(fmt::format("tavix: sending {} message{}… Ctrl-C queues them for later\n", n, n == 1 ? "" : "s"));
      });
    }
    {
      auto [drainCtx, stop] = WithTimeout(Context::Background(), drainTimeout_);
      (void)done_.Recv(drainCtx);
      stop();
    }
    // Past the drain time every remaining post fails at once, so what is queued is spooled.
    if (!done_.Closed()) cancel_();
    if (sender_.joinable()) sender_.join();
    cancel_();

    if (!spooling) return;
    localRunSyncResult r;
    if (interrupted_.load()) {
      r.Remaining = spool_->Count(runID);
    } else {
      auto [syncCtx, stop] = WithTimeout(stopCtx_, drainTimeout_);
      r = spool_->Sync(syncCtx, client_.get(), runID);
      stop();
    }
    if (notice.joinable()) {
      notice.request_stop();
      notice.join();
    }
    if ((r.Err || r.Remaining > 0) && reportQueued_.load()) {
      writeErr(fmt::format(
          "tavix: {} local run messages remain queued for later sync; run `tavix local-run "
          "sync-pending` to retry.\n",
          r.Remaining));
    }
  }

  void Interrupt() {
    interrupted_.store(true);
    interrupt_();
  }
  bool Interrupted() const { return interrupted_.load(); }
  void setReportQueued(bool report) { reportQueued_.store(report); }
  void setDrainNotice(bool on) { drainNotice_.store(on); }

  void BindRun(std::string_view runID) {
    std::lock_guard lk(mu_);
    runID_ = TrimSpace(runID);
    discussionID_.clear();
  }

  void BindDiscussion(std::string_view discussionID) {
    std::string id = TrimSpace(discussionID);
    std::lock_guard lk(mu_);
    if (id.empty() || id == discussionID_) return;
    discussionID_ = std::move(id);
    latestPlan_.reset();
    latestReply_.reset();
    latestUserSeq_ = 0;
    latestDiscussionSeq_ = 0;
  }

  std::function<void()> pauseRouting() {
    routingMu_.lock();
    auto once = std::make_shared<std::once_flag>();
    return [this, once] { std::call_once(*once, [this] { routingMu_.unlock(); }); };
  }

  std::optional<localRunPlanReference> LatestPlan() {
    std::lock_guard lk(mu_);
    if (latestReply_ && (!latestPlan_ || (latestPlan_->Seq < latestReply_->Seq &&
                                          latestPlan_->Seq < latestReply_->PreviousUserSeq))) {
      return latestReply_;
    }
    return latestPlan_;
  }

  void SetActiveMs(std::int64_t ms) { activeMs_.store(ms); }
  std::int64_t ActiveMs() const { return activeMs_.load(); }

  void setDiagnosticHandler(std::function<void(std::string_view)> handler) {
    std::unique_lock lk(diagnosticMu_);
    diagnostic_ = std::move(handler);
  }
  void setStderr(std::function<void(std::string_view)> write) {
    std::unique_lock lk(diagnosticMu_);
    stderr_ = std::move(write);
  }
  void reportDiagnostic(std::string_view text) {
    std::shared_lock lk(diagnosticMu_);
    if (diagnostic_) {
      diagnostic_(text);
    } else {
      std::string line(text);
      line += '\n';
      (stderr_ ? stderr_ : writeStderr)(line);
    }
  }

 private:
  void writeErr(std::string_view text) {
    std::shared_lock lk(diagnosticMu_);
    (stderr_ ? stderr_ : writeStderr)(text);
  }

  std::string behindRun() {
    std::lock_guard lk(mu_);
    return behindRun_;
  }

  // Sends what the spool holds of the run the reporter is behind on, each entry tried
  // once; true when nothing of it waits there any more (and the reporter is no longer
  // behind).
  bool catchUp(const std::string& runID) {
    if (ctx_.Done()) return false;
    localRunSyncResult r = spool_->SyncOnce(ctx_, client_.get(), runID);
    // An entry the server refused outright stays for sync-pending without holding up
    // the live messages.
    if (r.HeldBack || ctx_.Done()) return false;
    std::lock_guard lk(mu_);
    if (behindRun_ == runID) behindRun_.clear();
    return true;
  }

  void senderLoop() {
    for (;;) {
      // While behind, the spool is tried again every so often even when nothing new
      // comes, so that it goes out as soon as the server is back.
      std::string behind = behindRun();
      Result<localRunReportItem> item = [&] {
        if (behind.empty() || ctx_.Done()) return ch_.Recv(Context::Background());
        auto [waitCtx, stop] = WithTimeout(ctx_, kBehindRetryInterval);
        auto got = ch_.Recv(waitCtx);
        stop();
        return got;
      }();
      if (!item) {
        if (Is(item.error(), ErrQueueClosed)) break;
        (void)catchUp(behind);
        continue;
      }
      if (item->barrier) {
        item->barrier->Close();
        continue;
      }
      if (!item->runID.empty() && item->runID == behind) {
        // Behind the spool: the message joins it, and the spool goes out once nothing
        // posted before it still waits in the queue.
        (void)spoolMessage(item->message, item->runID, item->postedAt);
        if (pending_.fetch_sub(1) == 1) (void)catchUp(behind);
        continue;
      }
      localDiscussionMessageResponse reply;
      Error err = postLocalRunMessageWithRetryResult(ctx_, client_.get(), item->path, retryBackoff_, item->message,
                                                     &reply);
      if (err) {
        if (spoolMessage(item->message, item->runID, item->postedAt)) {
          std::lock_guard lk(mu_);
          behindRun_ = item->runID;
        }
      } else if (item->runID.empty() && !reply.ID.empty()) {
        rememberReply(reply);
      }
      pending_.fetch_sub(1);
    }
    done_.Close();
  }

  // True when the message is in the spool.
  bool spoolMessage(const localCLIMessage& m, const std::string& runID, SysTime postedAt) {
    if (!spool_ || TrimSpace(runID).empty()) {
      reportDiagnostic(TrimSpace(runID).empty()
                           ? "tavix: failed to sync local discussion message"
                           : "tavix: failed to sync local run message and no spool is configured");
      return false;
    }
    if (Error err = spool_->WriteAt(runID, m, postedAt)) {
      reportDiagnostic("tavix: failed to spool local run message: " + err.Message());
      return false;
    }
    return true;
  }

  void rememberReply(const localDiscussionMessageResponse& r) {
    rememberDiscussionMessage(r);
  }

 public:
  void rememberDiscussionMessage(const localDiscussionMessageResponse& r) {
    std::lock_guard lk(mu_);
    if (r.ID.empty()) return;
    std::int64_t seq = r.Seq > 0 ? r.Seq : latestDiscussionSeq_ + 1;
    if (seq <= latestDiscussionSeq_) return;
    latestDiscussionSeq_ = seq;
    if (r.Role == "user" && (r.Kind == "message" || r.Kind == "answer")) {
      latestUserSeq_ = seq;
    } else if (r.Role == "assistant" && r.Kind == "plan") {
      latestPlan_ = localRunPlanReference{r.ID, r.Content, seq, 0};
    } else if (r.Role == "assistant" && r.Kind == "message") {
      latestReply_ = localRunPlanReference{r.ID, r.Content, seq, latestUserSeq_};
    }
  }

  const std::shared_ptr<const localRunMessagePoster> client_;
  std::string runID_;         // mu_
  std::string discussionID_;  // mu_; takes precedence over runID_
  std::string scopeID_;       // mu_
  Queue<localRunReportItem> ch_;
  Queue<std::monostate> done_{1};  // closed when the sender thread has ended
  const std::shared_ptr<const localRunMessageSpooler> spool_;
  const std::vector<Duration> retryBackoff_;
  const Duration drainTimeout_;
  Context stopCtx_;        // ended by Interrupt: nothing more is tried, everything is spooled
  CancelFunc interrupt_;
  Context ctx_;            // the sender's, a child of stopCtx_; ended past the drain time
  CancelFunc cancel_;
  std::atomic<std::int64_t> seq_{0};
  std::atomic<std::size_t> pending_{0};  // messages queued or in the sender's hands
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> reportQueued_{true};
  std::atomic<bool> drainNotice_{false};
  std::string behindRun_;  // mu_; the run whose messages wait in the spool, else empty
  std::mutex routingMu_;
  std::shared_mutex diagnosticMu_;
  std::function<void(std::string_view)> diagnostic_;  // diagnosticMu_
  std::function<void(std::string_view)> stderr_;      // diagnosticMu_
  std::mutex mu_;
  bool closed_ = false;  // mu_
  std::atomic<std::int64_t> activeMs_{0};
  std::optional<localRunPlanReference> latestPlan_;   // mu_
  std::optional<localRunPlanReference> latestReply_;  // mu_
  std::int64_t latestUserSeq_ = 0;                    // mu_
  std::int64_t latestDiscussionSeq_ = 0;              // mu_
  std::thread sender_;  // started last, joined by Close
};

void localRunReporter::Post(localCLIMessage message) const {
  if (impl_) impl_->Post(std::move(message));
}
Error localRunReporter::Flush(const Context& ctx) const { return impl_ ? impl_->Flush(ctx) : Error(); }
void localRunReporter::Close() const {
  if (impl_) impl_->Close();
}
void localRunReporter::Interrupt() const {
  if (impl_) impl_->Interrupt();
}
bool localRunReporter::Interrupted() const { return impl_ && impl_->Interrupted(); }
void localRunReporter::setReportQueued(bool report) const {
  if (impl_) impl_->setReportQueued(report);
}
void localRunReporter::setDrainNotice(bool on) const {
  if (impl_) impl_->setDrainNotice(on);
}
void localRunReporter::BindRun(std::string_view runID) const {
  if (impl_) impl_->BindRun(runID);
}
void localRunReporter::BindDiscussion(std::string_view discussionID) const {
  if (impl_) impl_->BindDiscussion(discussionID);
}
std::function<void()> localRunReporter::pauseRouting() const {
  if (!impl_) return [] {};
  return impl_->pauseRouting();
}
void localRunReporter::rememberDiscussionMessage(const localDiscussionMessageResponse& m) const {
  if (impl_) impl_->rememberDiscussionMessage(m);
}
std::optional<localRunPlanReference> localRunReporter::LatestPlan() const {
  return impl_ ? impl_->LatestPlan() : std::nullopt;
}
void localRunReporter::SetActiveMs(std::int64_t ms) const {
  if (impl_) impl_->SetActiveMs(ms);
}
std::int64_t localRunReporter::ActiveMs() const { return impl_ ? impl_->ActiveMs() : 0; }
void localRunReporter::setDiagnosticHandler(std::function<void(std::string_view)> handler) const {
  if (impl_) impl_->setDiagnosticHandler(std::move(handler));
}
void localRunReporter::reportDiagnostic(std::string_view text) const {
  if (impl_) impl_->reportDiagnostic(text);
}
void localRunReporter::setStderr(std::function<void(std::string_view)> write) const {
  if (impl_) impl_->setStderr(std::move(write));
}

localRunReporter newLocalRunReporterWithOptions(std::shared_ptr<const localRunMessagePoster> poster,
                                                std::string runID,
                                                std::shared_ptr<const localRunMessageSpooler> spool,
                                                int queueSize, Duration drainTime,
                                                std::vector<Duration> backoffs) {
  const std::size_t size = queueSize <= 0 ? kLocalRunReporterQueueSize : static_cast<std::size_t>(queueSize);
  if (drainTime <= Duration::zero()) drainTime = kLocalRunReporterDrainTime;
  return localRunReporter(std::make_shared<localRunReporter::Impl>(
      std::move(poster), std::move(runID), std::move(spool), size, drainTime, std::move(backoffs)));
}

localRunReporter newLocalDiscussionReporter(std::shared_ptr<const localRunMessagePoster> poster,
                                            std::string_view discussionID,
                                            std::string_view providerSessionID,
                                            std::shared_ptr<const localRunMessageSpooler> spool) {
  auto impl = std::make_shared<localRunReporter::Impl>(std::move(poster), "", std::move(spool),
                                                      kLocalRunReporterQueueSize, kLocalRunReporterDrainTime,
                                                      localRunMessageRetryBackoffs());
  std::string scope = TrimSpace(providerSessionID);
  if (scope.empty()) scope = TrimSpace(discussionID);
  impl->setDiscussion(TrimSpace(discussionID), scope + ":invocation:" + newLocalRunReporterInvocationID());
  return localRunReporter(std::move(impl));
}

}  // namespace tavix::localrun
