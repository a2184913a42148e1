#include "util/mention.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <tuple>
#include <vector>

namespace tavix::util {
namespace {

using Mention = std::tuple<std::string, std::string, std::string>;

std::vector<Mention> FindAll(const std::string& text) {
  std::vector<Mention> out;
  re2::StringPiece in(text);
  std::string label, kind, id;
  while (re2::RE2::FindAndConsume(&in, MentionRe(), &label, &kind, &id)) {
    out.emplace_back(label, kind, id);
  }
  return out;
}

TEST(MentionReTest, HasThreeGroups) { EXPECT_EQ(MentionRe().NumberOfCapturingGroups(), 3); }

TEST(MentionReTest, FindsEveryMentionInText) {
  std::string text =
      "ping [@Alice](mention://member/0a1b-2C3D) and [Build bot](mention://agent/FFEE00), "
      "see [#12](mention://issue/abc-123) in [@here](mention://all/all).";
  EXPECT_EQ(FindAll(text), (std::vector<Mention>{
                               {"Alice", "member", "0a1b-2C3D"},
                               {"Build bot", "agent", "FFEE00"},
                               {"#12", "issue", "abc-123"},
                               {"here", "all", "all"},
                           }));
}

TEST(MentionReTest, LabelIsShortestMatch) {
  // Two links on one line: the label stops at the first "](mention://" that completes.
  EXPECT_EQ(FindAll("[a](x) [b](mention://squad/1)"),
            (std::vector<Mention>{{"a](x) [b", "squad", "1"}}));
  EXPECT_EQ(FindAll("[x]y](mention://channel/2)"),
            (std::vector<Mention>{{"x]y", "channel", "2"}}));
}

TEST(MentionReTest, AtSignIsOptionalPrefix) {
  EXPECT_EQ(FindAll("[@@bob](mention://member/1)"), (std::vector<Mention>{{"@bob", "member", "1"}}));
  // A lone "@" is the label itself, since the label needs at least one character.
  EXPECT_EQ(FindAll("[@](mention://member/1)"), (std::vector<Mention>{{"@", "member", "1"}}));
}

TEST(MentionReTest, EveryKindAccepted) {
  for (const char* kind : {"member", "agent", "squad", "issue", "channel", "autopilot", "all"}) {
    std::string text = std::string("[n](mention://") + kind + "/1f)";
    EXPECT_EQ(FindAll(text), (std::vector<Mention>{{"n", kind, "1f"}})) << kind;
  }
}

TEST(MentionReTest, NonMatches) {
  for (const char* text : {
           "[](mention://member/1)",           // empty label
           "[a\nb](mention://member/1)",       // label spans a line feed
           "[a](mention://user/1)",            // unknown kind
           "[a](mention://member/xyz)",        // id not hexadecimal
           "[a](mention://member/)",           // empty id
           "[a](mention://member/12",          // no closing parenthesis
           "[a](mention://Member/12)",         // kinds are lower case
           "[a] (mention://member/12)",        // space between the parts
           "[a](https://member/12)",
       }) {
    EXPECT_FALSE(re2::RE2::PartialMatch(text, MentionRe())) << text;
  }
}

}  // namespace
}  // namespace tavix::util
