/*
 * Feeds terminal output in pieces to a filter that removes given strings, and compares the joined
 * result of the feed and flush calls with the expected text. One test tries many split points, the
 * other checks what each single call returns.
 */
#include "localrun/output_cut.h"

#include <gtest/gtest.h>

namespace tavix::localrun {
namespace {

// The strings go wherever the reads split them, one of them or both, and nothing else
// of the output changes.
TEST(AgentOutputCut, LeavesTheStringsOutWhereverTheReadsSplitThem) {
  // Both strings end in a space, so removing them from "codex --remote … resume" leaves one space,
  // and both begin with "--remote", so a held start may belong to either.
  const std::vector<std::string> omitted = {"--remote ws://127.0.0.1:4711 ", "--remote-auth-token-env TOKEN_VAR "};
  struct Case {
    std::string output, shown;
  } cases[] = {
      {"run codex --remote ws://127.0.0.1:4711 --remote-auth-token-env TOKEN_VAR resume th-1\r\n",
       "run codex resume th-1\r\n"},
      {"codex --remote-auth-token-env TOKEN_VAR --remote ws://127.0.0.1:4711 resume", "codex resume"},
      {"--remote ws://127.0.0.1:9999 stays, --remote-auth-token-env OTHER too", "--remote ws://127.0.0.1:9999 stays, --remote-auth-token-env OTHER too"},
      {"\x1b[?1049l-- a rule ---\r\n--remote", "\x1b[?1049l-- a rule ---\r\n--remote"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    for (std::size_t cut1 = 0; cut1 <= c.output.size(); ++cut1) {
      // cut2 may equal cut1 or the end, so empty reads are fed too.
      for (std::size_t cut2 = cut1; cut2 <= c.output.size(); cut2 += 7) {
        agentOutputCut cut(omitted);
        std::string shown = cut.feed(c.output.substr(0, cut1));
        shown += cut.feed(c.output.substr(cut1, cut2 - cut1));
        shown += cut.feed(c.output.substr(cut2));
        shown += cut.flush();
        ASSERT_EQ(shown, c.shown) << "cut at " << cut1 << " and " << cut2;
      }
    }
  }
}

// Only what may be a string's start waits for the next read.
TEST(AgentOutputCut, HoldsBackOnlyAPossibleStart) {
  agentOutputCut cut({"--remote ws://x "});
  EXPECT_EQ(cut.feed("drawn "), "drawn ");
  EXPECT_EQ(cut.feed("a dash -"), "a dash ");
  EXPECT_EQ(cut.feed("-"), "");
  // The space rules out "--remote", so the two held dashes come out ahead of the new text.
  EXPECT_EQ(cut.feed(" and "), "-- and ");
  EXPECT_EQ(cut.feed("codex --rem"), "codex ");
  EXPECT_EQ(cut.feed("ark"), "--remark");
  EXPECT_EQ(cut.feed("end --remote ws"), "end ");
  // At the end no more bytes can complete the string, so its held start is shown; the second flush
  // finds nothing left.
  EXPECT_EQ(cut.flush(), "--remote ws");
  EXPECT_EQ(cut.flush(), "");
}

}  // namespace
}  // namespace tavix::localrun
