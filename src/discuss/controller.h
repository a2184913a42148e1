// The discussion controller: it stands between the user's terminal, the provider
// process and the command line. It mediates the user's keys (every byte reaches the
// provider unchanged except the ones it acts on), draws the command menu in an inline
// region while the provider is paused, routes the provider's output and its own
// notices so neither tears the other, keeps the Issue-created footer, and serves the
// provider's native plan hand-offs on its input loop.
//
// Threads: the input loop (pumpInput, on the runner's thread: it reads the terminal
// itself with poll(), woken through an eventfd, so nothing is ever left blocked in
// read()); the runner's output copier (writeProviderOutput); the Issue-created notice
// task (owned here, joined by detachPTY); provider adapters that request hand-offs or
// report session ids from their own threads.
//
// Locks, taken in this order only: ptyWriteMu_ before mu_; mu_ is held only to read
// or set fields, never across a call; outputMu_ never together with mu_.
// - mu_ guards pty_, child_, resizer_, continueCurrent_, stopHeartbeat_, result_,
//   finalizeErr_, providerSession_, pluginControlPrefix_ and the native request queue.
// - ptyWriteMu_ serialises every write to the provider's input.
// - outputMu_ guards ownsTerminal_ and pendingNotices_ and is held across every write
//   of provider output, notice and footer; screen_ observes the provider output under
//   it, and the input loop reads its modes and waits on its output count (under
//   screen_'s own lock) when the user suspends the job.
// - menuMu_ guards menu_ and its drawing, the menu's resize watch included (the input
//   loop polls the watch's descriptor, read under menuMu_, and drains it under it).
// - waitMu_ with waitCv_ carries the wake-ups of waiters (output activity, stop, native
//   request results).
// - The tracked line, the parser state, the escape deadline, the suspend key and
//   pendingInput_ belong to the input loop's thread alone (finalisation runs on that thread too).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "discuss/commands.h"
#include "discuss/records.h"
#include "localrun/discussion.h"
#include "localrun/reporter.h"
#include "localrun/run.h"
#include "localrun/terminal_modes.h"
#include "localrun/usage.h"
#include "tui/input_parser.h"
#include "tui/inline_region.h"
#include "tui/resize_watch.h"
#include "tui/writer.h"

namespace tavix::discuss {

class localDiscussionController;

using SteadyTime = std::chrono::steady_clock::time_point;
using localDiscussionPauseHook = std::function<std::pair<std::function<void()>, bool>(localrun::localRunProcess*)>;
using localDiscussionProcessHook = std::function<void(localrun::localRunProcess*)>;

struct localDiscussionTimings {
  std::chrono::milliseconds escapeDelay{25};
  std::chrono::milliseconds providerOutputQuiet{10};
  std::chrono::milliseconds providerOutputWait{100};
  std::chrono::milliseconds issueNoticeOutputQuiet{150};
  std::chrono::milliseconds issueNoticeOutputWait{2000};
  std::chrono::milliseconds issueNoticeRecoveryWindow{20000};
};

struct localDiscussionControllerOptions {
  int inputFd = 0;  // the user's terminal
  localrun::localRunReporter reporter;
  localrun::localRunUsageReporter usageReporter;
  // Issue creation for a native mode ("" in the command's own route); the finalizer's.
  std::function<Result<localDiscussionFinalizeResult>(const std::string& nativeMode)> finalize;
  std::function<Error(const std::string& providerSessionID)> sessionUpdate;
  localrun::localRunStatusPatcher heartbeatPatcher;  // the run heartbeat's PATCH
  tui::Writer* providerNoticeOutput = nullptr;       // standard error when unset
  tui::Writer* commandMenuOutput = nullptr;          // standard output when unset
  std::function<bool()> commandMenuSupported;        // localDiscussionCommandMenuSupported when unset
  localDiscussionTimings timings;
  std::function<SteadyTime()> now;  // the escape timer's clock; steady_clock when unset
  localDiscussionPauseHook pauseProcess;    // pauseLocalRunProcess when unset
  localDiscussionProcessHook redrawProcess;  // redrawLocalRunProcess when unset
  localDiscussionProcessHook stopProcess;    // terminateLocalRunProcess when unset
  std::string providerSession;
};

// Whether standard input and output are terminals and TERM is not "dumb".
bool localDiscussionCommandMenuSupported();

// The command line's hold on the terminal; the provider is paused while it is held.
struct localDiscussionTerminalLease {
  localDiscussionController* controller = nullptr;
  localrun::localRunProcess* child = nullptr;
  std::function<void()> resume;
  localDiscussionProcessHook redraw;
  std::once_flag releaseOnce;
};
using LeasePtr = std::shared_ptr<localDiscussionTerminalLease>;

class localDiscussionController final : public localrun::localDiscussionController {
 public:
  explicit localDiscussionController(localDiscussionControllerOptions opts);
  ~localDiscussionController() override;  // detaches and joins what it started
  localDiscussionController(const localDiscussionController&) = delete;
  localDiscussionController& operator=(const localDiscussionController&) = delete;

  // localrun::localDiscussionController
  void attachPTY(int inputFd, localrun::localRunProcess* child) override;
  void detachPTY() override;
  void setProviderTerminalResizer(std::function<Error(int)> resizer) override;
  int providerTerminalReservedRows() override { return reservedRows_.load(); }
  void pumpInput(std::string_view initialInput) override;
  Result<std::size_t> writeProviderOutput(int fd, std::string_view bytes) override;
  std::uint64_t providerOutputSequence() override { return outputSeq_.load(); }
  void observeProviderSession(const std::string& sessionID) override;
  Error requestNativeHandoffWithOptions(const std::string& mode, bool terminateOnFailure) override;
  bool observeNativePlanAction(const std::string& text) override;
  void scheduleIssueCreatedNoticeAfterProviderOutput(std::uint64_t sequence) override;
  bool isNativeCancelled(const Error& err) override;

  // Writing to the provider's input. writePTYResult is for the command line's own
  // bytes; user input goes through forwardInput, which drops the control-frame start
  // byte when the provider is a plugin.
  Error writePTYResult(std::string_view bytes) override;
  void writePTY(std::string_view bytes);
  void forwardInput(std::string_view bytes);
  void setCurrentContextContinuation(std::function<Error()> fn);
  // The control-frame prefix of a plugin provider ("TAVIX " or "PELLUMO "); set, it
  // also means mediated input never carries the frame-start byte 0x1E.
  void setPluginControlPrefix(std::string prefix) override;
  std::string pluginControlPrefix();

  // Terminal ownership.
  std::optional<LeasePtr> acquireTerminal(bool pause, bool pauseRequired);
  void release(const LeasePtr& lease, bool redraw);
  void setTerminalOwned(bool owned);

  // Notices between the provider's output; text from outside is cleaned of controls.
  void writeProviderNotice(std::string_view text);

  // Finalisation and its read-outs.
  Error handleFinalizeWithTerminal(const std::string& nativeMode, LeasePtr lease);
  bool isFinalized();
  localDiscussionFinalizeResult finalResult();
  Error finalizationError();
  void stopRunHeartbeat();
  void terminateProvider() override;
  localrun::localDiscussionIssueRef createdIssue() override;

  // The command menu.
  bool commandMenuAvailable();
  bool commandMenuIsOpen();
  void closeCommandMenu();

  // The input loop's steps, for tests that feed it directly (the loop's thread only).
  void processInputChunk(std::string_view chunk);
  void flushPendingTerminalEscape();
  bool hasPendingBareEscape() const { return parser_.hasPendingBareEscape(); }
  std::string takePendingInput();
  void prependPendingInput(std::string_view bytes);
  const std::string& trackedLine() const { return line_; }
  // For the Issue wizard's input reader, which runs on the input loop's thread while
  // the loop waits for it. The pending bytes come first; else the wait is for the
  // terminal, the end of the discussion or `cancelFd` (the reader's own eventfd,
  // signalled by its Close), with no interval, bounded by `limit` only when one is
  // given. The terminal is read only once it has bytes and the wait was not
  // cancelled, so no read() is left waiting on it and no byte typed after a Close is
  // taken from the provider (at most 256 bytes a call).
  // A readable `resizeFd` (the terminal changed size) ends the wait with `resized`;
  // the caller drains it.
  enum class inputWait { data, limit, ended, cancelled, resized };
  inputWait waitInput(int cancelFd, std::optional<std::chrono::milliseconds> limit, std::string& chunk,
                      int resizeFd = -1);
  // Wakes the input loop so it looks at its timer again (after a test moved the clock).
  void wake();

  // Waiting for the provider's output to settle.
  bool waitForProviderOutputAfterWithTiming(std::uint64_t sequence, std::chrono::milliseconds quiet,
                                            std::chrono::milliseconds limit);
  bool waitForProviderOutputAfter(std::uint64_t sequence);

  // The Issue-created notice.
  void finishIssueCreatedNotice();

 private:
  struct NativeRequest {
    std::string mode;
    std::optional<Error> result;
  };
  struct CommandMenu {
    std::vector<localDiscussionCommand> candidates;
    std::size_t selected = 0;
    LeasePtr lease;
    std::unique_ptr<tui::localDiscussionInlineRegion> region;
    // The input loop waits on it too: a resize draws the menu again at the new width.
    std::unique_ptr<tui::terminalResizeWatch> resized;
  };

  bool stopped() const { return stopped_.load(); }
  SteadyTime now() const;
  tui::Writer& noticeOut();
  tui::Writer& menuOut();
  void redrawChild();
  void serveNativeRequests();
  void armEscapeTimer();
  void handleInputEnd();
  // The user's keys from the terminal (or given back by the wizard): the terminal's
  // suspend key stops the discussion as a job, the rest is mediated.
  void takeUserInput(std::string_view chunk);
  void mediateInput(std::string_view chunk);
  void suspendJob();

  // Menu steps (input loop).
  void maybeOpenCommandMenuForLine(std::string& forward);
  bool openCommandMenu(const std::vector<localDiscussionCommand>& candidates);
  void moveCommandMenuSelection(int delta);
  std::optional<std::pair<localDiscussionCommand, LeasePtr>> takeCommandMenu();
  Error renderMenuLocked(CommandMenu& menu);
  // The open menu's resize watch (-1 without a menu) and what a resize does to it.
  int menuResizeFd();
  void redrawCommandMenuAfterResize();
  Error executeLocalDiscussionCommand(const localDiscussionCommand& command, LeasePtr lease);
  void runCommand(const localDiscussionCommand& command, LeasePtr lease, std::string_view rest);

  // Notice and footer.
  void writeProviderNoticeLocked(std::string_view text);
  bool activateIssueCreatedNoticeFooter();
  void renderIssueCreatedNotice(bool preserveCursor);
  void writeIssueCreatedNotice(bool preserveCursor);
  bool restoreIssueCreatedNoticeFooter();
  bool deactivateIssueCreatedNoticeFooter(bool clearRows);
  void issueNoticeTask(std::uint64_t sequence, bool footer);
  bool waitUntilStoppedOr(SteadyTime deadline);

  localDiscussionControllerOptions opts_;
  tui::FdWriter stderrWriter_{2};
  tui::FdWriter stdoutWriter_{1};
  int wakeFd_ = -1;

  std::mutex mu_;
  int pty_ = -1;
  localrun::localRunProcess* child_ = nullptr;
  std::function<Error(int)> resizer_;
  std::function<Error()> continueCurrent_;
  std::function<void()> stopHeartbeat_;
  localDiscussionFinalizeResult result_;
  Error finalizeErr_;
  std::string providerSession_;
  std::string pluginControlPrefix_;
  std::deque<std::shared_ptr<NativeRequest>> nativeRequests_;

  std::mutex ptyWriteMu_;
  std::mutex finalizeMu_;
  std::mutex sessionUpdateMu_;

  std::mutex outputMu_;
  bool ownsTerminal_ = false;
  std::vector<std::string> pendingNotices_;
  std::atomic<std::uint64_t> outputSeq_{0};
  std::atomic<int> reservedRows_{0};
  std::atomic<bool> footerActive_{false};
  localrun::agentScreenModes screen_;
  std::atomic<std::uint64_t> renderedSeq_{0};

  std::mutex menuMu_;
  std::unique_ptr<CommandMenu> menu_;

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::atomic<bool> stopped_{false};

  std::once_flag detachOnce_;
  std::mutex scheduleMu_;
  std::once_flag noticeOnce_;
  bool noticeScheduled_ = false;  // under scheduleMu_
  std::jthread noticeTask_;       // started under scheduleMu_, joined by detachPTY

  // The input loop's own state.
  tui::terminalInputSequenceState parser_;
  std::string line_;
  std::string pendingInput_;
  std::optional<SteadyTime> escapeDeadline_;
  bool inputClosed_ = false;
  int suspendKey_ = -1;  // the terminal's suspend key when this job can stop; -1: none
};

}  // namespace tavix::discuss
