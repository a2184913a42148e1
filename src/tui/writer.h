// The small output layer the terminal code writes through: a writer that reports how
// many bytes one write took, whole-sequence writes on top of it, and the text rules
// for what may reach the user's terminal from outside (server text never carries a
// control character of its own) and how wide it is on screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::tui {

struct WriteResult {
  std::size_t n = 0;
  Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // One write: the count taken and an error.
  virtual WriteResult Write(std::string_view bytes) = 0;
  // The descriptor behind the writer; -1 when there is none.
  virtual int Fd() const { return -1; }
};

// A descriptor the caller keeps open; one write(2) per call (EINTR retried).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Plain text laid out to a fixed width for output that is not a terminal (a file, a
// pipe), where nothing wraps it: words are kept whole where they fit, a word wider
// than a line is cut, and a wrapped line goes on under its own indent (the blanks it
// began with), so an indented value stays indented; a word wider than what is left of
// a line starts the next one. Each write is laid out from the
// column where the previous one ended, so a prompt and the answer typed after it
// share the line. Blanks at the end of a write are kept (a prompt ends in one) unless
// they reach the edge, and blanks at a break are dropped.
class wrapWriter final : public Writer {
 public:
  wrapWriter(Writer* out, int width) : out_(out), width_(width < 1 ? 1 : width) {}
  WriteResult Write(std::string_view bytes) override;
  int Fd() const override { return out_->Fd(); }

 private:
  void word(std::string& out, std::string_view w);
  Writer* out_;
  std::size_t width_;
  std::size_t col_ = 0;
  std::size_t indent_ = 0;
  bool lineStart_ = true;  // only blanks so far on this line: they are its indent
};

// The error of a write to something already closed.
extern const Error ErrClosedPipe;  // "io: read/write on closed pipe"
// A write that took nothing and reported nothing.
extern const Error ErrShortWrite;  // "short write"

// Writes the whole text; stops at the first error, or with ErrShortWrite at a write
// that takes nothing.
WriteResult writeTerminalSequence(Writer& out, std::string_view text);

// Text from outside made safe to draw: SanitizeTerminalText (controls and whole escape
// sequences removed, invalid UTF-8 shown as U+FFFD), with tabs as one blank. Line
// feeds are kept only with `keepLineBreaks`, and then each becomes CR LF, since the
// terminal is raw.
std::string sanitizeTerminalText(std::string_view text, bool keepLineBreaks = false);

// Display cells of a text without control characters (wide characters count 2,
// combining marks 0).
std::size_t displayWidth(std::string_view text);
// The text cut to at most `cells` display cells, the cut one ending in `tail` (which
// counts towards the limit).
std::string truncateDisplay(std::string_view text, std::size_t cells, std::string_view tail = "\u2026");

// Whether `fd` is a terminal and TERM is not "dumb".
bool supportsANSI(int fd);
// Width and height of the terminal behind `fd`; false when unknown.
bool terminalSize(int fd, int& width, int& height);

}  // namespace tavix::tui
