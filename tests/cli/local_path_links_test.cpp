/*
 * Checks how links in a markdown body are judged and rewritten: which destinations are flagged as
 * local to the writing machine, how the guard words its refusal, and how given destinations are
 * swapped for new ones. The cases run whole bodies through the functions and compare complete
 * results, so they also prove that code spans, fenced blocks and plain prose are left alone.
 */
#include "cli/local_path_links.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using testing::IssueKit;

class LocalPathLinksTest : public IssueKit {};

TEST_F(LocalPathLinksTest, WhatIsFlagged) {
  // The file is really written because existence matters outside the working directory: this path
  // is flagged, while /no/such/file.png is not. insideMissing is never created and is flagged all
  // the same, since lying under work is enough.
  std::string outsideFile = home.Join("report.txt");
  std::ofstream(outsideFile) << "x";
  std::string outsideDir = home.Path();
  std::string insideMissing = JoinPath(work, "out/never.png");
  struct Case {
    std::string body;
    std::vector<std::string> targets;  // flagged, in order
  };
  const Case cases[] = {
      {"[r](" + outsideFile + ")", {outsideFile}},
      {"![shot](" + insideMissing + ")", {insideMissing}},
      {"[d](" + outsideDir + ") [m](/no/such/file.png) [rel](./out.png)", {}},
      {"`[r](" + outsideFile + ")`\n\n```\n[r](" + outsideFile + ")\n```\n", {}},
      {"see " + outsideFile + " and file:///etc/hosts in text", {}},
      {"<file:///etc/hosts> [a](FILE:///x) [b](NESTVAULT://local/a.png) [c](https://x.io/a)",
       {"file:///etc/hosts", "FILE:///x", "NESTVAULT://local/a.png"}},
      {"[a](" + outsideFile + ") and again [b](" + outsideFile + ")", {outsideFile}},
      {"[ref]\n\n[ref]: " + outsideFile + "\n", {outsideFile}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : findLocalPathLinks(work, c.body)) got.push_back(f.Target);
    EXPECT_EQ(got, c.targets) << c.body;
  }
}

TEST_F(LocalPathLinksTest, RefusalMessageAndContexts) {
  std::string inside = JoinPath(work, "a.png");
  // Three links but two distinct targets, so the message must count 2 and list each once, in order
  // of appearance.
  std::string body = "[a](" + inside + ") [b](" + inside + ") <file:///tmp/x>";
  Error err = guardLocalPathLinks(true, work, body, "comment body", "HINT.");
  EXPECT_EQ(err.Message(),
            "comment body links 2 runtime-local path(s), which no reader can open:\n"
            "  - \"" + inside + "\" — it is inside this task's working directory\n"
            "  - \"file:///tmp/x\" — it is a file:// URL\n"
            "\nThe path exists only on the machine running you; for everyone else the link is "
            "dead. HINT.\n"
            "To merely reference a code location, use inline code instead of a link "
            "(`path/to/file.ts:42`) — code spans and fenced blocks are not checked.");
  // A person's text passes unchanged.
  EXPECT_FALSE(guardLocalPathLinks(false, work, body, "comment body", "HINT."));
  EXPECT_FALSE(guardLocalPathLinks(true, work, "plain `" + inside + "`", "comment body", "HINT."));
}

TEST(ReplaceLinkDestinationsTest, OnlyWholeDestinationsLongestFirst) {
  const std::string a = "nestvault://local/o/a.png";
  const std::string ab = "nestvault://local/o/a.png.bak";
  std::vector<std::pair<std::string, std::string>> targets = {{a, "https://f/A"}, {ab, "https://f/AB"}};
  struct Case {
    std::string body;
    std::string want;
  };
  // Only the destination changes: a title after it stays, and so does the same URL inside a link's
  // label.
  const Case cases[] = {
      {"![x](" + ab + ") ![y](" + a + ")", "![x](https://f/AB) ![y](https://f/A)"},
      {"<" + a + "> [r]: " + ab, "<https://f/A> [r]: " + ab},  // no [r] use: not a definition
      {"[r][r]\n\n[r]: " + ab + "\n", "[r][r]\n\n[r]: https://f/AB\n"},
      {"`[x](" + a + ")` and [y](" + a + ")", "`[x](" + a + ")` and [y](https://f/A)"},
      {"```\n[x](" + a + ")\n```\n", "```\n[x](" + a + ")\n```\n"},
      {"text " + a + " then [t](" + a + " \"title\")", "text " + a + " then [t](https://f/A \"title\")"},
      {"[label " + a + "](" + a + ")", "[label " + a + "](https://f/A)"},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceLinkDestinations(c.body, targets), c.want) << c.body;
}

}  // namespace
}  // namespace tavix::cli
