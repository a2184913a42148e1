/*
 * Shares one terminal between a running provider process and the discussion's own screens, and
 * carries the discussion to a created Issue or a native cancellation. Provider output goes to the
 * terminal and advances a sequence counter; while a lease owns the terminal, that output is
 * dropped and notices are queued. Finalising takes a lease, runs the finalizer callback, stores
 * the outcome and hands the terminal back. Native hand-offs are queued by a thread that then
 * blocks, so a different thread has to serve them. Detaching sets the stop flag that ends the
 * waits.
 */
#include "discuss/controller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/quote.h"
#include "base/strings.h"
#include "discuss/plan_action.h"
#include "localrun/pty_runner.h"

namespace tavix::discuss {

// These two are outcomes rather than failures: finalisation returns them to its caller but does
// not record them as the finalisation error.
const Error errLocalDiscussionContinue = NewError("continue local discussion");
const Error errLocalDiscussionNativeCancelled = NewError("native local discussion handoff cancelled");

bool localDiscussionCommandMenuSupported() {
  if (!localrun::isTerminal(0) || !localrun::isTerminal(1)) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as supported; only "dumb", in any case and with surrounding space
  // ignored, rules the menu out.
  return !(term && EqualFold(TrimSpace(term), "dumb"));
}

// Process hooks left empty get the real implementations here, so later code calls them without
// testing them. If the eventfd cannot be created, wakeFd_ is negative and waking falls back to the
// condition variable alone.
localDiscussionController::localDiscussionController(localDiscussionControllerOptions opts) : opts_(std::move(opts)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  providerSession_ = TrimSpace(opts_.providerSession);
  stopHeartbeat_ = [] {};
  if (!opts_.commandMenuSupported) opts_.commandMenuSupported = localDiscussionCommandMenuSupported;
  if (!opts_.pauseProcess) opts_.pauseProcess = localrun::pauseLocalRunProcess;
  if (!opts_.redrawProcess) opts_.redrawProcess = localrun::redrawLocalRunProcess;
  if (!opts_.stopProcess) opts_.stopProcess = localrun::terminateLocalRunProcess;
}

// The descriptor is closed last because detaching still writes to it through wake() and joins the
// notice task.
localDiscussionController::~localDiscussionController() {
  detachPTY();
  stopRunHeartbeat();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

SteadyTime localDiscussionController::now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

tui::Writer& localDiscussionController::noticeOut() {
  return opts_.providerNoticeOutput ? *opts_.providerNoticeOutput : stderrWriter_;
}

tui::Writer& localDiscussionController::menuOut() {
  return opts_.commandMenuOutput ? *opts_.commandMenuOutput : stdoutWriter_;
}

void localDiscussionController::wake() {
  std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  {
    // The empty critical section is needed: stopped_ changes without waitMu_, so a waiter could
    // have tested it and not yet gone to sleep. Passing through the mutex makes the notification
    // arrive after that waiter is really waiting.
    std::lock_guard lock(waitMu_);
  }
  waitCv_.notify_all();
}

// ---- attachment and provider input ----

void localDiscussionController::attachPTY(int inputFd, localrun::localRunProcess* child) {
  std::lock_guard lock(mu_);
  pty_ = inputFd;
  child_ = child;
}

void localDiscussionController::setProviderTerminalResizer(std::function<Error(int)> resizer) {
  std::lock_guard lock(mu_);
  resizer_ = std::move(resizer);
}

void localDiscussionController::setCurrentContextContinuation(std::function<Error()> fn) {
  std::lock_guard lock(mu_);
  continueCurrent_ = std::move(fn);
}

void localDiscussionController::setPluginControlPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  pluginControlPrefix_ = std::move(prefix);
}

std::string localDiscussionController::pluginControlPrefix() {
  std::lock_guard lock(mu_);
  return pluginControlPrefix_;
}

Error localDiscussionController::writePTYResult(std::string_view bytes) {
  // Held for the whole write, so the bytes of two callers never interleave even when one write
  // takes several rounds. mu_ is held only to read the descriptor, so a full pipe does not block
  // the rest of the controller.
  std::lock_guard writeLock(ptyWriteMu_);
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = pty_;
  }
  if (fd < 0) return NewError("provider input is unavailable");
  // The input may be non-blocking (a plugin's pipe): a full one is waited on, but
  // never past the end of the discussion.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // Only a full pipe is retried, and only until the discussion stops. The poll below is limited
    // to 100 ms so that the stop flag is looked at again even if the provider never reads.
    if (errno != EAGAIN || stopped()) return ErrnoErr(errno);
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 100);
  }
  return Error();
}

void localDiscussionController::writePTY(std::string_view bytes) {
  if (!bytes.empty()) (void)writePTYResult(bytes);
}

void localDiscussionController::forwardInput(std::string_view bytes) {
  if (bytes.empty()) return;
  bool plugin;
  {
    std::lock_guard lock(mu_);
    plugin = !pluginControlPrefix_.empty();
  }
  if (!plugin) {
    writePTY(bytes);
    return;
  }
  // A plugin reads its control frames from the same pipe: what the user types can
  // never start one.
  std::string kept;
  kept.reserve(bytes.size());
  for (char c : bytes) {
    // Typing "a\x1eb" therefore sends "ab", and input made only of such bytes sends nothing.
    if (c != '\x1e') kept.push_back(c);
  }
  writePTY(kept);
}

// Runs its steps once, however often it is called. The flag is set before the wake-up so that
// woken threads see it, and the notice task is joined only afterwards, since its wait for output
// ends early on that flag. It must not be called from the notice task, which would then join
// itself.
void localDiscussionController::detachPTY() {
  std::call_once(detachOnce_, [&] {
    {
      std::lock_guard lock(scheduleMu_);
      stopped_.store(true);
      wake();
    }
    closeCommandMenu();
    if (noticeTask_.joinable()) noticeTask_.join();
  });
}

// ---- terminal ownership ----

std::optional<LeasePtr> localDiscussionController::acquireTerminal(bool pause, bool pauseRequired) {
  localrun::localRunProcess* child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  std::function<void()> resume = [] {};
  if (pause) {
    auto [fn, paused] = opts_.pauseProcess(child);
    // Giving up here comes before ownership changes, so the caller has no lease to release.
    if (!paused && pauseRequired) return std::nullopt;
    if (fn) resume = std::move(fn);
  }
  // Ownership is taken after the pause because output that arrives while the terminal is owned is
  // discarded, not queued; a child still running would lose what it draws.
  setTerminalOwned(true);
  auto lease = std::make_shared<localDiscussionTerminalLease>();
  lease->controller = this;
  lease->child = child;
  lease->resume = std::move(resume);
  lease->redraw = opts_.redrawProcess;
  return lease;
}

// Safe to repeat: the first call decides whether a redraw happens and later ones do nothing.
// Ownership goes back before the child resumes, otherwise its first output would be dropped.
void localDiscussionController::release(const LeasePtr& lease, bool redraw) {
  if (!lease || !lease->controller) return;
  std::call_once(lease->releaseOnce, [&] {
    setTerminalOwned(false);
    lease->resume();
    if (redraw && lease->redraw) lease->redraw(lease->child);
  });
}

void localDiscussionController::redrawChild() {
  localrun::localRunProcess* child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  opts_.redrawProcess(child);
}

void localDiscussionController::setTerminalOwned(bool owned) {
  bool flushed = false;
  {
    std::lock_guard lock(outputMu_);
    ownsTerminal_ = owned;
    // Queued notices are written in arrival order under outputMu_, so no provider output can land
    // between them. The redraw waits until the lock is free, as it calls an outside hook.
    if (!owned && !pendingNotices_.empty()) {
      for (const auto& n : pendingNotices_) writeProviderNoticeLocked(n);
      pendingNotices_.clear();
      flushed = true;
    }
  }
  if (flushed) redrawChild();
}

// ---- provider output and notices ----

Result<std::size_t> localDiscussionController::writeProviderOutput(int fd, std::string_view bytes) {
  std::size_t n;
  Error err;
  {
    std::lock_guard lock(outputMu_);
    // Reports the full length, so the caller takes the bytes as consumed and does not send them
    // again.
    if (ownsTerminal_) return bytes.size();
    tui::FdWriter out(fd);
    tui::WriteResult r = tui::writeTerminalSequence(out, bytes);
    n = r.n;
    err = r.err;
    if (n > 0) {
      // Only the bytes that reached the terminal are tracked, so after a partial write the screen
      // state matches what was really sent. The counter moves under the same lock, and waiters are
      // told after it is released.
      screen_.observe(bytes.substr(0, std::min(n, bytes.size())));
      outputSeq_.fetch_add(1);
    }
  }
  if (n > 0) {
    {
      std::lock_guard lock(waitMu_);
    }
    waitCv_.notify_all();
  }
  if (err) return Fail(err);
  return n;
}

// Waits until output newer than `sequence` has been followed by a quiet spell, or until the limit.
// Both give true; false means the discussion stopped. With 50 ms quiet and a 500 ms limit, writes
// at 10 and 40 ms move the quiet end to 60 and then 90 ms, so it returns at about 90 ms. With no
// output it returns at 500 ms. A limit of zero or less returns true at once, without looking at
// the stop flag.
bool localDiscussionController::waitForProviderOutputAfterWithTiming(std::uint64_t sequence,
                                                                     std::chrono::milliseconds quiet,
                                                                     std::chrono::milliseconds limit) {
  std::uint64_t last = outputSeq_.load();
  if (limit.count() <= 0) return true;
  if (quiet.count() < 0) quiet = std::chrono::milliseconds(0);
  auto t = std::chrono::steady_clock::now();
  auto deadline = t + limit;
  std::optional<std::chrono::steady_clock::time_point> quietAt;
  // Output that came between the caller reading the sequence and this call already counts, so the
  // quiet spell starts now instead of waiting for another write.
  if (last != sequence) quietAt = t + quiet;
  std::unique_lock lock(waitMu_);
  for (;;) {
    if (stopped()) return false;
    t = std::chrono::steady_clock::now();
    if (t >= deadline) return true;
    std::uint64_t cur = outputSeq_.load();
    if (quietAt && t >= *quietAt) {
      // The counter is compared once more when the spell ends: output that slipped in just before
      // starts a new spell.
      if (cur == last) return true;
      last = cur;
      quietAt = t + quiet;
      continue;
    }
    if (cur != last) {
      last = cur;
      quietAt = t + quiet;
      continue;
    }
    auto until = quietAt && *quietAt < deadline ? *quietAt : deadline;
    waitCv_.wait_until(lock, until);
  }
}

bool localDiscussionController::waitForProviderOutputAfter(std::uint64_t sequence) {
  return waitForProviderOutputAfterWithTiming(sequence, opts_.timings.providerOutputQuiet,
                                              opts_.timings.providerOutputWait);
}

// The caller holds outputMu_, which keeps the notice from mixing with provider output.
void localDiscussionController::writeProviderNoticeLocked(std::string_view text) {
  std::string line = "\r\n" + std::string(text) + "\r\n";
  (void)tui::writeTerminalSequence(noticeOut(), line);
}

void localDiscussionController::writeProviderNotice(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return;
  // Notices carry server and error texts: only our own sequences reach the terminal.
  std::string clean = tui::sanitizeTerminalText(trimmed, true);
  {
    std::lock_guard lock(outputMu_);
    if (ownsTerminal_) {
      // Kept for setTerminalOwned, which writes it when the terminal is handed back; a notice
      // drawn now would land on the screen of the lease holder.
      pendingNotices_.push_back(std::move(clean));
      return;
    }
    writeProviderNoticeLocked(clean);
  }
  redrawChild();
}

// ---- session ----

void localDiscussionController::observeProviderSession(const std::string& sessionID) {
  if (isFinalized()) return;
  std::string id = TrimSpace(sessionID);
  if (id.empty()) return;
  std::lock_guard serial(sessionUpdateMu_);
  // Tested again because finalisation may have finished while this call waited for an earlier
  // update.
  if (isFinalized()) return;
  std::string previous;
  {
    std::lock_guard lock(mu_);
    if (id == providerSession_) return;
    previous = providerSession_;
    providerSession_ = id;
  }
  if (!opts_.sessionUpdate) return;
  if (Error err = opts_.sessionUpdate(id)) {
    {
      std::lock_guard lock(mu_);
      // The old id is restored only if this one is still in place. Without that, the equality test
      // above would treat a repeat of the unsaved id as known and never try to save it again.
      if (providerSession_ == id) providerSession_ = previous;
    }
    writeProviderNotice("tavix: could not save provider session for resume: " + err.Message());
  }
}

// ---- finalisation ----

bool localDiscussionController::isFinalized() {
  std::lock_guard lock(mu_);
  // A result that asks to continue does not count, so the discussion can be finalised again later.
  return result_.Created || result_.NativeCancelled;
}

localDiscussionFinalizeResult localDiscussionController::finalResult() {
  std::lock_guard lock(mu_);
  return result_;
}

Error localDiscussionController::finalizationError() {
  std::lock_guard lock(mu_);
  return finalizeErr_;
}

void localDiscussionController::stopRunHeartbeat() {
  std::function<void()> stop = [] {};
  {
    std::lock_guard lock(mu_);
    // Swapping in a no-op under the lock hands the stop function to one caller only, and lets it
    // run without mu_ held.
    std::swap(stop, stopHeartbeat_);
  }
  if (stop) stop();
}

localrun::localDiscussionIssueRef localDiscussionController::createdIssue() {
  std::lock_guard lock(mu_);
  if (!result_.Created) return {};
  return {result_.IssueID, result_.IssueKey, result_.RunID};
}

bool localDiscussionController::isNativeCancelled(const Error& err) {
  return Is(err, errLocalDiscussionNativeCancelled);
}

void localDiscussionController::terminateProvider() {
  localrun::localRunProcess* child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  opts_.stopProcess(child);
}

// An empty mode means a mediated run, where this method pauses the child itself; otherwise
// requestNativeHandoffWithOptions has already tried to pause it. Calls run one at a time, and one
// that finds the discussion finalised succeeds without running the finalizer again.
Error localDiscussionController::handleFinalizeWithTerminal(const std::string& nativeMode, LeasePtr lease) {
  std::lock_guard serial(finalizeMu_);
  bool mediated = nativeMode.empty();
  LeasePtr active = std::move(lease);
  // Every return goes through this, so the lease cannot stay held on an error path. Since a lease
  // releases only once, it does no harm after the explicit releases further down.
  auto finish = [&](Error err) {
    if (err && !Is(err, errLocalDiscussionContinue) && !Is(err, errLocalDiscussionNativeCancelled)) {
      std::lock_guard lock(mu_);
      finalizeErr_ = err;
    }
    if (active) release(active, mediated);
    return err;
  };
  if (isFinalized()) return finish(Error());
  if (!opts_.finalize) return finish(NewError("local discussion finalizer is unavailable"));
  localrun::localRunProcess* child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  if (!active) {
    auto taken = acquireTerminal(mediated, false);
    if (!taken) return finish(NewError("local discussion terminal is unavailable"));
    active = *taken;
  }
  auto outcome = opts_.finalize(nativeMode);
  if (!outcome) return finish(outcome.error());
  localDiscussionFinalizeResult r = *outcome;
  if (r.NativeCancelled) {
    std::lock_guard lock(mu_);
    result_ = r;
    finalizeErr_ = Error();
  }
  if (r.NativeCancelled) return finish(errLocalDiscussionNativeCancelled);
  // Nothing is stored here, which leaves the discussion open. Only a mediated run can go back to
  // it; for a native one this is an error.
  if (r.Continue) {
    return finish(mediated ? errLocalDiscussionContinue
                           : NewError("provider-native handoff cannot return to the active discussion"));
  }
  if (!r.Created) return finish(NewError("Issue creation ended without a result"));

  // A created Issue may come without a run. With one, the reporters are bound and the heartbeat is
  // started before the result becomes visible to other threads.
  if (!r.RunID.empty()) {
    r.RunStartedAt = std::chrono::system_clock::now();
    opts_.reporter.BindRun(r.RunID);
    opts_.usageReporter.BindRun(r.RunID);
    if (opts_.heartbeatPatcher) {
      auto stop = localrun::startLocalRunHeartbeat(opts_.heartbeatPatcher, r.RunID, std::chrono::seconds(30));
      std::lock_guard lock(mu_);
      stopHeartbeat_ = std::move(stop);
    }
  }
  {
    // Stored before the continuation is tried, so if that fails the Issue still counts as created,
    // while finish records the error over the one cleared here.
    std::lock_guard lock(mu_);
    result_ = r;
    finalizeErr_ = Error();
  }
  if (mediated) {
    if (r.ExecutionMode == kNativeModeCurrentContext) {
      std::function<Error()> cont;
      {
        std::lock_guard lock(mu_);
        cont = continueCurrent_;
      }
      if (!cont) return finish(NewError("provider does not define a current-context discussion continuation"));
      // Written while the provider is still paused; it reads the text on resuming.
      if (Error err = cont()) return finish(Wrap(err, "continue provider after Issue creation"));
    } else if (r.StopChild) {
      // Resumed before it is stopped, and without a redraw, as the child's screen is about to go
      // away. The general release below then has no effect.
      release(active, false);
      opts_.stopProcess(child);
    }
  }
  bool wantNotice = mediated && !r.StopChild;
  // Read before the release, so that whatever the resumed child prints counts as new output for
  // the notice to wait on.
  std::uint64_t seq = outputSeq_.load();
  release(active, mediated);
  if (wantNotice) scheduleIssueCreatedNoticeAfterProviderOutput(seq);
  return finish(Error());
}

// ---- native hand-off ----

Error localDiscussionController::requestNativeHandoffWithOptions(const std::string& mode, bool terminateOnFailure) {
  // An earlier outcome answers at once: a cancellation is reported again, and a created Issue is a
  // success.
  localDiscussionFinalizeResult r = finalResult();
  if (r.NativeCancelled) {
    if (terminateOnFailure) terminateProvider();
    return errLocalDiscussionNativeCancelled;
  }
  if (r.Created) return Error();
  localrun::localRunProcess* child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  auto [resume, paused] = opts_.pauseProcess(child);
  (void)paused;
  if (!resume) resume = [] {};
  bool resumed = false;
  auto req = std::make_shared<NativeRequest>();
  req->mode = mode;
  Error err;
  {
    std::lock_guard lock(mu_);
    // After a stop nothing is queued, and the wait below ends at once with the "ended before"
    // error.
    if (!stopped()) nativeRequests_.push_back(req);
  }
  wake();
  {
    std::unique_lock lock(waitMu_);
    waitCv_.wait(lock, [&] { return req->result.has_value() || stopped(); });
    err = req->result ? *req->result : NewError("local discussion ended before Issue creation");
  }
  if (!req->result) {
    std::lock_guard lock(mu_);
    // Withdraws a request that was never answered, so that it is not served later with nobody
    // waiting for it.
    std::erase(nativeRequests_, req);
  }
  // The child is resumed before it is terminated, and the redraw below is skipped because its
  // screen no longer matters.
  if (err && terminateOnFailure) {
    resume();
    resumed = true;
    terminateProvider();
  }
  if (!resumed) {
    resume();
    opts_.redrawProcess(child);
  }
  return err;
}

// Takes requests in arrival order until the queue is empty. mu_ is dropped before each one is
// handled, since finalisation takes it again.
void localDiscussionController::serveNativeRequests() {
  for (;;) {
    std::shared_ptr<NativeRequest> req;
    {
      std::lock_guard lock(mu_);
      if (nativeRequests_.empty()) return;
      req = nativeRequests_.front();
      nativeRequests_.pop_front();
    }
    Error err = handleFinalizeWithTerminal(req->mode, nullptr);
    {
      std::lock_guard lock(waitMu_);
      // Set under waitMu_, so the requester cannot test for a result, miss it and then sleep
      // through the notification.
      req->result = err;
    }
    waitCv_.notify_all();
  }
}

// True means the hand-off failed or was cancelled and the provider was told to stop. False covers
// text that is no plan action, a discussion already finalised, and a successful hand-off.
bool localDiscussionController::observeNativePlanAction(const std::string& text) {
  if (isFinalized()) return false;
  std::string mode = localRunNativePlanHandoff(text);
  if (mode.empty()) return false;
  // Taken before the request, which resumes the provider on its way out; output from that moment
  // on must count for the notice.
  std::uint64_t seq = outputSeq_.load();
  if (requestNativeHandoffWithOptions(mode, true)) return true;
  scheduleIssueCreatedNoticeAfterProviderOutput(seq);
  return false;
}

}  // namespace tavix::discuss
