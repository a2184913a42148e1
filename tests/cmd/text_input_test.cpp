/*
 * Pins down how a text option gets its value from inline text, standard input or a file, and which
 * files may be read. `resolveTextFlag` is driven through a table of sources, with attention to
 * escapes, the final newline and empty input. The second test covers the guard that keeps file
 * paths inside the working directory, first through the path check alone, then through the check
 * that words the refusal, and finally through `resolveTextFlag`, which applies the guard before it
 * reads.
 */
#include "cmd/text_input.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using testing::IssueKit;

class TextInputTest : public IssueKit {};

TEST_F(TextInputTest, ThreeSources) {
  writeWorkFile("crlf.md", "line\r\n");
  writeWorkFile("two.md", "text\n\n");
  writeWorkFile("blank.md", "\n");
  struct Case {
    TextSource source;
    const char* stdinText;
    bool set;
    const char* want;   // the text, or the error when it starts with "!"
  };
  // With no source at all the result is unset, not an error. Inline text has its escapes decoded:
  // `\n` becomes a newline, `\\` one backslash, and the unknown `\p` stays as typed. Standard
  // input and files lose exactly one final newline, so "text\n\n" gives "text\n" and "line\r\n"
  // keeps its "\r". Input that is empty after that cut is an error.
  const Case cases[] = {
      {{"description", "", false, ""}, "", false, ""},
      {{"description", "a\\nb\\pc\\\\", false, ""}, "", true, "a\nb\\pc\\"},
      {{"description", "", true, ""}, "text\n\n", true, "text\n"},
      {{"description", "", true, ""}, "\n", false, "!stdin content for --description-stdin is empty"},
      {{"description", "", false, "crlf.md"}, "", true, "line\r"},
      {{"description", "", false, "two.md"}, "", true, "text\n"},
      {{"description", "", false, "blank.md"}, "", false,
       "!file content for --description-file is empty"},
      {{"content", "x", true, ""}, "never read", false,
       "!--content, --content-stdin, and --content-file are mutually exclusive"},
      {{"description", "", false, "missing.md"}, "", false,
       "!read file for --description-file: open missing.md: no such file or directory"},
  };
  for (const Case& c : cases) {
    setStdin(c.stdinText);
    auto got = resolveTextFlag(env(), c.source, false);
    std::string label = c.source.base + "|" + c.source.inlineText + "|" + c.source.file;
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << label;
      // Adding 1 skips the "!" that marks an expected error.
      EXPECT_EQ(got.error().Message(), c.want + 1) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().Message();
    EXPECT_EQ(got->set, c.set) << label;
    EXPECT_EQ(got->text, c.want) << label;
  }
  // Refused before standard input is read.
  setStdin("untouched");
  ASSERT_FALSE(resolveTextFlag(env(), {"description", "x", true, ""}, false));
  // A read position still at 0 shows that nothing was consumed.
  EXPECT_EQ(in.tellg(), 0);
}

TEST_F(TextInputTest, WorkingDirectoryGuard) {
  writeWorkFile("inside.md", "ok");
  std::string outside = home.Join("outside.md");
  std::ofstream(outside) << "stale";
  ASSERT_EQ(::symlink(outside.c_str(), JoinPath(work, "link.md").c_str()), 0);
  // A working directory reached through a link still accepts its own files.
  std::string linkedWork = home.Join("linked-work");
  ASSERT_EQ(::symlink(work.c_str(), linkedWork.c_str()), 0);

  struct Case {
    std::string dir;
    std::string path;
    bool inside;
  };
  // Paths are judged by where they lead, not by how they are spelled: `link.md` sits in the
  // directory but points out of it, so it is outside. A file that does not exist yet can still be
  // inside. With `linkedWork`, the real path of the same file is accepted too, which needs both
  // the directory and the path to be resolved before they are compared.
  const Case cases[] = {
      {work, "inside.md", true},
      {work, "not-yet.md", true},
      {work, "sub/../inside.md", true},
      {work, ".", true},
      {work, "../outside.md", false},
      {work, "/tmp/other.md", false},
      {work, "link.md", false},
      {work, JoinPath(work, "inside.md"), true},
      {linkedWork, "inside.md", true},
      {linkedWork, JoinPath(work, "inside.md"), true},
  };
  for (const Case& c : cases) {
    auto got = fileWithinWorkingDir(c.dir, c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.inside) << c.dir << " " << c.path;
  }

  Error err = ensureFileFlagWithinWorkdir(env(), "description-file", "description", "../outside.md", false);
  EXPECT_EQ(err.Message(),
            "--description-file path \"../outside.md\" resolves outside the current working "
            "directory; write agent temp files inside the task workdir (e.g. ./description.md) "
            "rather than machine-shared paths like /tmp, where another run's stale file can be read "
            "by mistake. Pass --allow-external-file to override.");
  // An `Error` that tests false means success; the last argument is the override that lets the
  // outside path through.
  EXPECT_FALSE(ensureFileFlagWithinWorkdir(env(), "description-file", "description", "../outside.md", true));
  // A missing file inside passes the guard and fails on reading.
  auto missing = resolveTextFlag(env(), {"content", "", false, "not-yet.md"}, false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("read file for --content-file"));
  auto external = resolveTextFlag(env(), {"content", "", false, outside}, true);
  ASSERT_TRUE(external);
  EXPECT_EQ(external->text, "stale");
}

}  // namespace
}  // namespace tavix::cli
