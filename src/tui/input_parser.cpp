/*
 * Turns terminal input bytes into key, sequence and reply events with a state machine fed one byte
 * at a time. consume holds a started sequence in raw_ and mode_ until a terminator, a fixed length
 * or the size cap ends it; finishSequence then clears that state and classifies the bytes with
 * parseCSIUKey and isTerminalCSIReply. The event's predicates work from those bytes and flags. A
 * lone ESC may be a key or the start of a sequence, so the caller decides when to stop waiting,
 * through consumeBareEscape or flushPendingSequence. utf8KeyAssembler keeps separate state of its
 * own.
 */
#include "tui/input_parser.h"

#include <charconv>
#include <limits>

#include "base/strings.h"

namespace tavix::tui {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kST = 0x9C;

// Parameter bytes such as digits and ';' lie below 0x40, so the first byte from '@' to '~' ends a
// control sequence.
bool isFinalByte(unsigned char b) { return b >= 0x40 && b <= 0x7E; }

// After ESC these bytes open a sequence that needs more input; a different byte completes a
// two-byte event at once.
bool isEscapeIntroducer(unsigned char b) {
  return b == 'O' || b == 'P' || b == 'X' || b == '[' || b == ']' || b == '^' || b == '_';
}

// A decimal number that fits a signed 32-bit value, the whole text.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return v;
}

// Without `c` the whole text comes back; parseCSIUKey compares sizes to learn that no further
// field follows.
std::string_view cutAt(std::string_view s, char c) {
  auto i = s.find(c);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

}  // namespace

std::int32_t terminalInputEvent::normalizedKey() const {
  // The modifier value is one more than a bit mask in which 4 is Control. Key 'c' (99) with
  // modifiers 5 gives mask 4 and returns 3, the byte Ctrl+C sends in plain input; 'C' gives 3 as
  // well.
  if (encodedKey && modifiers >= 1 && ((modifiers - 1) & 4) != 0) {
    if (key >= 'a' && key <= 'z') return key - 'a' + 1;
    if (key >= 'A' && key <= 'Z') return key - 'A' + 1;
  }
  return key;
}

bool terminalInputEvent::isMouseEvent() const {
  if (!sequence || encodedKey) return false;
  // This form carries three raw bytes after ESC [ M, so its length is exactly 6. The '<' form
  // below has decimal fields and varies in length.
  if (raw.size() == 6 && raw.compare(0, 3, "\x1b[M") == 0) return true;
  return raw.size() >= 6 && raw.compare(0, 3, "\x1b[<") == 0 && (raw.back() == 'M' || raw.back() == 'm');
}

bool terminalInputEvent::isFocusEvent() const {
  return sequence && !encodedKey && (raw == "\x1b[I" || raw == "\x1b[O");
}

bool terminalInputEvent::isBracketedPasteStart() const { return sequence && !encodedKey && raw == "\x1b[200~"; }
bool terminalInputEvent::isBracketedPasteEnd() const { return sequence && !encodedKey && raw == "\x1b[201~"; }

int terminalInputEvent::arrowDirection() const {
  // The last byte decides, so ESC [ A, ESC O A and a form with parameters such as ESC [ 1 ; 5 A
  // give -1 alike.
  if (!sequence || encodedKey || raw.size() < 3 || raw[0] != '\x1b' || (raw[1] != '[' && raw[1] != 'O')) return 0;
  if (raw.back() == 'A') return -1;
  if (raw.back() == 'B') return 1;
  return 0;
}

void terminalInputSequenceState::resetSequence() {
  mode_ = Mode::ground;
  raw_.clear();
  bareEscapeHandled_ = false;
  controlStringEscape_ = false;
}

void terminalInputSequenceState::reset() {
  resetSequence();
  bracketedPaste = false;
}

std::optional<terminalInputEvent> terminalInputSequenceState::consume(unsigned char b) {
  switch (mode_) {
    case Mode::ground: {
      if (b == kEsc) {
        mode_ = Mode::escape;
        raw_.assign(1, static_cast<char>(kEsc));
        bareEscapeHandled_ = false;
        controlStringEscape_ = false;
        return std::nullopt;
      }
      terminalInputEvent ev;
      ev.raw.assign(1, static_cast<char>(b));
      ev.key = b;
      ev.modifiers = 1;
      return ev;
    }
    case Mode::escape:
      // The lone ESC was already acted on, so an ordinary byte after it is a key of its own, not
      // Alt with that key. The reset returns to ground first, so the nested call goes one level
      // deep. An introducer falls through and joins the ESC, which keeps an arrow key whose bytes
      // arrive late in one event.
      if (bareEscapeHandled_ && !isEscapeIntroducer(b)) {
        resetSequence();
        return consume(b);
      }
      bareEscapeHandled_ = false;
      raw_.push_back(static_cast<char>(b));
      if (b == '[') {
        mode_ = Mode::csi;
      } else if (b == 'O') {
        mode_ = Mode::ss3;
      } else if (b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_') {
        mode_ = Mode::controlString;
        controlStringEscape_ = false;
      } else {
        return finishSequence();
      }
      return std::nullopt;
    case Mode::csi:
    case Mode::ss3:
      raw_.push_back(static_cast<char>(b));
      if (isFinalByte(b)) {
        // 'M' is a final byte, but here three more bytes belong to the report; ending now would
        // deliver them as typed keys. ESC [ < 0 ; 5 ; 7 M does not equal this prefix and ends
        // normally.
        if (mode_ == Mode::csi && raw_ == "\x1b[M") {
          mode_ = Mode::mouse;
          return std::nullopt;
        }
        return finishSequence();
      }
      if (raw_.size() >= kMaxInputSequence) return finishSequence();
      return std::nullopt;
    case Mode::mouse:
      raw_.push_back(static_cast<char>(b));
      if (raw_.size() >= 6) return finishSequence();
      return std::nullopt;
    case Mode::controlString: {
      raw_.push_back(static_cast<char>(b));
      // A backslash ends the string only directly after an ESC, so the flag for the previous byte
      // is read before this byte overwrites it.
      bool afterEsc = controlStringEscape_;
      controlStringEscape_ = b == kEsc;
      if (b == kBel || b == kST || (afterEsc && b == '\\')) return finishSequence();
      // Capped like a control sequence: the bytes so far are one event and what
      // follows is read as keys again.
      if (raw_.size() >= kMaxInputSequence) return finishSequence();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

terminalInputEvent terminalInputSequenceState::finishSequence() {
  // Mode and bytes are copied out before the reset clears them; classification below works on the
  // copies.
  Mode mode = mode_;
  terminalInputEvent ev;
  ev.raw = raw_;
  resetSequence();
  ev.sequence = true;
  ev.keyEvent = 1;
  if (mode == Mode::controlString) ev.terminalReply = true;
  if (mode == Mode::csi) ev.terminalReply = isTerminalCSIReply(ev.raw);
  // ESC [ 97 ; 5 u is a key, while the reply ESC [ ? 1 u fails here because "?1" is not a number,
  // so terminalReply and encodedKey are never both set.
  if (auto k = parseCSIUKey(ev.raw)) {
    ev.key = k->code;
    ev.modifiers = k->modifiers;
    ev.keyEvent = k->event;
    ev.encodedKey = true;
  }
  return ev;
}

bool terminalInputSequenceState::hasPendingBareEscape() const {
  return mode_ == Mode::escape && raw_.size() == 1 && !bareEscapeHandled_;
}

// False for a handled lone ESC although the mode is still escape: there is nothing left to wait
// for or send on.
bool terminalInputSequenceState::hasPendingSequence() const {
  if (mode_ == Mode::ground) return false;
  return !(mode_ == Mode::escape && raw_.size() == 1 && bareEscapeHandled_);
}

// The mode and raw_ stay as they are, so a late introducer can still continue the sequence. A
// second call returns false, so one ESC is not acted on twice.
bool terminalInputSequenceState::consumeBareEscape() {
  if (!hasPendingBareEscape()) return false;
  bareEscapeHandled_ = true;
  return true;
}

std::string terminalInputSequenceState::flushPendingSequence() {
  if (raw_.empty()) {
    resetSequence();
    return {};
  }
  // Must be read before resetSequence, which clears the mode, the bytes and the flag it depends
  // on.
  bool handled = mode_ == Mode::escape && raw_.size() == 1 && bareEscapeHandled_;
  std::string out = raw_;
  resetSequence();
  return handled ? std::string() : out;
}

// Single bytes carry no release, so only encoded presses and repeats are recorded. The set holds a
// key once however often it repeats, and consumeSuppressedRelease erases it at the first matching
// release, so a later press and release of that key pass through.
void terminalInputSequenceState::suppressKeyRelease(const terminalInputEvent& ev) {
  if (!ev.encodedKey || ev.isKeyRelease()) return;
  suppressedReleases_.insert(ev.normalizedKey());
}

bool terminalInputSequenceState::consumeSuppressedRelease(const terminalInputEvent& ev) {
  if (!ev.isKeyRelease() || suppressedReleases_.empty()) return false;
  return suppressedReleases_.erase(ev.normalizedKey()) > 0;
}

std::optional<std::string> utf8KeyAssembler::add(unsigned char b) {
  if (b < 0x80) {
    partial_.clear();
    return std::string(1, static_cast<char>(b));
  }
  if (b >= 0xC0) {
    partial_.clear();
    // C0, C1 and F5 to FF cannot start valid UTF-8. partial_ then stays empty, so continuation
    // bytes after them are dropped too.
    if (b >= 0xC2 && b <= 0xF4) partial_.push_back(static_cast<char>(b));
    return std::nullopt;
  }
  if (partial_.empty()) return std::nullopt;  // a continuation byte without a start
  partial_.push_back(static_cast<char>(b));
  auto lead = static_cast<unsigned char>(partial_[0]);
  // The lead byte fixes the length: E2 82 AC returns nothing twice, then the whole three-byte
  // character.
  std::size_t need = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (partial_.size() < need) return std::nullopt;
  std::string out;
  // The swap empties partial_ whether or not the check below accepts the character. The right
  // number of bytes is not enough: E0 80 80 has three but is an overlong form.
  out.swap(partial_);
  DecodedRune d = DecodeRuneInString(out);
  if (d.width != out.size() || (d.rune >= 0x80 && d.rune <= 0x9F)) return std::nullopt;
  return out;
}

// For ESC [ 97:65;5:3 u the body is "97:65;5:3": the code is 97, the alternate 65 is skipped,
// modifiers are 5 and the event is 3 (release). Only a bad code rejects the report; a missing or
// invalid modifier or event falls back to 1.
std::optional<csiUKey> parseCSIUKey(std::string_view raw) {
  if (raw.size() < 4 || raw[0] != '\x1b' || raw[1] != '[' || raw.back() != 'u') return std::nullopt;
  std::string_view body = raw.substr(2, raw.size() - 3);
  std::string_view first = cutAt(body, ';');
  auto code = parseDecimal(cutAt(first, ':'));
  if (!code || *code < 0) return std::nullopt;
  csiUKey k;
  k.code = static_cast<std::int32_t>(*code);
  if (first.size() == body.size()) return k;
  std::string_view second = cutAt(body.substr(first.size() + 1), ';');
  auto colon = second.find(':');
  auto mods = parseDecimal(second.substr(0, colon));
  k.modifiers = mods && *mods > 0 ? static_cast<int>(*mods) : 1;
  if (colon != std::string_view::npos) {
    auto ev = parseDecimal(second.substr(colon + 1));
    if (ev && *ev >= 1 && *ev <= 3) k.event = static_cast<int>(*ev);
  }
  return k;
}

// "?1;2" gives prefix '?' and values 1 and 2. An empty field, as in "1;" or ";2", a sign or an
// overflowing number rejects the whole text.
std::optional<csiReplyParameters> parseTerminalCSIReplyParameters(std::string_view text) {
  if (text.empty()) return std::nullopt;
  csiReplyParameters out;
  if (text[0] == '=' || text[0] == '>' || text[0] == '?') {
    out.prefix = text[0];
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  for (;;) {
    auto i = text.find(';');
    std::string_view part = text.substr(0, i);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    out.values.push_back(v);
    if (i == std::string_view::npos) break;
    text.remove_prefix(i + 1);
  }
  return out;
}

bool isTerminalCSIReply(std::string_view raw) {
  if (raw.size() < 4 || raw[0] != '\x1b' || raw[1] != '[') return false;
  char fin = raw.back();
  std::string_view params = raw.substr(2, raw.size() - 3);
  // This reply has a '$' before its final byte, which is removed so that the numbers parse:
  // "?25;1$" becomes "?25;1".
  if (fin == 'y') {
    if (params.empty() || params.back() != '$') return false;
    params.remove_suffix(1);
  }
  auto p = parseTerminalCSIReplyParameters(params);
  if (!p) return false;
  // Prefix and value count separate replies from other sequences with the same final byte: ESC [ 5
  // R has one value and is not a reply, and 'u' without '?' is left to parseCSIUKey.
  bool plainOrQ = p->prefix == 0 || p->prefix == '?';
  switch (fin) {
    case 'R':
    case 'y':
      return plainOrQ && p->values.size() >= 2;
    case 'c':
      return true;
    case 'm':
      return p->prefix == '>';
    case 'n':
      return plainOrQ;
    case 't':
      return p->prefix == 0;
    case 'u':
      return p->prefix == '?';
    default:
      return false;
  }
}

}  // namespace tavix::tui
