/*
 * Checks the helpers that turn outside text into names, arguments and environment for git, and the
 * runner that starts the command. URLs become directory and repository names, agent names and task
 * ids become parts of branch names, and path segments or refs that could be misread are refused
 * with an error. The runner tests use sleep and sh in place of git, so time-outs, exit codes and
 * output can be checked without a repository.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/repocache/git.h"
#include "daemon/repocache/names.h"

namespace tavix::repocache {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The host is lowered but the path keeps its case, so Org, org and ORG give different directories.
// Separators become "+", a port's colon becomes %3A, and a trailing "/" or ".git" does not change
// the name. A path with no elements falls back to "repo".
TEST(BareDirName, MapsURLFormsToOneSafeName) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://Code.Example/Org/Tool", "code.example+Org+Tool.git"},
      {"git@code.example:Org/Tool.git", "code.example+Org+Tool.git"},
      {"https://code.example/Org/Tool.git/", "code.example+Org+Tool.git"},
      {"ssh://git@code.example:2222/org/tool.git", "code.example%3A2222+org+tool.git"},
      {"https://code.example/a%20b/c", "code.example+a b+c.git"},
      {"/srv/repos/tool", "srv+repos+tool.git"},
      {"///", "repo.git"},
      {"https://code.example/org/tool", "code.example+org+tool.git"},
      {"https://code.example/ORG/tool", "code.example+ORG+tool.git"},
      // The scp fallback must not let a "/" before the colon become a separator.
      {"../../outside:x", "..+..+outside+x.git"},
      {"https://code.example/../../x", "code.example+..+..+x.git"},
  };
  for (const auto& c : cases) {
    std::string got = bareDirName(c.url);
    EXPECT_EQ(got, c.want) << c.url;
    // The name is used as one directory, so a "/" left in it would reach outside that level; ".."
    // is harmless inside a longer name.
    EXPECT_EQ(got.find('/'), std::string::npos) << c.url;
  }
}

TEST(RepoNameFromURL, TakesTheLastElement) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://code.example/org/tool.git", "tool"},
      {"git@code.example:org/tool.git", "tool"},
      {"git@code.example:tool", "tool"},
      {"https://code.example/org/tool/", "tool"},
      {"/", "repo"},
      {"https://code.example/org/ spaced ", "spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(repoNameFromURL(c.url), c.want) << c.url;
}

// Names are lowered and other characters become "-", with none left at the ends. If nothing
// remains, as with purely Chinese text, the result is "agent".
TEST(BranchNameParts, SanitizeAndShorten) {
  EXPECT_EQ(sanitizeName("Code Reviewer (Bot)"), "code-reviewer-bot");
  EXPECT_EQ(sanitizeName("  --x--  "), "x");
  EXPECT_EQ(sanitizeName("审查员"), "agent");
  EXPECT_EQ(sanitizeName(""), "agent");
  // Cut to 30 characters, and a "-" left at the cut goes too.
  EXPECT_EQ(sanitizeName("abcdefghijklmnopqrstuvwxyzabc defghij"), "abcdefghijklmnopqrstuvwxyzabc");
  EXPECT_EQ(sanitizeName(std::string(40, 'a')), std::string(30, 'a'));

  // Dashes are dropped first, then at most eight characters are kept, so a shorter id comes back
  // whole.
  EXPECT_EQ(shortID("3f2a9c1e-77aa-4b0e-9d3c-0a1b2c3d4e5f"), "3f2a9c1e");
  EXPECT_EQ(shortID("ab-cd"), "abcd");
}

// An Error tests true when it is set, so EXPECT_TRUE here means the text was refused.
TEST(OutsideText, PathSegmentsAndOptions) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_TRUE(checkPathSegment("workspace id", bad)) << bad;
  }
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "a" and
  // pass as valid.
  EXPECT_TRUE(checkPathSegment("workspace id", std::string("a\0b", 3)));
  EXPECT_FALSE(checkPathSegment("workspace id", "5b1c0d6e-aaaa"));
  EXPECT_EQ(checkPathSegment("workspace id", "a/b").Message(), "workspace id is not a single path segment: \"a/b\"");

  EXPECT_EQ(refuseOptionLike("requested ref", "--upload-pack=x").Message(),
            "requested ref must not begin with \"-\": \"--upload-pack=x\"");
  EXPECT_FALSE(refuseOptionLike("requested ref", "main"));
}

// The new pairs are numbered from the inherited count, so inherited ones keep their indexes: a
// count of 3 gives keys 3 and 4 and a total of 5. An unreadable count is ignored: "x" alone starts
// at 0, and "oops" after 1 still starts at 1.
TEST(GitEnv, AppendsItsPairsAfterInheritedOnes) {
  struct Case {
    std::vector<std::string> inherited;
    std::vector<std::string> tail;
  } cases[] = {
      {{},
       {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*",
        "GIT_CONFIG_KEY_1=safe.bareRepository", "GIT_CONFIG_VALUE_1=all"}},
      {{"GIT_CONFIG_COUNT=3"},
       {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=5", "GIT_CONFIG_KEY_3=safe.directory", "GIT_CONFIG_VALUE_3=*",
        "GIT_CONFIG_KEY_4=safe.bareRepository", "GIT_CONFIG_VALUE_4=all"}},
      {{"GIT_CONFIG_COUNT=x"},
       {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*",
        "GIT_CONFIG_KEY_1=safe.bareRepository", "GIT_CONFIG_VALUE_1=all"}},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_COUNT=oops"},
       {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_1=safe.directory", "GIT_CONFIG_VALUE_1=*",
        "GIT_CONFIG_KEY_2=safe.bareRepository", "GIT_CONFIG_VALUE_2=all"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = GitEnv(c.inherited);
    // Six entries are added each time. This is an ASSERT because a shorter list would make the
    // iterator range below invalid.
    ASSERT_EQ(env.size(), c.inherited.size() + 6);
    std::vector<std::string> tail(env.begin() + static_cast<long>(c.inherited.size()), env.end());
    EXPECT_THAT(tail, ElementsAreArray(c.tail));
  }
}

TEST(GitRunner, TimeOutKillsTheCommandAndSaysSo) {
  GitRunner slow({}, "sleep", std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  Error err = slow.Run({"30"});
  EXPECT_EQ(err.Message(), "git command timed out after 100ms: context deadline exceeded");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  // Far below the 30 seconds of the sleep, so it holds only if Run did not wait for the command to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(GitRunner, FailureKeepsExitStatusAndOutput) {
  GitRunner sh({}, "sh", kGitTimeout);
  GitRun r = sh.Combined({"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(GitExitCode(r.err), 3);
  EXPECT_EQ(r.output, "out\nerr\n");
  // The output is trimmed and placed before the error text, and the wrapped error still yields
  // exit code 3.
  Error wrapped = GitFailure("git fetch", r.output, r.err);
  EXPECT_EQ(wrapped.Message(), "git fetch: out\nerr: exit status 3");
  EXPECT_EQ(GitExitCode(wrapped), 3);
}

TEST(GitOutputForError, KeepsTheLastBytesOnACharacterBoundary) {
  // After trimming, 489 + 10 = 499 bytes follow the two-byte é, so a cut 500 bytes from the end
  // would fall inside that character.
  std::string longText = std::string(600, 'x') + "é" + std::string(489, 'y') + "fatal: end\n";
  std::string got = GitOutputForError(longText);
  EXPECT_THAT(got, HasSubstr("fatal: end"));
  EXPECT_TRUE(got.rfind("…", 0) == 0);
  // The leading "…" comes on top of the limit, so its own bytes are allowed for.
  EXPECT_LE(got.size(), kGitErrorOutputLimit + std::string("…").size());
  EXPECT_EQ(GitOutputForError("  short \n"), "short");
}

}  // namespace
}  // namespace tavix::repocache
