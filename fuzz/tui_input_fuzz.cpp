// The terminal's input bytes in a discussion: the sequence parser must hand on every
// byte exactly once (as an event, or as the pending bytes the escape delay flushes),
// never invent one, and keep every event within its bound; the UTF-8 assembler must
// give back valid text unchanged; the key and reply decoders take any event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz_check.h"
#include "tui/input_parser.h"

using namespace tavix;
using namespace tavix::tui;

namespace {

void inspect(const terminalInputEvent& ev) {
  FUZZ_CHECK(!ev.raw.empty(), "an event without bytes");
  // A sequence ends at its bound; the mouse report's six bytes are below it.
  FUZZ_CHECK(ev.raw.size() <= kMaxInputSequence, "an event of " + std::to_string(ev.raw.size()) + " bytes");
  (void)ev.normalizedKey();
  (void)ev.isMouseEvent();
  (void)ev.isFocusEvent();
  (void)ev.isBracketedPasteStart();
  (void)ev.isBracketedPasteEnd();
  (void)ev.arrowDirection();
  (void)ev.isTerminalReply();
  (void)parseCSIUKey(ev.raw);
  (void)isTerminalCSIReply(ev.raw);
  if (ev.raw.size() > 3) (void)parseTerminalCSIReplyParameters(std::string_view(ev.raw).substr(2, ev.raw.size() - 3));
}

// The bytes the input loop passes on: every event's and, where the loop's escape
// delay runs out (every `period` bytes, 0 never), the pending sequence's.
std::string replay(std::string_view input, std::size_t period) {
  terminalInputSequenceState state;
  std::string out;
  std::size_t n = 0;
  for (unsigned char b : input) {
    if (auto ev = state.consume(b)) {
      inspect(*ev);
      if (state.consumeSuppressedRelease(*ev)) {
        out += ev->raw;  // swallowed by the loop, but the parser saw it whole
        continue;
      }
      if (ev->encodedKey && !ev->isKeyRelease() && (n & 1U)) state.suppressKeyRelease(*ev);
      out += ev->raw;
    }
    ++n;
    if (period != 0 && n % period == 0 && state.hasPendingSequence()) out += state.flushPendingSequence();
  }
  out += state.flushPendingSequence();
  FUZZ_CHECK(!state.hasPendingSequence(), "a sequence still pending after the flush");
  return out;
}

bool validUTF8WithoutC1(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRuneInString(s);
    if (d.rune == 0xFFFD && d.width <= 1) return false;
    if (d.rune >= 0x80 && d.rune <= 0x9F) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(replay(input, 0) == input, "the parser lost or invented bytes");
  std::size_t period = size == 0 ? 1 : 1 + data[0] % 7;
  FUZZ_CHECK(replay(input, period) == input, "the parser lost or invented bytes around the escape delay");

  utf8KeyAssembler keys;
  std::string assembled;
  for (unsigned char b : input) {
    if (auto k = keys.add(b)) {
      FUZZ_CHECK(validUTF8WithoutC1(*k) && !k->empty(), "the assembler gave no whole character");
      assembled += *k;
    }
  }
  if (validUTF8WithoutC1(input)) FUZZ_CHECK(assembled == input, "the assembler changed valid text");

  (void)parseCSIUKey(input);
  (void)isTerminalCSIReply(input);
  (void)parseTerminalCSIReplyParameters(input);
  return 0;
}
