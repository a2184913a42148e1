// Cuts the user's raw terminal input into events: single bytes, or one whole escape
// sequence each, classified (terminal reply, keyboard-protocol key, mouse, focus,
// bracketed-paste marker, arrow). The parser writes nothing; the discussion's input
// loop decides what each event does.
//
// Every sequence is bounded: a control sequence, an SS3 sequence and a control string
// (OSC, DCS, APC, PM, SOS) that have not ended by their 256th byte are delivered as
// one event of the bytes collected so far, so a stray introducer never swallows the
// keys typed after it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::tui {

inline constexpr std::size_t kMaxInputSequence = 256;

struct terminalInputEvent {
  std::string raw;        // the exact bytes; what is forwarded when the event is passed on
  std::int32_t key = 0;   // the byte of a single-byte event, or the keyboard-protocol key code
  int modifiers = 0;      // keyboard-protocol modifier value; 1 for a single byte
  int keyEvent = 1;       // 1 press, 2 repeat, 3 release
  bool sequence = false;
  bool encodedKey = false;     // a keyboard-protocol key report (CSI ... u)
  bool terminalReply = false;  // the terminal's answer to a query

  bool isTerminalReply() const { return sequence && terminalReply; }
  bool isKeyRelease() const { return encodedKey && keyEvent == 3; }
  // Control with a letter, reported by the keyboard protocol, as its control byte.
  std::int32_t normalizedKey() const;
  bool isMouseEvent() const;
  bool isFocusEvent() const;
  bool isBracketedPasteStart() const;
  bool isBracketedPasteEnd() const;
  // -1 for Up, +1 for Down, 0 otherwise.
  int arrowDirection() const;
};

// One per input loop; touched by that loop's thread only.
class terminalInputSequenceState {
 public:
  // The event the byte completes, if any.
  std::optional<terminalInputEvent> consume(unsigned char b);
  // The collected bytes as one event; the state returns to ground.
  terminalInputEvent finishSequence();

  bool hasPendingBareEscape() const;
  // Whether an unfinished sequence is held that a key press may have started: a lone
  // ESC not yet acted on, or an introducer with or without more (Alt with "]", "P",
  // "[" or "O" is ESC and that byte). The input loops give it the escape delay, then
  // take it with flushPendingSequence, so it never holds the keys that follow.
  bool hasPendingSequence() const;
  // Marks a pending lone ESC as acted on, so it is never sent on.
  bool consumeBareEscape();
  // The bytes of an unfinished sequence (none for a handled lone ESC); resets.
  std::string flushPendingSequence();
  // Back to ground with no paste in progress; the suppressed releases survive, so the
  // release of the key that started a command is still swallowed.
  void reset();

  void suppressKeyRelease(const terminalInputEvent& ev);
  bool consumeSuppressedRelease(const terminalInputEvent& ev);

  bool bracketedPaste = false;  // set and cleared by the input loop

 private:
  void resetSequence();

  enum class Mode : std::uint8_t { ground, escape, csi, ss3, mouse, controlString };
  Mode mode_ = Mode::ground;
  std::string raw_;
  std::set<std::int32_t> suppressedReleases_;
  bool bareEscapeHandled_ = false;
  bool controlStringEscape_ = false;
};

// Whole characters out of typed bytes, which the parser hands out one at a time: the
// bytes of a UTF-8 character are held until it is complete. A byte that cannot be
// part of one, a character left unfinished by the next one, and C1 controls give
// nothing; an ASCII byte is itself.
class utf8KeyAssembler {
 public:
  std::optional<std::string> add(unsigned char b);
  void reset() { partial_.clear(); }

 private:
  std::string partial_;
};

struct csiUKey {
  std::int32_t code = 0;
  int modifiers = 1;
  int event = 1;
};
// A keyboard-protocol key report ESC [ code[:alt] [; mods[:event]] u.
std::optional<csiUKey> parseCSIUKey(std::string_view raw);
bool isTerminalCSIReply(std::string_view raw);
struct csiReplyParameters {
  char prefix = 0;  // '=', '>', '?' or 0
  std::vector<std::uint64_t> values;
};
std::optional<csiReplyParameters> parseTerminalCSIReplyParameters(std::string_view text);

}  // namespace tavix::tui
