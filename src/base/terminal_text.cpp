#include "base/terminal_text.h"

#include "base/strings.h"

namespace tavix {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kSt = 0x9C;  // the C1 string terminator

bool isC0(char32_t r) { return r < 0x20 || r == 0x7F; }
bool isC1(char32_t r) { return r >= 0x80 && r <= 0x9F; }

// The kind of sequence a C1 introducer (or ESC with the matching 7-bit byte) opens.
enum class Kind { kNone, kCsi, kString };

Kind c1Kind(char32_t r) {
  switch (r) {
    case 0x9B: return Kind::kCsi;
    case 0x90: case 0x98: case 0x9D: case 0x9E: case 0x9F: return Kind::kString;
    default: return Kind::kNone;
  }
}

// Skips a control sequence's parameters and intermediates up to and including its
// final byte (0x40 to 0x7E); a sequence cut short by the end of the text, or broken
// by another control, ends there.
void skipCsi(std::string_view& text) {
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c >= 0x20 && c <= 0x3F) {
      text.remove_prefix(1);
      continue;
    }
    if (c >= 0x40 && c <= 0x7E) text.remove_prefix(1);
    return;
  }
}

// Skips a string sequence's body up to and including its terminator: BEL (which
// terminals accept for OSC), ESC \ or the C1 ST. An ESC that starts anything else ends
// the string without being taken, so the next sequence is removed on its own.
void skipString(std::string_view& text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRuneInString(text);
    if (d.rune == kEsc) {
      if (text.size() > 1 && text[1] == '\\') text.remove_prefix(2);
      return;
    }
    text.remove_prefix(d.width);
    if (d.rune == kBel || (d.rune == kSt && d.width == 2)) return;
  }
}

// Skips what follows an ESC: the sequence it opens.
void skipEscape(std::string_view& text) {
  if (text.empty()) return;
  unsigned char c = static_cast<unsigned char>(text.front());
  if (c == '[') {
    text.remove_prefix(1);
    skipCsi(text);
  } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    text.remove_prefix(1);
    skipString(text);
  } else {
    // ESC, any intermediates (0x20 to 0x2F), one final byte (0x30 to 0x7E).
    while (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x20 &&
           static_cast<unsigned char>(text.front()) <= 0x2F)
      text.remove_prefix(1);
    if (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x30 &&
        static_cast<unsigned char>(text.front()) <= 0x7E)
      text.remove_prefix(1);
  }
}

}  // namespace

std::string SanitizeTerminalText(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRuneInString(text);
    char32_t r = d.rune;
    bool invalid = r == kRuneError && d.width == 1;
    text.remove_prefix(d.width);
    if (invalid) {
      AppendRune(out, kRuneError);
    } else if (r == kEsc) {
      skipEscape(text);
    } else if (r == '\n') {
      if (breaks == LineBreaks::kKeep) out.push_back('\n');
      if (breaks == LineBreaks::kCrLf) out += "\r\n";
    } else if (r == '\t') {
      out.push_back(' ');
    } else if (isC1(r)) {
      Kind k = c1Kind(r);
      if (k == Kind::kCsi) skipCsi(text);
      if (k == Kind::kString) skipString(text);
    } else if (isC0(r)) {
      // dropped: only the program's own sequences reach the terminal
    } else {
      AppendRune(out, r);
    }
  }
  return out;
}

}  // namespace tavix
