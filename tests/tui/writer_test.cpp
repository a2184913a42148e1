/*
 * Checks that outside text loses its control sequences before reaching a terminal, and that width
 * is counted in columns, not bytes. One table drives the sanitizer in both modes; direct checks
 * cover measuring and cutting.
 */
#include "tui/writer.h"

#include <gtest/gtest.h>

namespace tavix::tui {
namespace {

TEST(TerminalText, OutsideTextLosesEveryControl) {
  struct Case {
    std::string in, out, outWithBreaks;
  };
  // Literals are split after \x9b because a hex escape would otherwise swallow the digits that
  // follow. With breaks kept, a line feed becomes \r\n, while a lone \r is still dropped.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"red \x1b[31mtitle\x1b[0m", "red title", "red title"},
      {"bell\a and bs\bx", "bell and bsx", "bell and bsx"},
      {"osc \x1b]0;owned\a", "osc ", "osc "},
      {"osc \x1b]0;a\nb\a over a break", "osc  over a break", "osc  over a break"},
      {"c1 \xc2\x9b" "31m csi", "c1  csi", "c1  csi"},
      {"raw c1 \x9b" "2J", "raw c1 \xef\xbf\xbd" "2J", "raw c1 \xef\xbf\xbd" "2J"},
      {"del\x7f", "del", "del"},
      {"tab\tstop", "tab stop", "tab stop"},
      {"two\nlines\r", "twolines", "two\r\nlines"},
      {"w\xc3\xa9ird \xe2\x80\x94 ok", "w\xc3\xa9ird \xe2\x80\x94 ok", "w\xc3\xa9ird \xe2\x80\x94 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeTerminalText(c.in), c.out);
    EXPECT_EQ(sanitizeTerminalText(c.in, true), c.outWithBreaks);
  }
}

TEST(TerminalText, WidthsAndCuts) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("\xe5\x88\x9b\xe5\xbb\xba"), 4u);  // two wide characters
  EXPECT_EQ(displayWidth("e\xcc\x81"), 1u);                 // e and a combining acute
  EXPECT_EQ(truncateDisplay("abcdef", 6), "abcdef");
  // Seven columns exceed 6, so five letters stay and the ellipsis takes the sixth.
  EXPECT_EQ(truncateDisplay("abcdefg", 6), "abcde\xe2\x80\xa6");
  // A wide character that does not fit whole is left out.
  EXPECT_EQ(truncateDisplay("ab\xe5\x88\x9b\xe5\xbb\xba", 4), "ab\xe2\x80\xa6");
}

}  // namespace
}  // namespace tavix::tui
