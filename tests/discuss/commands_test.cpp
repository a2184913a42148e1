/*
 * Checks the text side of the discussion feature with plain strings in and exact bytes out, so no
 * terminal, provider process or controller is needed. A typed line is matched to commands, which
 * feed the menu rows and the completion; a prompt is classed as a plan hand-off or not; an Issue's
 * title, key and URL become a notice or a two-row footer. The tests share no state and can run in
 * any order.
 */
#include "discuss/commands.h"

#include <gtest/gtest.h>

#include "discuss/notice_text.h"
#include "discuss/plan_action.h"

namespace tavix::discuss {
namespace {

TEST(DiscussionCommands, MatchingCandidatesAndCompletion) {
  struct Case {
    std::string line;
    bool matches;
    bool menu;
    std::optional<std::string> completion;
    // The keys that turn the typed line into the completion: only the missing tail when the line
    // is an exact prefix, so "/tavixc" needs "reateissue". "/TAVIX" differs in case, so Ctrl-U
    // (\x15) first clears the line and the whole command follows.
    std::string completionInput;  // when there is a completion
  };
  const std::vector<Case> cases = {
      {"", false, false, std::nullopt, ""},
      {"/tav", false, false, std::nullopt, ""},
      {"/tavix", true, true, "/tavixcreateissue", "createissue"},
      {"/TAVIX", true, true, "/tavixcreateissue", "\x15/tavixcreateissue"},
      {"/tavixc", true, false, "/tavixcreateissue", "reateissue"},
      {"/tavixcreateissue", true, false, "/tavixcreateissue", ""},
      {" /tavix", false, false, std::nullopt, ""},
      {"/tavixx", false, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(!matchingLocalDiscussionCommands(c.line).empty(), c.matches);
    // The menu is narrower than the match: "/tavix" in either case has menu candidates, while
    // "/tavixc" still matches but has none.
    EXPECT_EQ(!localDiscussionCommandMenuCandidates(c.line).empty(), c.menu);
    auto target = completeLocalDiscussionCommand(c.line);
    EXPECT_EQ(target, c.completion);
    if (target) {
      EXPECT_EQ(localDiscussionCommandCompletionInput(c.line, *target), c.completionInput);
    }
  }
  // Running a command needs its whole name, though case and surrounding blanks are ignored; the
  // prefix "/tavix" completes but does not run.
  EXPECT_TRUE(localDiscussionCommandForLine(" /TavixCreateIssue \t"));
  EXPECT_FALSE(localDiscussionCommandForLine("/tavix"));
  EXPECT_EQ(localDiscussionCommandReplacementInput("/tavixcreateissue"), "\x15/tavixcreateissue");
}

TEST(DiscussionCommands, MenuLinesColourOnlyTheSelection) {
  auto cmds = localDiscussionCommandRegistry();
  auto lines = localDiscussionCommandMenuLines(cmds, 0);
  // One row for the single registered command plus the key hints; an assert, because the indexing
  // below needs both rows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\x1b[94m> /tavixcreateissue \xe2\x80\x94 Create an Issue from this discussion\x1b[39m");
  EXPECT_EQ(lines[1], "  \xe2\x86\x91/\xe2\x86\x93 select  Enter run  Tab complete  Esc close");
  // Goes into the test's own copy of the list. The escape sequence and the BEL in its strings must
  // not reach the terminal through the menu row.
  cmds.push_back({"/x\x1b[2J", "/x", "evil\x07", localDiscussionCommandAction::createIssue});
  lines = localDiscussionCommandMenuLines(cmds, 1);
  // rfind with position 0 is a starts-with test: an unselected row has two blanks where the
  // selected one has the colour code and "> ".
  EXPECT_EQ(lines[0].rfind("  /tavixcreateissue", 0), 0u);
  EXPECT_EQ(lines[1], "\x1b[94m> /x \xe2\x80\x94 evil\x1b[39m");
}

// Lines cut to the terminal's width (its last column free) never wrap onto the rows
// below the menu; the colour still ends.
TEST(DiscussionCommands, MenuLinesFitTheWidth) {
  auto cmds = localDiscussionCommandRegistry();
  auto lines = localDiscussionCommandMenuLines(cmds, 0, 30);
  ASSERT_EQ(lines.size(), 2u);
  // 29 visible columns, the ellipsis included, for a width of 30; the colour codes take no
  // columns.
  EXPECT_EQ(lines[0], "\x1b[94m> /tavixcreateissue \xe2\x80\x94 Create\xe2\x80\xa6\x1b[39m");
  EXPECT_EQ(lines[1], "  \xe2\x86\x91/\xe2\x86\x93 select  Enter run  Tab\xe2\x80\xa6");
  EXPECT_EQ(localDiscussionCommandMenuLines(cmds, 0, 200), localDiscussionCommandMenuLines(cmds, 0));
}

TEST(NativePlanHandoff, RecognisesImplementThePlan) {
  // An empty mode means the text is no hand-off. The phrase must open the text, and a colon may
  // introduce details, but ", then write tests" asks for more than the plan and is refused. A
  // mention of a fresh or clear context, even on a later line, selects native_clear.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Implement the plan.", "current_context"},
      {"  implement the agreed plan  ", "current_context"},
      {"Build this plan: first the schema", "current_context"},
      {"Implement the plan in a fresh context", "native_clear"},
      {"implement this plan\nbut start from a clear context", "native_clear"},
      {std::string(kFreshContextMarker) + "\n\n# Plan\n1. x", "native_clear"},
      {"Implement the plan, then write tests", ""},
      {"implement the plans", ""},
      {"", ""},
      {"please implement the plan", ""},
  };
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(localRunNativePlanHandoff(text), mode);
  }
}

TEST(IssueCreatedNotice, MessagesAndFooter) {
  EXPECT_EQ(localDiscussionIssueCreatedMessage("Plan", "PEL-12"), "\xe3\x80\x90Plan\xe3\x80\x91Issue PEL-12 \xe5\x88\x9b\xe5\xbb\xba\xe6\x88\x90\xe5\x8a\x9f");
  // The title is trimmed, and an empty key takes its separating blank with it.
  EXPECT_EQ(localDiscussionIssueCreatedMessage(" Plan ", ""), "\xe3\x80\x90Plan\xe3\x80\x91Issue \xe5\x88\x9b\xe5\xbb\xba\xe6\x88\x90\xe5\x8a\x9f");
  EXPECT_EQ(formatLocalDiscussionIssueCreatedNotice("Plan", "PEL-12", "https://x/PEL-12", true),
            localDiscussionIssueCreatedMessage("Plan", "PEL-12") + "\r\n\x1b[94mhttps://x/PEL-12\x1b[39m");
  // Server text cannot bring its own sequences.
  EXPECT_EQ(localDiscussionIssueCreatedMessage("a\x1b[2Jb", "K\x9b" "1"), "\xe3\x80\x90" "ab\xe3\x80\x91Issue K\xef\xbf\xbd" "1 \xe5\x88\x9b\xe5\xbb\xba\xe6\x88\x90\xe5\x8a\x9f");

  // The sizes are columns, then rows. One column leaves no room for text, and one row cannot hold
  // the two-row footer.
  EXPECT_FALSE(localDiscussionIssueCreatedNoticeFooterSequence("Plan", "K-1", "u", 1, 30, true));
  EXPECT_FALSE(localDiscussionIssueCreatedNoticeFooterSequence("Plan", "K-1", "u", 80, 1, true));
  auto seq = localDiscussionIssueCreatedNoticeFooterSequence("Plan", "K-1", "https://x", 80, 24, false);
  ASSERT_TRUE(seq);
  // The cursor is saved and restored around the drawing, so the provider's own position survives;
  // 24 rows put the message on row 23 and the URL on row 24.
  EXPECT_EQ(*seq, "\x1b[s\x1b[23;1H\x1b[2K" + localDiscussionIssueCreatedMessage("Plan", "K-1") +
                      "\x1b[24;1H\x1b[2Khttps://x\x1b[u");
  // A URL wider than the row is cut and links to the whole of it.
  std::string url = "https://example.test/" + std::string(40, 'a');
  seq = localDiscussionIssueCreatedNoticeFooterSequence("Plan", "K-1", url, 20, 10, true);
  ASSERT_TRUE(seq);
  std::string shown = "\x1b[94mhttps://example.te\xe2\x80\xa6\x1b[39m";
  // At 20 columns the URL shows 18 characters and the ellipsis, leaving the last column free,
  // while the OSC 8 link around it carries all 61 characters.
  EXPECT_NE(seq->find("\x1b[10;1H\x1b[2K\x1b]8;;" + url + "\x1b\\" + shown + "\x1b]8;;\x1b\\\x1b[u"), std::string::npos);
  EXPECT_EQ(*localDiscussionIssueCreatedNoticeFooterClearSequence(10), "\x1b[s\x1b[9;1H\x1b[2K\x1b[10;1H\x1b[2K\x1b[u");
  EXPECT_FALSE(localDiscussionIssueCreatedNoticeFooterClearSequence(1));
}

}  // namespace
}  // namespace tavix::discuss
