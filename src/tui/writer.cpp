/*
 * Sends text to a descriptor, lays it out to a fixed width and measures it in display cells.
 * wrapWriter builds the wrapped text in memory, moving col_ and indent_ as it goes, and passes it
 * on through writeTerminalSequence, which repeats partial writes until the text is out or an error
 * stops it. Measuring, cutting and wrapping share the same per-character widths, so their results
 * agree. The last two functions ask the system about a descriptor.
 */
#include "tui/writer.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"
#include "base/terminal_text.h"

namespace tavix::tui {

const Error ErrClosedPipe = NewError("io: read/write on closed pipe");
const Error ErrShortWrite = NewError("short write");

// May take fewer bytes than given and reports that count; writeTerminalSequence is what continues
// after a short write.
WriteResult FdWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return {static_cast<std::size_t>(n), Error()};
    if (errno == EINTR) continue;
    return {0, ErrnoErr(errno)};
  }
}

WriteResult writeTerminalSequence(Writer& out, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t left = text.size() - done;
    WriteResult r = out.Write(text.substr(done));
    // A count above what was offered is clamped, so `done` cannot pass the end of the text.
    std::size_t n = r.n > left ? left : r.n;
    done += n;
    if (r.err) return {done, r.err};
    // Without this stop, a writer that takes nothing and reports no error would keep the loop
    // running forever.
    if (n == 0) return {done, ErrShortWrite};
  }
  return {done, Error()};
}

// Relies on col_ <= width_ and indent_ < width_, or the unsigned subtractions would wrap. With
// width 10 and indent 2, a 12-cell word at column 2 puts 8 cells on this line and 4 on the next,
// ending at column 6.
void wrapWriter::word(std::string& out, std::string_view w) {
  while (!w.empty()) {
    std::size_t room = width_ - col_;
    std::size_t wide = displayWidth(w);
    if (wide <= room) {
      out.append(w);
      col_ += wide;
      return;
    }
    if (col_ > indent_ && wide <= width_ - indent_) {
      out += "\n" + std::string(indent_, ' ');  // the whole word fits on the next line
      col_ = indent_;
      continue;
    }
    // Wider than a line: as much as fits here, the rest on the next.
    std::size_t cut = 0, cells = 0;
    while (cut < w.size()) {
      DecodedRune d = DecodeRuneInString(w.substr(cut));
      std::size_t cw = displayWidth(w.substr(cut, d.width));
      // A zero-width mark still passes when the room is used up, so it stays with the character
      // before it.
      if (cells + cw > room) break;
      cells += cw;
      cut += d.width;
    }
    // Forces one character out at the indent, where a new line would offer no more room; otherwise
    // the loop would not end.
    if (cut == 0 && col_ == indent_) cut = DecodeRuneInString(w).width;  // a cell wider than the line
    out.append(w.substr(0, cut));
    out += "\n" + std::string(indent_, ' ');
    col_ = indent_;
    w.remove_prefix(cut);
  }
}

WriteResult wrapWriter::Write(std::string_view bytes) {
  auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  auto newLine = [this](std::string& out) {
    out += "\n" + std::string(indent_, ' ');
    col_ = indent_;
  };
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    char c = bytes[i];
    if (isBreak(c)) {
      out += c;
      col_ = 0;
      indent_ = 0;
      lineStart_ = true;
      ++i;
      continue;
    }
    if (c != ' ') {
      std::size_t j = i;
      while (j < bytes.size() && bytes[j] != ' ' && !isBreak(bytes[j])) ++j;
      lineStart_ = false;
      word(out, bytes.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t j = bytes.find_first_not_of(' ', i);
    if (j == std::string_view::npos) j = bytes.size();
    std::size_t n = j - i;
    i = j;
    if (lineStart_) {  // the line's indent
      // Caps the indent at width_ - 1, so at least one cell stays free for text on this line and
      // on those wrapped under it.
      n = std::min(n, width_ - 1 - std::min(col_, width_ - 1));
      out.append(n, ' ');
      col_ += n;
      indent_ = col_;
      continue;
    }
    if (j == bytes.size() || isBreak(bytes[j])) {  // blanks that end a write or a line
      if (col_ + n <= width_) {
        out.append(n, ' ');
        col_ += n;
      }
      continue;
    }
    std::size_t k = j;
    while (k < bytes.size() && bytes[k] != ' ' && !isBreak(bytes[k])) ++k;
    // The next word is measured before its blanks are written, so that both go on this line or
    // neither does. With width 10 and column 6, one blank and a 4-cell word need 11, so the line
    // breaks and the blank is dropped.
    std::size_t next = displayWidth(bytes.substr(j, k - j));
    if (col_ + n + next <= width_) {
      out.append(n, ' ');
      col_ += n;
    } else {
      newLine(out);
    }
  }
  WriteResult r = writeTerminalSequence(*out_, out);
  // Counts input bytes, not the laid-out ones, which differ by added breaks and indents.
  return {r.err ? 0 : bytes.size(), r.err};
}

std::string sanitizeTerminalText(std::string_view text, bool keepLineBreaks) {
  return SanitizeTerminalText(text, keepLineBreaks ? LineBreaks::kCrLf : LineBreaks::kDrop);
}

namespace {
std::size_t runeWidth(char32_t r) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : static_cast<std::size_t>(w);
}
}  // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t w = 0;
  while (!text.empty()) {
    DecodedRune d = DecodeRuneInString(text);
    w += runeWidth(d.rune);
    text.remove_prefix(d.width);
  }
  return w;
}

// Six one-cell letters cut to 4 cells with a one-cell tail keep 3 letters and the tail. A wide
// character that would pass the budget is left out whole, so the result can be narrower than
// `cells`. A tail wider than `cells` gives an empty string.
std::string truncateDisplay(std::string_view text, std::size_t cells, std::string_view tail) {
  if (displayWidth(text) <= cells) return std::string(text);
  std::size_t tailWidth = displayWidth(tail);
  if (tailWidth > cells) return std::string();
  std::size_t budget = cells - tailWidth, used = 0;
  std::string out;
  while (!text.empty()) {
    DecodedRune d = DecodeRuneInString(text);
    std::size_t w = runeWidth(d.rune);
    if (used + w > budget) break;
    used += w;
    out.append(text.substr(0, d.width));
    text.remove_prefix(d.width);
  }
  out.append(tail);
  return out;
}

// An unset TERM does not rule the terminal out; tcgetattr succeeds only on a terminal, so files
// and pipes give false.
bool supportsANSI(int fd) {
  const char* term = std::getenv("TERM");
  if (term && EqualFold(TrimSpace(term), "dumb")) return false;
  termios t{};
  return fd >= 0 && ::tcgetattr(fd, &t) == 0;
}

// On failure width and height keep the caller's values. A true result can still carry zeros, which
// the system reports when no size was set.
bool terminalSize(int fd, int& width, int& height) {
  winsize ws{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
  width = ws.ws_col;
  height = ws.ws_row;
  return true;
}

}  // namespace tavix::tui
