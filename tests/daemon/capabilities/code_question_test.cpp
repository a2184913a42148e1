// A code question's source references against a small snapshot: revision, path form,
// links out of the snapshot, file kind and size, and line ranges.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/fs.h"
#include "daemon/capabilities/code_question.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

// Forty hex digits is the length of a full SHA-1 commit id. The snapshot below is a plain
// directory with no commits, so the revision can only be compared as text.
const std::string kRev = std::string(40, 'a');

class CodeQuestionTest : public ::testing::Test {
 protected:
  // The two source files hold the same three lines and differ only in the final line feed.
  // outside.c really exists beside the snapshot, so refusing "../outside.c" or the link to it
  // cannot be explained by a missing file.
  void SetUp() override {
    snap = home.Join("snap");
    ASSERT_FALSE(MkdirAll(JoinPath(snap, "src"), 0755));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(snap, "src/with_newline.c"), "a\nb\nc\n", 0644));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(snap, "src/without.c"), "a\nb\nc", 0644));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(snap, "empty.txt"), "", 0644));
    ASSERT_FALSE(WriteFileAtomic(home.Join("outside.c"), "secret\n", 0644));
    ASSERT_EQ(::symlink(home.Join("outside.c").c_str(), JoinPath(snap, "src/escape.c").c_str()), 0);
    ASSERT_EQ(::symlink("with_newline.c", JoinPath(snap, "src/inside.c").c_str()), 0);
  }
  // Prose surrounds the object, so the validator has to find the JSON inside the text. The file
  // name is inserted without escaping: "src\\\\without.c" in the table puts two backslashes in the
  // JSON, which decode to one.
  std::string answer(const std::string& file, int start, int end, const std::string& rev = kRev) {
    return "Here is what I found:\n{\"answer\":\"It is in main.\",\"source_references\":[{\"file\":\"" + file +
           "\",\"revision\":\"" + rev + "\",\"start_line\":" + std::to_string(start) +
           ",\"end_line\":" + std::to_string(end) + "}]}\nHope that helps.";
  }
  bool ok(const std::string& output) { return !validateQuestionReferences(snap, kRev, output); }

  testsupport::TempHome home;
  std::string snap;
};

TEST_F(CodeQuestionTest, References) {
  struct Case {
    std::string file;
    int start, end;
    bool ok;
  };
  // Lines count from 1 and both ends are included. A final line feed adds no fourth line, so 1 to
  // 4 fails on a three-line file. "./src/without.c" and "src/../src/without.c" lead to a valid
  // file and range but are refused for their form alone.
  const Case cases[] = {
      {"src/with_newline.c", 1, 3, true},  // end at the line count, final line feed
      {"src/without.c", 2, 3, true},       // and without one
      {"src/with_newline.c", 1, 4, false},
      {"src/with_newline.c", 0, 1, false},
      {"src/with_newline.c", 3, 2, false},
      {"src/inside.c", 1, 1, true},  // a link that stays inside
      {"src/escape.c", 1, 1, false},
      {"./src/without.c", 1, 1, false},
      {"src/../src/without.c", 1, 1, false},
      {"../outside.c", 1, 1, false},
      {"/etc/passwd", 1, 1, false},
      {"src/", 1, 1, false},
      {"src", 1, 1, false},  // a directory
      {"src\\\\without.c", 1, 1, false},
      {"C:src/without.c", 1, 1, false},
      {"empty.txt", 1, 1, false},
      {"missing.c", 1, 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(answer(c.file, c.start, c.end)), c.ok) << c.file << " " << c.start;
  EXPECT_FALSE(ok(answer("src/without.c", 1, 1, std::string(40, 'b')))) << "another revision, identical file";
}

TEST_F(CodeQuestionTest, TheAnswerObject) {
  EXPECT_TRUE(ok(R"({"answer":"no code needed","source_references":[]})"));
  // Leaving the references out is as good as an empty list, while a value of the wrong type, such
  // as the object further down, is an error.
  EXPECT_TRUE(ok(R"({"answer":"none cited"})"));
  EXPECT_FALSE(ok(R"({"answer":"   ","source_references":[]})"));
  EXPECT_FALSE(ok("no object at all"));
  EXPECT_FALSE(ok(R"(} backwards {)"));
  EXPECT_FALSE(ok(R"({"answer":"x","source_references":{}})"));
  // The file is one byte over the limit and is a single line, so the range 1 to 1 would fit and
  // the size is what decides.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(snap, "big.bin"), std::string(kCodeQuestionFileLimit + 1, 'x'), 0644));
  EXPECT_FALSE(ok(answer("big.bin", 1, 1)));
  // A missing snapshot fails even though this answer cites no file.
  EXPECT_EQ(validateQuestionReferences(home.Join("gone"), kRev, R"({"answer":"x"})").Message(),
            "invalid_agent_output");
}

}  // namespace
}  // namespace tavix::daemon
