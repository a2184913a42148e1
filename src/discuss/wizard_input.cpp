/*
 * Feeds a form with terminal bytes through one buffer, pending_, which is emptied before the
 * controller is asked to wait for more. The callbacks made by input() send the form's reads to
 * next() and its look-ahead back to unread(). When a screen ends, the reader is closed first and
 * the leftover bytes then return to the controller, in that order.
 */
#include "discuss/wizard_input.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/scope_exit.h"
#include "discuss/controller.h"

namespace tavix::discuss {

// A failed eventfd leaves doneFd_ negative; Read then reports the end of input instead of starting
// a wait that Close could not wake.
localDiscussionInputReader::localDiscussionInputReader(localDiscussionController* controller)
    : controller_(controller), doneFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

localDiscussionInputReader::~localDiscussionInputReader() {
  if (doneFd_ >= 0) ::close(doneFd_);
}

Error localDiscussionInputReader::Close() {
  std::call_once(closeOnce_, [this] {
    std::uint64_t one = 1;
    // This reader never reads the counter back, so the signal also holds for waits that start
    // later.
    if (doneFd_ >= 0) (void)!::write(doneFd_, &one, sizeof one);
  });
  return {};
}

void localDiscussionInputReader::unread(std::string_view bytes) { pending_.insert(0, bytes); }

std::size_t localDiscussionInputReader::Read(char* buf, std::size_t size,
                                             std::optional<std::chrono::milliseconds> limit) {
  if (size == 0) return 0;
  auto handOut = [&] {
    std::size_t n = std::min(size, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  };
  // Buffered bytes go out before any end check, so they are still delivered after Close. With 300
  // pending and a 256-byte buffer, 256 go out and 44 stay.
  if (!pending_.empty()) return handOut();
  if (!controller_ || doneFd_ < 0) {
    eof_.store(true);
    return 0;
  }
  std::string chunk;
  switch (controller_->waitInput(doneFd_, limit, chunk, resized_.fd())) {
    case localDiscussionController::inputWait::data:
      pending_ = std::move(chunk);
      return handOut();
    // Drained so that the same resize does not end the next wait too.
    case localDiscussionController::inputWait::resized:
      (void)resized_.drain();
      return 0;
    case localDiscussionController::inputWait::limit:
      return 0;
    case localDiscussionController::inputWait::ended:
    case localDiscussionController::inputWait::cancelled:
      eof_.store(true);
      return 0;
  }
  return 0;
}

std::optional<std::string> localDiscussionInputReader::next(std::optional<std::chrono::milliseconds> limit) {
  char buf[256];
  std::size_t n = Read(buf, sizeof buf, limit);
  if (n == 0 && SawEOF()) return std::nullopt;
  return std::string(buf, n);
}

void localDiscussionInputReader::returnUnread() {
  if (pending_.empty() || !controller_) return;
  controller_->prependPendingInput(pending_);
  pending_.clear();
}

localDiscussionWizardInput localDiscussionInputReader::input() {
  // Both callbacks capture this, so the reader must outlive the returned object.
  return {[this](std::optional<std::chrono::milliseconds> limit) { return next(limit); },
          [this](std::string bytes) { unread(bytes); }};
}

Result<std::string> runLocalDiscussionWizardScreen(localDiscussionController* controller, localDiscussionIssueForm& form,
                                                   tui::Writer* out, bool plain) {
  localDiscussionInputReader reader(controller);
  // Declared after the reader, so it runs before the reader's destructor, on every return path.
  ScopeExit closeGuard([&reader] {
    (void)reader.Close();
    reader.returnUnread();
  });
  auto action = runLocalDiscussionIssueForm(&form, reader.input(), out, plain);
  // An error from the form skips this branch and is returned as it is, even when the input has
  // ended.
  if (action && reader.SawEOF()) return std::string(form.NativeMode.empty() ? "continue" : "cancel_native");
  return action;
}

}  // namespace tavix::discuss
