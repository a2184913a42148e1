// The input loop and the command menu: what the user types is cut into events,
// forwarded to the provider, and watched for the discussion's own commands.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"
#include "base/strings.h"
#include "discuss/controller.h"
#include "localrun/pty_runner.h"

namespace tavix::discuss {
namespace {

// Bounds one read from the terminal. Longer input arrives in several chunks; `parser_` and `line_`
// outlive a chunk, so a sequence cut at the boundary is still joined.
constexpr std::size_t kInputChunk = 256;

// Tracks pasted text without running anything: Enter (10, 13), Ctrl-C (3) and Ctrl-U (21) only
// start the line over. Pasting `abc`, a newline and `de` leaves `de`.
void updateLocalDiscussionPastedLine(std::string& line, const tui::terminalInputEvent& ev) {
  if (ev.sequence) return;
  std::int32_t key = ev.normalizedKey();
  if (key == 3 || key == 10 || key == 13 || key == 21) {
    line.clear();
  } else if (key == 8 || key == 127) {
    if (!line.empty()) line.pop_back();
  } else if (key >= 32) {
    line += ev.raw;
  }
}

}  // namespace

std::string localDiscussionController::takePendingInput() {
  std::string out;
  out.swap(pendingInput_);
  return out;
}

// Bytes given back were typed before anything already waiting, so they go in front.
void localDiscussionController::prependPendingInput(std::string_view bytes) {
  pendingInput_.insert(0, bytes);
}

localDiscussionController::inputWait localDiscussionController::waitInput(int cancelFd,
                                                                          std::optional<std::chrono::milliseconds> limit,
                                                                          std::string& chunk, int resizeFd) {
  chunk.clear();
  // Pending bytes win over a cancel, a stop or a closed terminal; those are reported by the next
  // call that finds nothing pending.
  if (!pendingInput_.empty()) {
    chunk = takePendingInput();
    return inputWait::data;
  }
  std::optional<SteadyTime> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    pollfd cancel{cancelFd, POLLIN, 0};
    // Asked without blocking before the ended test, so a signalled cancel is reported as
    // `cancelled` even when the terminal has already closed.
    if (cancelFd >= 0 && ::poll(&cancel, 1, 0) > 0) return inputWait::cancelled;
    if (inputClosed_ || stopped() || opts_.inputFd < 0) return inputWait::ended;
    int timeout = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left the timeout is 1, not 0, so the loop does not spin until the
      // deadline. A deadline already passed gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    // poll() skips entries with a negative descriptor and leaves their `revents` zero, so an
    // absent `cancelFd` or `resizeFd` needs no case of its own.
    pollfd p[4] = {{wakeFd_, POLLIN, 0}, {cancelFd, POLLIN, 0}, {opts_.inputFd, POLLIN, 0}, {resizeFd, POLLIN, 0}};
    int pr = ::poll(p, 4, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      inputClosed_ = true;
      return inputWait::ended;
    }
    // Reading resets the eventfd, which would otherwise stay readable and end each later poll at
    // once. A wake-up meant for the input loop is not lost here: `pumpInput` serves native
    // requests before it polls again.
    if (p[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    if (stopped()) return inputWait::ended;
    if (p[1].revents) return inputWait::cancelled;
    if (pr == 0) return inputWait::limit;
    if (p[3].revents) return inputWait::resized;
    if (!p[2].revents) continue;  // only a wake-up for something else
    char buf[kInputChunk];
    // Reached on any `revents` bit, so a hang-up without POLLIN also comes to read(), whose result
    // then ends the input.
    ssize_t n = ::read(opts_.inputFd, buf, sizeof buf);
    if (n > 0) {
      chunk.assign(buf, static_cast<std::size_t>(n));
      return inputWait::data;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    inputClosed_ = true;
    return inputWait::ended;
  }
}

// Called after each mediated chunk. With the default 25 ms, an ESC followed in time by `[A`
// becomes an arrow key; if nothing follows, `pumpInput` flushes it when the deadline passes.
void localDiscussionController::armEscapeTimer() {
  if (parser_.hasPendingSequence()) {
    escapeDeadline_ = now() + opts_.timings.escapeDelay;
  } else {
    escapeDeadline_.reset();
  }
}

// A lone ESC is the Escape key; another unfinished sequence is what a key with Alt
// sent (ESC ] or ESC P begin control strings), so it goes on to the provider as that
// key, and closes the menu as any key but the menu's own does.
void localDiscussionController::flushPendingTerminalEscape() {
  if (parser_.hasPendingBareEscape()) {
    // With no menu the ESC belongs to the provider; with one it only closes the menu and is not
    // forwarded.
    if (!commandMenuIsOpen()) {
      forwardInput(parser_.flushPendingSequence());
      return;
    }
    parser_.consumeBareEscape();
    closeCommandMenu();
    return;
  }
  if (!parser_.hasPendingSequence()) return;
  if (!parser_.bracketedPaste) closeCommandMenu();
  forwardInput(parser_.flushPendingSequence());
}

void localDiscussionController::handleInputEnd() {
  inputClosed_ = true;
  escapeDeadline_.reset();
  // Read before closing, because it decides who an unfinished sequence was meant for: with a menu
  // open it is not forwarded, otherwise the provider gets it.
  bool wasOpen = commandMenuIsOpen();
  closeCommandMenu();
  if (!wasOpen) {
    std::string rest = parser_.flushPendingSequence();
    if (!rest.empty()) {
      forwardInput(rest);
      line_.clear();
    }
  }
}

void localDiscussionController::mediateInput(std::string_view chunk) {
  if (chunk.empty()) return;
  // Once the discussion is finalised, bytes skip the parser, so no menu or command can start from
  // them.
  if (isFinalized()) {
    forwardInput(chunk);
    return;
  }
  processInputChunk(chunk);
  armEscapeTimer();
}

// The key and what follows it wait in the pending input while the bytes before it are
// mediated: a command among those opens the wizard, which reads them next, in the
// order they were typed.
void localDiscussionController::takeUserInput(std::string_view chunk) {
  // With suspend key 26 and input `ab`, 26, `cd`: the first pass stores 26 and `cd` and mediates
  // `ab`; the loop then brings back the rest with the key at position 0, keeps `cd` and suspends.
  auto at = suspendKey_ >= 0 ? chunk.find(static_cast<char>(suspendKey_)) : std::string_view::npos;
  if (at == std::string_view::npos) {
    mediateInput(chunk);
    return;
  }
  if (at > 0) {
    prependPendingInput(chunk.substr(at));
    mediateInput(chunk.substr(0, at));
    return;
  }
  prependPendingInput(chunk.substr(1));
  suspendJob();
}

// The suspend key as the terminal would have taken it: what came before it is the
// provider's (a pending Escape included), the menu closes as it does for any key but
// its own, and the job stops with the user's terminal given back. After `fg` the
// provider's window fits the terminal again and it redraws. The wizard reads its keys
// itself, and there the key is one it does not know (the provider stays paused under
// it): nothing is suspended while the wizard is open.
void localDiscussionController::suspendJob() {
  escapeDeadline_.reset();
  // Must come before the menu is closed: with the menu open a lone ESC is consumed as its Escape
  // key, while after closing it would be forwarded to the provider.
  if (parser_.hasPendingSequence()) flushPendingTerminalEscape();
  closeCommandMenu();
  localrun::localRunProcess* child;
  std::function<Error(int)> resizer;
  {
    std::lock_guard lock(mu_);
    child = child_;
    resizer = resizer_;
  }
  if (!child || stopped()) return;
  int out = menuOut().Fd();
  // The rows already reserved are added to whatever the callback asks for, so resizing around the
  // stop keeps them out of the provider's window. A failed resize does not prevent the stop.
  localrun::suspendAsJob(*child, {opts_.inputFd, out >= 0 ? out : STDOUT_FILENO}, screen_, [&](int less) {
    if (resizer) (void)resizer(reservedRows_.load() + less);
  });
}

// Runs until the discussion stops or poll() fails; the end of terminal input alone does not end
// it. The initial input is written directly, so it is neither tracked in `line_` nor checked for
// commands.
void localDiscussionController::pumpInput(std::string_view initialInput) {
  writePTY(initialInput);
  int in = opts_.inputFd;
  // Known once the terminal is raw (the runner made it so before the loop): the key is
  // read from the modes the user had.
  suspendKey_ = in >= 0 ? localrun::jobSuspendKey(in) : -1;
  char buf[kInputChunk];
  while (!stopped()) {
    // Bytes left by a command or the suspend key are used up before the terminal is read again,
    // which keeps the order they were typed in.
    std::string pending = takePendingInput();
    if (!pending.empty()) {
      escapeDeadline_.reset();
      takeUserInput(pending);
      continue;
    }
    serveNativeRequests();
    if (stopped()) break;

    // Blocks without limit unless an escape deadline is armed.
    int timeout = -1;
    if (escapeDeadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*escapeDeadline_ - now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p[3] = {{wakeFd_, POLLIN, 0}, {menuResizeFd(), POLLIN, 0}, {in, POLLIN, 0}};
    // After the end of input the terminal would stay ready and make poll() return at once each
    // time, so it is left out. This relies on it being the last entry.
    nfds_t count = inputClosed_ || in < 0 ? 2 : 3;
    int pr = ::poll(p, count, timeout);
    if (pr < 0 && errno != EINTR) break;
    // After EINTR `pr` is -1 and `revents` says nothing, hence the `pr > 0` tests; the escape
    // deadline is still checked below.
    if (pr > 0 && (p[0].revents & POLLIN)) {
      std::uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    if (stopped()) break;
    if (pr > 0 && p[1].revents) redrawCommandMenuAfterResize();
    if (pr > 0 && count == 3 && p[2].revents) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        // Cleared before the bytes are parsed, since they may complete the pending sequence;
        // `mediateInput` arms it again if one is still unfinished.
        escapeDeadline_.reset();
        takeUserInput(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        handleInputEnd();
      }
    }
    if (escapeDeadline_ && now() >= *escapeDeadline_) {
      escapeDeadline_.reset();
      flushPendingTerminalEscape();
    }
  }
  escapeDeadline_.reset();
  // Releases the menu's lease, so the provider is not left paused when the loop ends.
  closeCommandMenu();
}

void localDiscussionController::runCommand(const localDiscussionCommand& command, LeasePtr lease,
                                           std::string_view rest) {
  // Stored before the command runs, because the wizard reads through `waitInput`, which hands out
  // pending bytes first.
  prependPendingInput(rest);
  Error err = executeLocalDiscussionCommand(command, std::move(lease));
  // `errLocalDiscussionContinue` is the one error that is not shown to the user.
  if (err && !Is(err, errLocalDiscussionContinue)) writeProviderNotice("tavix: " + err.Message());
  line_.clear();
  parser_.reset();
}

// Feeds the parser byte by byte and collects what the provider should get in `forward`. That
// buffer is flushed before any step that writes to the provider itself or pauses it, so bytes keep
// their order. Running a command ends the chunk early and leaves its remainder in the pending
// input.
void localDiscussionController::processInputChunk(std::string_view chunk) {
  std::string forward;
  forward.reserve(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    auto parsed = parser_.consume(static_cast<unsigned char>(chunk[i]));
    // The sequence is unfinished: its bytes stay in the parser until a later byte completes it or
    // the escape timer flushes it.
    if (!parsed) continue;
    const tui::terminalInputEvent& ev = *parsed;
    std::int32_t key = ev.normalizedKey();
    // Tested first because a terminal's reply is not a key: it must reach the provider during a
    // paste or under an open menu, and must not change the line.
    if (ev.isTerminalReply()) {
      forward += ev.raw;
      continue;
    }
    if (parser_.bracketedPaste) {
      forward += ev.raw;
      if (ev.isBracketedPasteEnd()) {
        // Cleared before the lookup; the menu is considered once, for the whole pasted line, not
        // for each pasted character.
        parser_.bracketedPaste = false;
        maybeOpenCommandMenuForLine(forward);
      } else {
        updateLocalDiscussionPastedLine(line_, ev);
      }
      continue;
    }
    if (ev.isBracketedPasteStart()) {
      closeCommandMenu();
      forward += ev.raw;
      parser_.bracketedPaste = true;
      continue;
    }
    if (commandMenuIsOpen()) {
      if (ev.isKeyRelease()) {
        parser_.consumeSuppressedRelease(ev);
        continue;
      }
      // Dropped rather than treated as another key, so moving the mouse or switching windows does
      // not close the menu.
      if (ev.isFocusEvent() || ev.isMouseEvent()) continue;
      if (int dir = ev.arrowDirection()) {
        moveCommandMenuSelection(dir);
        continue;
      }
      if (key == 9) {
        // The replacement is written while the lease is still held; only then does the release let
        // the provider run and redraw. `line_` is set to match what was sent.
        if (auto taken = takeCommandMenu()) {
          parser_.suppressKeyRelease(ev);
          forwardInput(forward);
          forward.clear();
          writePTY(localDiscussionCommandReplacementInput(taken->first.Name));
          line_ = taken->first.Name;
          release(taken->second, true);
        }
        continue;
      }
      if (key == 10 || key == 13) {
        auto taken = takeCommandMenu();
        if (!taken) continue;
        parser_.suppressKeyRelease(ev);
        forwardInput(forward);
        // The lease goes on to the command unreleased, so the provider does not resume between the
        // menu and the wizard.
        runCommand(taken->first, taken->second, chunk.substr(i + 1));
        return;
      }
      // Only an Escape sent as a complete encoded sequence arrives here; a plain ESC byte stays
      // unfinished and closes the menu through the escape timer.
      if (key == 27 && ev.encodedKey) {
        if (auto taken = takeCommandMenu()) {
          parser_.suppressKeyRelease(ev);
          release(taken->second, true);
        }
        continue;
      }
      // The key is not used up: it goes on below as ordinary input and may open the menu again for
      // the changed line.
      closeCommandMenu();
    }
    if (ev.sequence && !ev.encodedKey) {
      forward += ev.raw;
      continue;
    }
    if (ev.isKeyRelease()) {
      // The press was acted on here and not forwarded, so its release is withheld from the
      // provider too.
      if (parser_.consumeSuppressedRelease(ev)) continue;
      if (key == 9 && !matchingLocalDiscussionCommands(line_).empty()) continue;
      forward += ev.raw;
      continue;
    }
    switch (key) {
      case 3:
      case 21:
        forward += ev.raw;
        line_.clear();
        continue;
      case 8:
      case 127:
        forward += ev.raw;
        if (!line_.empty()) line_.pop_back();
        // Deleting a character can make the line match commands again.
        maybeOpenCommandMenuForLine(forward);
        continue;
      case 9:
        if (auto target = completeLocalDiscussionCommand(line_)) {
          parser_.suppressKeyRelease(ev);
          forward += localDiscussionCommandCompletionInput(line_, *target);
          line_ = *target;
        } else {
          forward += ev.raw;
        }
        continue;
      case 10:
      case 13:
        if (auto command = localDiscussionCommandForLine(line_)) {
          // The text typed so far is sent but the Enter is not, so the provider does not submit
          // the command as a message.
          forwardInput(forward);
          parser_.suppressKeyRelease(ev);
          runCommand(*command, nullptr, chunk.substr(i + 1));
          return;
        }
        forward += ev.raw;
        line_.clear();
        continue;
      default:
        break;
    }
    forward += ev.raw;
    if (key < 32) continue;
    // An encoded key's raw bytes are an escape sequence, so its code point is appended instead:
    // key 47 adds `/`.
    if (ev.encodedKey) {
      AppendRune(line_, static_cast<char32_t>(key));
    } else {
      line_ += ev.raw;
    }
    maybeOpenCommandMenuForLine(forward);
  }
  forwardInput(forward);
}

// ---- the command menu ----

bool localDiscussionController::commandMenuAvailable() {
  return opts_.commandMenuSupported && opts_.commandMenuSupported() && !stopped();
}

bool localDiscussionController::commandMenuIsOpen() {
  std::lock_guard lock(menuMu_);
  return menu_ != nullptr;
}

void localDiscussionController::maybeOpenCommandMenuForLine(std::string& forward) {
  auto candidates = localDiscussionCommandMenuCandidates(line_);
  if (candidates.empty() || !commandMenuAvailable()) return;
  // Taken before forwarding. Read afterwards, it could already include the echo, and the wait
  // would then look for output that may not come.
  std::uint64_t seq = outputSeq_.load();
  forwardInput(forward);
  forward.clear();
  // The provider's echo of the prefix goes on screen before the menu below it.
  waitForProviderOutputAfter(seq);
  openCommandMenu(candidates);
}

// The caller holds `menuMu_`. An unknown terminal size is passed on as width 0. On an error the
// callers take the menu down.
Error localDiscussionController::renderMenuLocked(CommandMenu& menu) {
  if (!menu.region || menu.candidates.empty()) return NewError("local discussion command menu output is unavailable");
  if (menu.selected >= menu.candidates.size()) return NewError("local discussion command menu selection is unavailable");
  int width = 0, height = 0;
  if (!tui::terminalSize(menuOut().Fd(), width, height)) width = 0;
  return menu.region->render(localDiscussionCommandMenuLines(menu.candidates, menu.selected, width));
}

int localDiscussionController::menuResizeFd() {
  std::lock_guard lock(menuMu_);
  return menu_ && menu_->resized ? menu_->resized->fd() : -1;
}

void localDiscussionController::redrawCommandMenuAfterResize() {
  std::unique_ptr<CommandMenu> failed;
  {
    std::lock_guard lock(menuMu_);
    if (!menu_) return;
    // Drained before drawing; undrained, the watch would stay readable and wake the input loop
    // again and again.
    if (menu_->resized) (void)menu_->resized->drain();
    if (menu_->region->reserveAgain(menu_->region->rows(), false) || renderMenuLocked(*menu_)) failed = std::move(menu_);
  }
  // The menu was moved out under the lock, so closing the region and releasing the terminal run
  // without `menuMu_`.
  if (failed) {
    failed->region->close();
    release(failed->lease, true);
  }
}

// The provider is paused first, then rows are reserved (three candidates take four), then the menu
// is drawn. Each failure after the lease is acquired must release it, or the provider would stay
// paused.
bool localDiscussionController::openCommandMenu(const std::vector<localDiscussionCommand>& candidates) {
  if (candidates.empty() || !commandMenuAvailable() || commandMenuIsOpen()) return false;
  auto lease = acquireTerminal(true, true);
  if (!lease) return false;
  if (stopped()) {
    release(*lease, true);
    return false;
  }
  auto region = tui::localDiscussionInlineRegion::create(&menuOut(), static_cast<int>(candidates.size()) + 1);
  if (!region) {
    release(*lease, true);
    return false;
  }
  auto menu = std::make_unique<CommandMenu>();
  menu->candidates = candidates;
  menu->lease = *lease;
  menu->region = std::move(*region);
  menu->resized = std::make_unique<tui::terminalResizeWatch>();
  std::unique_ptr<CommandMenu> failed;
  {
    std::lock_guard lock(menuMu_);
    // Checked again because the lock was not held since the test at the top.
    if (menu_) {
      failed = std::move(menu);
    } else if (renderMenuLocked(*menu)) {
      failed = std::move(menu);
    } else {
      menu_ = std::move(menu);
    }
  }
  if (failed) {
    failed->region->close();
    release(failed->lease, true);
    return false;
  }
  return true;
}

void localDiscussionController::moveCommandMenuSelection(int delta) {
  if (delta == 0) return;
  std::unique_ptr<CommandMenu> failed;
  {
    std::lock_guard lock(menuMu_);
    if (!menu_ || menu_->candidates.empty()) return;
    auto n = static_cast<long>(menu_->candidates.size());
    // Wraps at both ends. With three entries, up from 0 gives -1 % 3 = -1, then 2; down from 2
    // gives 3 % 3 = 0. The signed type matters for the first case.
    long next = (static_cast<long>(menu_->selected) + delta) % n;
    menu_->selected = static_cast<std::size_t>(next < 0 ? next + n : next);
    if (renderMenuLocked(*menu_)) failed = std::move(menu_);
  }
  if (failed) {
    failed->region->close();
    release(failed->lease, true);
  }
}

// Closes the region but not the lease: the caller must release it or pass it on. Moving the menu
// out under the lock means only one caller can take it.
std::optional<std::pair<localDiscussionCommand, LeasePtr>> localDiscussionController::takeCommandMenu() {
  std::unique_ptr<CommandMenu> menu;
  {
    std::lock_guard lock(menuMu_);
    if (!menu_ || menu_->candidates.empty()) return std::nullopt;
    menu = std::move(menu_);
  }
  menu->region->close();
  return std::make_pair(menu->candidates[menu->selected], menu->lease);
}

void localDiscussionController::closeCommandMenu() {
  if (auto taken = takeCommandMenu()) release(taken->second, true);
}

// Takes over the lease, which is null when the command was typed without the menu. Each path
// releases it or hands it to `handleFinalizeWithTerminal`.
Error localDiscussionController::executeLocalDiscussionCommand(const localDiscussionCommand& command, LeasePtr lease) {
  if (command.Action == localDiscussionCommandAction::createIssue) {
    // Ctrl-U clears the command text the user typed into the provider's input line. If that write
    // fails, finalisation does not start.
    if (Error err = writePTYResult("\x15")) {
      if (lease) release(lease, true);
      return Wrap(err, "clear provider command input");
    }
    return handleFinalizeWithTerminal("", std::move(lease));
  }
  if (lease) release(lease, true);
  return Errorf("unsupported local discussion command {}", Quote(command.Name));
}

}  // namespace tavix::discuss
