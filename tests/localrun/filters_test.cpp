/*
 * Checks, with tables of input and expected result, the filters that tidy captured user text,
 * recognise slash commands and tell status or progress lines from other output. The functions are
 * called independently of each other, and the length limits are tried on both sides.
 */
#include "localrun/filters.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix::localrun {
namespace {

// A run of blanks shrinks to one space, and to none between two Han characters. In "修 a 复" both
// spaces stay, since each has a Latin letter on one side.
TEST(NormalizeCapturedUserText, JoinsWordsAndHanCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  fix the\tlogin\n\n  bug  ", "fix the login bug"},
      {"修复 登录", "修复登录"},
      {"修 a 复", "修 a 复"},
      {"修\n\n复 Bug", "修复 Bug"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCapturedUserText(c.in), c.want) << c.in;
}

TEST(ParseSlashInput, KnownCommandsOnly) {
  struct Case {
    std::string in;
    bool ok;
    std::string command, args;
  } cases[] = {
      {"/clear", true, "clear", ""},
      {"  /Review  src/main  ", true, "review", "src/main"},
      {"/CLEAR", true, "clear", ""},
      {"/tavixcreateissue Fix login", true, "tavixcreateissue", "Fix login"},
      {"/approvals\n  a b ", true, "approvals", "a b"},
      {"/foo", false, "", ""},
      {"/usr/bin/ls", false, "", ""},
      {"//clear", false, "", ""},
      {"/", false, "", ""},
      {"clear", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // The fields start with junk, so a refused input must clear them and not merely leave them
    // alone.
    slashInput got{"x", "y"};
    EXPECT_EQ(parseSlashInput(c.in, got), c.ok) << c.in;
    EXPECT_EQ(got.Command, c.command) << c.in;
    EXPECT_EQ(got.Args, c.args) << c.in;
    EXPECT_EQ(isSlashInput(c.in), c.ok) << c.in;
  }
}

// "Running " has 8 characters, so 32 more reach 40 and still count as status, while 33 more make
// 41 and do not.
TEST(IsStatusOnly, StatusSpinnerAndProgressLines) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"✓ Working…", true},
      {"Thinking about the design", true},
      {"Running " + std::string(33, 'x'), false},  // 41 characters
      {"Running " + std::string(32, 'x'), true},   // 40 characters
      {"  › loading modules", true},
      {"workspace is ready", true},  // a plain prefix test
      {"⠋⠙⠹", true},
      {"...", true},
      {"45%", true},
      {"[=====-----] 60%", true},
      {"[=====>    ] 60%", false},
      {"Done.", false},
      {"100% of tests pass", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStatusOnly(c.in), c.want) << c.in;
}

// The percent sign is required, so "50" alone fails. With it, 29 digits make 30 characters and
// pass; 30 digits make 31 and fail.
TEST(IsBareProgress, DigitsPercentAndBarPunctuation) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"50%", true},
      {"50", false},
      {std::string(30, '9') + "%", false},  // 31 characters
      {std::string(29, '9') + "%", true},
      {"٤٥%", true},  // Arabic-Indic digits
      {"(3/4) 75%", true},
      {"50% ok", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBareProgress(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavix::localrun
