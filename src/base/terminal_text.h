// Text from outside (a server, a publisher, a plugin, an agent) made safe to print on
// the user's terminal: nothing in it may move the cursor, clear the screen, set the
// window title or write the clipboard.
#pragma once

#include <string>
#include <string_view>

namespace tavix {

// What becomes of a line feed in the text.
enum class LineBreaks {
  kDrop,  // removed, for one-line values (a name, an id, a title)
  kKeep,  // kept as it is, for multi-line text written to a cooked terminal or a file
  kCrLf,  // each becomes CR LF, for a terminal in raw mode
};

// Removes every escape sequence whole (ESC [ ... final, ESC ] ... BEL or ST, ESC P/X/^/_
// ... ST, and the two-byte ESC forms, with their C1 introducers U+009B, U+009D, U+0090,
// U+0098, U+009E, U+009F alike), then every other C0 control, DEL and C1 control
// (U+0080 to U+009F). A tab becomes one blank, a carriage return is dropped, line feeds
// are handled as `breaks` says, and invalid UTF-8 is shown as U+FFFD. Printable text,
// wide and combining characters included, stays as it is.
std::string SanitizeTerminalText(std::string_view text, LineBreaks breaks = LineBreaks::kDrop);

}  // namespace tavix
