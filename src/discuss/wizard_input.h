// The Issue wizard's input reader: the byte source its forms read keys from while the
// wizard holds the terminal. It takes the bytes that followed the command which
// started the wizard first, then waits on the terminal itself together with the
// discussion's wake-up and an eventfd of its own, without any poll interval. Close
// signals that eventfd: a read waiting in another thread returns at once with the end
// of input, and no later read touches the terminal, so a key typed after Close stays
// there for the input loop, which gives it to the provider.
//
// A resize of the terminal while the reader waits ends the read with no bytes and no
// end of input, so the drawn form fits itself to the new size.
//
// Bytes the reader took from the terminal that the wizard did not use (the rest of a
// chunk, what followed the last answer) are handed back to the controller with
// returnUnread, on the input loop's thread after the wizard, and reach the provider
// the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "discuss/issue_wizard.h"
#include "tui/resize_watch.h"

namespace tavix::discuss {

class localDiscussionController;

class localDiscussionInputReader {
 public:
  explicit localDiscussionInputReader(localDiscussionController* controller);
  ~localDiscussionInputReader();
  localDiscussionInputReader(const localDiscussionInputReader&) = delete;
  localDiscussionInputReader& operator=(const localDiscussionInputReader&) = delete;

  // Fills `buf` with up to `size` bytes: the count, 0 for an empty buffer, and 0 with
  // SawEOF at the end of input, at the discussion's end or after Close. With `limit`
  // the wait ends after that long with 0 and SawEOF unset; without it, it lasts until
  // bytes come or the terminal changes size (0, SawEOF unset).
  std::size_t Read(char* buf, std::size_t size, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The same as a chunk for the forms: nullopt at the end, empty when `limit` passed
  // or after a resize.
  std::optional<std::string> next(std::optional<std::chrono::milliseconds> limit);
  // Bytes that go out first on the next read (the wizard's own look-ahead).
  void unread(std::string_view bytes);
  // From any thread, any number of times; wakes a waiting read. Always no error.
  Error Close();
  bool SawEOF() const { return eof_.load(); }
  // On the input loop's thread, after the wizard: what was read but not used goes back
  // in front of the controller's pending input.
  void returnUnread();
  // The wizard's view of this reader.
  localDiscussionWizardInput input();

 private:
  localDiscussionController* controller_;
  int doneFd_ = -1;
  std::once_flag closeOnce_;
  std::atomic<bool> eof_{false};
  std::string pending_;  // the reading thread's
  tui::terminalResizeWatch resized_;
};

// SawEOF of a reader that may be absent: false for none.
inline bool localDiscussionInputReaderSawEOF(const localDiscussionInputReader* r) { return r && r->SawEOF(); }

// The wizard runner of the discussion's finalisation: one screen of the wizard over a
// reader of its own on `controller`, written to `out`, plain prompts when `plain`. A
// completed screen whose reader saw the end of input answers "continue", or
// "cancel_native" for a native hand-off; unused bytes go back to the controller.
Result<std::string> runLocalDiscussionWizardScreen(localDiscussionController* controller, localDiscussionIssueForm& form,
                                                   tui::Writer* out, bool plain);

}  // namespace tavix::discuss
