// The Issue-created notice and the two-row footer kept at the bottom of the terminal
// while the provider goes on running.
#include "base/strings.h"
#include "discuss/controller.h"
#include "discuss/notice_text.h"

namespace tavix::discuss {

// Runs at most once per controller: noticeScheduled_ is set under scheduleMu_, so noticeTask_ is
// never assigned over a running thread. A result without a created Issue or title, or with
// StopChild set, returns before the flag is touched, so a later call can still schedule.
void localDiscussionController::scheduleIssueCreatedNoticeAfterProviderOutput(std::uint64_t sequence) {
  localDiscussionFinalizeResult r = finalResult();
  if (!r.Created || r.StopChild || TrimSpace(r.IssueTitle).empty()) return;
  std::lock_guard lock(scheduleMu_);
  if (noticeScheduled_) return;
  noticeScheduled_ = true;
  if (stopped()) return;
  // The footer is claimed here, before the thread starts, so the task knows from its first step
  // whether there are rows to maintain. This nests mu_ inside scheduleMu_; keep that order.
  bool footer = activateIssueCreatedNoticeFooter();
  noticeTask_ = std::jthread([this, sequence, footer] { issueNoticeTask(sequence, footer); });
}

bool localDiscussionController::activateIssueCreatedNoticeFooter() {
  int fd = noticeOut().Fd();
  int w = 0, h = 0;
  if (!tui::supportsANSI(fd) || !tui::terminalSize(fd, w, h) || w < 2 || h < 2) return false;
  // The callback is copied under mu_ and called after the lock is released, so a resize never runs
  // with mu_ held.
  std::function<Error(int)> resize;
  {
    std::lock_guard lock(mu_);
    resize = resizer_;
  }
  if (!resize) return false;
  // Set before the resize: the runner's resize watcher reads it on every SIGWINCH.
  reservedRows_.store(2);
  footerActive_.store(true);
  // A returned Error counts as true. Both values are then undone, and the notice falls back to
  // being written inline.
  if (resize(2)) {
    footerActive_.store(false);
    reservedRows_.store(0);
    return false;
  }
  return true;
}

void localDiscussionController::renderIssueCreatedNotice(bool preserveCursor) {
  localDiscussionFinalizeResult r = finalResult();
  if (!r.Created || TrimSpace(r.IssueTitle).empty()) return;
  tui::Writer& out = noticeOut();
  bool ansi = tui::supportsANSI(out.Fd());
  std::lock_guard lock(outputMu_);
  // Three outcomes: footer rows when they are active, inline text between cursor save (ESC[s) and
  // restore (ESC[u) on another ANSI terminal, and plain framed lines otherwise.
  if (preserveCursor && ansi && footerActive_.load()) {
    int w = 0, h = 0;
    if (tui::terminalSize(out.Fd(), w, h)) {
      if (auto seq = localDiscussionIssueCreatedNoticeFooterSequence(r.IssueTitle, r.IssueKey, r.IssueURL, w, h, true)) {
        (void)tui::writeTerminalSequence(out, *seq);
      }
    }
  } else {
    std::string text = formatLocalDiscussionIssueCreatedNotice(r.IssueTitle, r.IssueKey, r.IssueURL, ansi);
    std::string framed = preserveCursor && ansi ? "\x1b[s\r\n" + text + "\r\n\x1b[u" : "\r\n" + text + "\r\n";
    (void)tui::writeTerminalSequence(out, framed);
  }
  // Remembers which provider output this drawing followed; a higher outputSeq_ later tells the
  // task that the footer may have been overwritten.
  renderedSeq_.store(outputSeq_.load());
}

// noticeOnce_ is shared by the background task and finishIssueCreatedNotice, so whichever comes
// first writes the notice and the other adds no second copy.
void localDiscussionController::writeIssueCreatedNotice(bool preserveCursor) {
  std::call_once(noticeOnce_, [&] { renderIssueCreatedNotice(preserveCursor); });
}

// Redraws outside noticeOnce_, as it may run many times. False means nothing was drawn, which
// makes the task give the rows back.
bool localDiscussionController::restoreIssueCreatedNoticeFooter() {
  localDiscussionFinalizeResult r = finalResult();
  tui::Writer& out = noticeOut();
  if (!r.Created || TrimSpace(r.IssueTitle).empty() || !tui::supportsANSI(out.Fd())) return false;
  std::lock_guard lock(outputMu_);
  bool drawn = false;
  int w = 0, h = 0;
  if (footerActive_.load() && tui::terminalSize(out.Fd(), w, h)) {
    if (auto seq = localDiscussionIssueCreatedNoticeFooterSequence(r.IssueTitle, r.IssueKey, r.IssueURL, w, h, true)) {
      (void)tui::writeTerminalSequence(out, *seq);
      drawn = true;
    }
  }
  renderedSeq_.store(outputSeq_.load());
  return drawn;
}

bool localDiscussionController::deactivateIssueCreatedNoticeFooter(bool clearRows) {
  {
    std::lock_guard lock(outputMu_);
    // The exchange lets one caller do the teardown. Doing it under outputMu_ also means that a
    // redraw, which checks footerActive_ under the same lock, cannot follow the clearing.
    if (!footerActive_.exchange(false)) return false;
    reservedRows_.store(0);
    tui::Writer& out = noticeOut();
    int w = 0, h = 0;
    if (clearRows && tui::terminalSize(out.Fd(), w, h)) {
      if (auto seq = localDiscussionIssueCreatedNoticeFooterClearSequence(h)) {
        (void)tui::writeTerminalSequence(out, *seq);
      }
    }
  }
  std::function<Error(int)> resize;
  {
    std::lock_guard lock(mu_);
    resize = resizer_;
  }
  // Called with neither lock held; 0 reserves no rows, undoing the 2 from activation.
  if (resize) (void)resize(0);
  return true;
}

void localDiscussionController::finishIssueCreatedNotice() {
  // True means the footer was still up and has just been cleared, so the text must be printed
  // again. False leaves it to the once-only write, which does nothing if the notice is already
  // out.
  if (!deactivateIssueCreatedNoticeFooter(true)) {
    writeIssueCreatedNotice(false);
    return;
  }
  // Once more as plain lines, so the notice stays in the scroll-back.
  localDiscussionFinalizeResult r = finalResult();
  if (!r.Created || TrimSpace(r.IssueTitle).empty()) return;
  tui::Writer& out = noticeOut();
  bool ansi = tui::supportsANSI(out.Fd());
  std::lock_guard lock(outputMu_);
  (void)tui::writeTerminalSequence(
      out, "\r\n" + formatLocalDiscussionIssueCreatedNotice(r.IssueTitle, r.IssueKey, r.IssueURL, ansi) + "\r\n");
}

// Waits for provider output newer than `last`, the deadline or the stop; true on
// output.
bool localDiscussionController::waitUntilStoppedOr(SteadyTime deadline) {
  // Snapshot taken once, so output that arrived before the wait began satisfies the predicate
  // immediately. A stop wins over output when both hold.
  std::uint64_t last = renderedSeq_.load();
  std::unique_lock lock(waitMu_);
  waitCv_.wait_until(lock, deadline, [&] { return stopped() || outputSeq_.load() != last; });
  return !stopped() && outputSeq_.load() != last;
}

void localDiscussionController::issueNoticeTask(std::uint64_t sequence, bool footer) {
  const auto& t = opts_.timings;
  if (!waitForProviderOutputAfterWithTiming(sequence, t.issueNoticeOutputQuiet, t.issueNoticeOutputWait)) return;
  writeIssueCreatedNotice(true);
  if (!footer || !footerActive_.load()) return;
  // Without a recovery window the rows are released right after the first drawing, and no clear
  // sequence is sent for the text.
  if (t.issueNoticeRecoveryWindow.count() <= 0) {
    deactivateIssueCreatedNoticeFooter(false);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + t.issueNoticeRecoveryWindow;
  auto past = [&] { return std::chrono::steady_clock::now() >= deadline; };
  std::uint64_t last = renderedSeq_.load();
  for (;;) {
    // Checked on every pass, so a provider that keeps writing cannot prolong the redraws
    // indefinitely.
    if (past()) {
      deactivateIssueCreatedNoticeFooter(false);
      return;
    }
    if (outputSeq_.load() != last) {
      // The provider wrote since, maybe over the footer's rows: draw it again once
      // that output has settled.
      if (!waitForProviderOutputAfterWithTiming(last, t.issueNoticeOutputQuiet, t.issueNoticeOutputWait)) {
        if (past()) deactivateIssueCreatedNoticeFooter(false);
        return;
      }
      if (!restoreIssueCreatedNoticeFooter()) {
        deactivateIssueCreatedNoticeFooter(false);
        return;
      }
      last = renderedSeq_.load();
      continue;
    }
    if (!waitUntilStoppedOr(deadline)) {
      // On a stop before the deadline the footer stays active, which lets finishIssueCreatedNotice
      // clear it and print the plain copy.
      if (stopped() && !past()) return;
      deactivateIssueCreatedNoticeFooter(false);
      return;
    }
  }
}

}  // namespace tavix::discuss
