/*
 * Drives the terminal input state machine with raw byte strings and checks where it cuts them into
 * events and how each event is classified. Bytes go in one at a time through a shared helper, and
 * an event comes out only when a byte completes one. What is left half read stays in the state
 * object, so tests that feed it repeatedly depend on the order of their calls. The cases cover key
 * decoding, terminal replies, a lone ESC, the length cap and suppressed key releases.
 */
#include "tui/input_parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavix::tui {
namespace {

// The state is taken by reference, so an unfinished sequence carries over to the next call; an
// empty result means the parser is still waiting.
std::vector<terminalInputEvent> feed(terminalInputSequenceState& st, std::string_view bytes) {
  std::vector<terminalInputEvent> out;
  for (char c : bytes) {
    // Without the cast, a signed char would turn bytes from 0x80 up into negative values.
    if (auto ev = st.consume(static_cast<unsigned char>(c))) out.push_back(*ev);
  }
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string raw;  // the single event the input must give
  bool reply = false;
  bool encoded = false;
  int key = 0;
  // As sent in the sequence, where 1 means no modifier and Ctrl adds 4, hence 5 for Ctrl.
  int modifiers = 0;
  // 1 is a press and 3 a release; an unknown type such as 7 falls back to 1.
  int keyEvent = 1;
  // Ctrl folds a letter to its control code: 97 with modifiers 5 gives 1, and 99 gives 3. Without
  // Ctrl the key stays as it is.
  int normalized = 0;
};

TEST(TerminalInputParser, EachInputIsOneClassifiedEvent) {
  const std::vector<Case> cases = {
      {"plain byte", "a", "a", false, false, 'a', 1, 1, 'a'},
      {"ESC ESC", "\x1b\x1b", "\x1b\x1b", false, false, 0, 0, 1, 0},
      {"Alt-x", "\x1bx", "\x1bx", false, false, 0, 0, 1, 0},
      {"ctrl-a by keyboard protocol", "\x1b[97;5u", "\x1b[97;5u", false, true, 97, 5, 1, 1},
      {"its release", "\x1b[97;5:3u", "\x1b[97;5:3u", false, true, 97, 5, 3, 1},
      {"event type out of range is a press", "\x1b[97;5:7u", "\x1b[97;5:7u", false, true, 97, 5, 1, 1},
      {"empty modifiers are 1", "\x1b[97;;u", "\x1b[97;;u", false, true, 97, 1, 1, 97},
      {"Enter by keyboard protocol", "\x1b[13u", "\x1b[13u", false, true, 13, 1, 1, 13},
      {"alternate key codes ignored", "\x1b[99:67;5u", "\x1b[99:67;5u", false, true, 99, 5, 1, 3},
      {"keyboard flags reply is no key", "\x1b[?1u", "\x1b[?1u", true, false, 0, 0, 1, 0},
      {"cursor position report", "\x1b[12;40R", "\x1b[12;40R", true},
      {"one parameter is no report", "\x1b[5R", "\x1b[5R", false},
      {"empty parameter is no report", "\x1b[;5R", "\x1b[;5R", false},
      {"mode report", "\x1b[?1;2$y", "\x1b[?1;2$y", true},
      {"mode report needs $", "\x1b[?1;2y", "\x1b[?1;2y", false},
      {"primary attributes", "\x1b[?62;22c", "\x1b[?62;22c", true},
      {"secondary attributes", "\x1b[>1;2c", "\x1b[>1;2c", true},
      {"plain attributes", "\x1b[0c", "\x1b[0c", true},
      {"too short for a reply", "\x1b[c", "\x1b[c", false},
      {"modifier setting report", "\x1b[>4;2m", "\x1b[>4;2m", true},
      {"SGR is no reply", "\x1b[4;2m", "\x1b[4;2m", false},
      {"device status", "\x1b[0n", "\x1b[0n", true},
      {"window report", "\x1b[8;24;80t", "\x1b[8;24;80t", true},
      {"SS3 up", "\x1bOA", "\x1bOA", false},
      {"OSC ended by BEL", "\x1b]11;rgb:0/0/0\a", "\x1b]11;rgb:0/0/0\a", true},
      {"OSC ended by ST byte", "\x1b]11;x\x9c", "\x1b]11;x\x9c", true},
      {"OSC ended by ESC backslash", "\x1b]11;x\x1b\\", "\x1b]11;x\x1b\\", true},
      {"DCS with an inner ESC", "\x1bP1$r\x1bq\x1b\\", "\x1bP1$r\x1bq\x1b\\", true},
      {"legacy mouse with final-range bytes", "\x1b[M@AB", "\x1b[M@AB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminalInputSequenceState st;
    auto events = feed(st, c.input);
    // One event means no early split: in the legacy mouse row, '@' and 'A' could each end a CSI
    // sequence but must be read as mouse data.
    ASSERT_EQ(events.size(), 1u);
    const auto& ev = events[0];
    EXPECT_EQ(ev.raw, c.raw);
    EXPECT_EQ(ev.sequence, c.raw.size() > 1);
    EXPECT_EQ(ev.isTerminalReply(), c.reply);
    EXPECT_EQ(ev.encodedKey, c.encoded);
    // Key fields are compared only for plain bytes and encoded keys, so their values in rows such
    // as "ESC ESC" or "SS3 up" are not checked.
    if (c.encoded || !ev.sequence) {
      EXPECT_EQ(ev.key, c.key);
      EXPECT_EQ(ev.modifiers, c.modifiers);
      EXPECT_EQ(ev.keyEvent, c.keyEvent);
      EXPECT_EQ(ev.normalizedKey(), c.normalized);
    }
  }
}

TEST(TerminalInputParser, Predicates) {
  // ASSERT_EQ cannot be used in a lambda that returns a value, so a wrong count is reported and an
  // empty result yields a default event instead of indexing out of range.
  auto one = [](std::string_view in) {
    terminalInputSequenceState st;
    auto evs = feed(st, in);
    EXPECT_EQ(evs.size(), 1u) << in;
    return evs.empty() ? terminalInputEvent{} : evs[0];
  };
  EXPECT_TRUE(one("\x1b[M !!").isMouseEvent());
  EXPECT_TRUE(one("\x1b[<0;3;4M").isMouseEvent());
  EXPECT_TRUE(one("\x1b[<0;3;4m").isMouseEvent());
  // A mouse report in this form needs three parameters, and this has one.
  EXPECT_FALSE(one("\x1b[<0M").isMouseEvent());
  EXPECT_TRUE(one("\x1b[I").isFocusEvent());
  EXPECT_TRUE(one("\x1b[O").isFocusEvent());
  EXPECT_TRUE(one("\x1b[200~").isBracketedPasteStart());
  EXPECT_TRUE(one("\x1b[201~").isBracketedPasteEnd());
  // -1 is up, 1 is down and 0 is anything else; CSI, SS3 and modified forms count alike.
  EXPECT_EQ(one("\x1b[A").arrowDirection(), -1);
  EXPECT_EQ(one("\x1bOB").arrowDirection(), 1);
  EXPECT_EQ(one("\x1b[1;2A").arrowDirection(), -1);
  EXPECT_EQ(one("\x1b[C").arrowDirection(), 0);
  EXPECT_TRUE(one("\x1b[97;1:3u").isKeyRelease());
}

TEST(TerminalInputParser, LoneEscapeWaitsAndAHandledOneIsDropped) {
  terminalInputSequenceState st;
  EXPECT_TRUE(feed(st, "\x1b").empty());
  EXPECT_TRUE(st.hasPendingBareEscape());
  // Acted on (it closed the menu): a late introducer still starts a sequence...
  ASSERT_TRUE(st.consumeBareEscape());
  // No longer pending, yet the ESC is remembered, which is why "[A" below still yields the whole
  // arrow sequence.
  EXPECT_FALSE(st.hasPendingBareEscape());
  auto evs = feed(st, "[A");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].raw, "\x1b[A");
  // ...while any other byte comes alone and the ESC is gone.
  feed(st, "\x1b");
  // Without this call the next byte would join the ESC as an Alt key, as "\x1bx" does in the table
  // above.
  st.consumeBareEscape();
  evs = feed(st, "a");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].raw, "a");
  EXPECT_FALSE(evs[0].sequence);
  // A handled ESC is never flushed; an unhandled half sequence is.
  feed(st, "\x1b");
  st.consumeBareEscape();
  EXPECT_EQ(st.flushPendingSequence(), "");
  feed(st, "\x1b[1;");
  EXPECT_EQ(st.flushPendingSequence(), "\x1b[1;");
  // Flushing hands the bytes over and empties the state, so a second flush finds nothing.
  EXPECT_EQ(st.flushPendingSequence(), "");
}

TEST(TerminalInputParser, UnterminatedSequencesAreCappedAndLaterKeysSurvive) {
  for (std::string intro : {"[", "]", "P", "_", "^", "X"}) {
    SCOPED_TRACE(intro);
    terminalInputSequenceState st;
    // The body is 302 bytes long, so kMaxInputSequence must not exceed that or the first event
    // would swallow the "h".
    std::string body = "\x1b" + intro + std::string(300, '1');
    // '1' is no final byte and no terminator: only the cap ends the sequence.
    auto evs = feed(st, body + "hi");
    // At least the capped sequence, "h" and "i"; digits beyond the cap arrive as further events
    // between them.
    ASSERT_GE(evs.size(), 3u);
    EXPECT_EQ(evs[0].raw.size(), kMaxInputSequence);
    EXPECT_TRUE(evs[0].sequence);
    EXPECT_EQ(evs[evs.size() - 2].raw, "h");
    EXPECT_EQ(evs.back().raw, "i");
    std::string all;
    for (auto& e : evs) all += e.raw;
    EXPECT_EQ(all, body + "hi");  // nothing lost or invented
  }
}

TEST(TerminalInputParser, UTF8BytesArriveOneByOne) {
  terminalInputSequenceState st;
  // One two-byte character gives two events, so joining UTF-8 is left to whoever consumes them.
  auto evs = feed(st, "\xc3\xa9");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].key, 0xc3);
  EXPECT_EQ(evs[1].key, 0xa9);
}

TEST(TerminalInputParser, ReleaseSuppressionSurvivesReset) {
  terminalInputSequenceState st;
  auto press = feed(st, "\x1b[13u")[0];
  auto release = feed(st, "\x1b[13;1:3u")[0];
  EXPECT_FALSE(st.consumeSuppressedRelease(release));
  // Press and release differ in their raw bytes, so the later match has to rest on the decoded
  // key, 13 in both.
  st.suppressKeyRelease(press);
  st.suppressKeyRelease(release);  // a release records nothing
  st.bracketedPaste = true;
  // Clears the paste flag but keeps the recorded suppression, so a release arriving after the
  // reset is still swallowed.
  st.reset();
  EXPECT_FALSE(st.bracketedPaste);
  EXPECT_TRUE(st.consumeSuppressedRelease(release));
  EXPECT_FALSE(st.consumeSuppressedRelease(release));  // once only
  // Plain bytes are never suppressed.
  auto enter = feed(st, "\r")[0];
  // "\r" is also key 13, but as a plain byte it must leave no record, or the release of an encoded
  // Enter would be swallowed.
  st.suppressKeyRelease(enter);
  EXPECT_FALSE(st.consumeSuppressedRelease(release));
}

}  // namespace
}  // namespace tavix::tui
