/*
 * Feeds text with terminal escape sequences, control characters and broken UTF-8 to
 * SanitizeTerminalText and compares the result under each of three line-break treatments.
 * Sequences vanish together with their payload, while the visible text around them stays.
 */
#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix {
namespace {

TEST(SanitizeTerminalText, RemovesSequencesAndControlsKeepsText) {
  struct Case {
    // The expected results for the default call, for kKeep and for kCrLf; they differ only where
    // the input has line breaks.
    std::string in, dropped, kept, crlf;
  };
  // A sequence without its end swallows the rest of the text. The two-byte C1 form \xc2\x9b starts
  // a sequence, but a raw \x9b is invalid UTF-8, so it becomes U+FFFD and its "2J" stays. Literals
  // are split after some hex escapes because an escape would otherwise take in the following hex
  // digits.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain", "plain"},
      {"red \x1b[31mtitle\x1b[0m", "red title", "red title", "red title"},
      {"clear\x1b[2J\x1b[H!", "clear!", "clear!", "clear!"},
      {"title \x1b]0;owned\a set", "title  set", "title  set", "title  set"},
      {"clip \x1b]52;c;aGk=\x1b\\ end", "clip  end", "clip  end", "clip  end"},
      {"dcs \x1bPq#0\x1b\\ end", "dcs  end", "dcs  end", "dcs  end"},
      {"charset \x1b(B and reset \x1b" "c", "charset  and reset ", "charset  and reset ", "charset  and reset "},
      {"cut \x1b[12", "cut ", "cut ", "cut "},
      {"osc unterminated \x1b]0;x", "osc unterminated ", "osc unterminated ", "osc unterminated "},
      {"c1 csi \xc2\x9b" "31m x", "c1 csi  x", "c1 csi  x", "c1 csi  x"},
      {"c1 osc \xc2\x9d" "0;t\xc2\x9c y", "c1 osc  y", "c1 osc  y", "c1 osc  y"},
      {"c1 nel \xc2\x85z", "c1 nel z", "c1 nel z", "c1 nel z"},
      {"raw byte \x9b" "2J", "raw byte \xef\xbf\xbd" "2J", "raw byte \xef\xbf\xbd" "2J", "raw byte \xef\xbf\xbd" "2J"},
      {"bell\a bs\bx del\x7f", "bell bsx del", "bell bsx del", "bell bsx del"},
      {"tab\tstop", "tab stop", "tab stop", "tab stop"},
      {"two\r\nlines\n", "twolines", "two\nlines\n", "two\r\nlines\r\n"},
      {"w\xc3\xa9ird \xe2\x80\x94 \xe5\x88\x9b", "w\xc3\xa9ird \xe2\x80\x94 \xe5\x88\x9b",
       "w\xc3\xa9ird \xe2\x80\x94 \xe5\x88\x9b", "w\xc3\xa9ird \xe2\x80\x94 \xe5\x88\x9b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeTerminalText(c.in), c.dropped);
    EXPECT_EQ(SanitizeTerminalText(c.in, LineBreaks::kKeep), c.kept);
    EXPECT_EQ(SanitizeTerminalText(c.in, LineBreaks::kCrLf), c.crlf);
  }
}

}  // namespace
}  // namespace tavix
