/*
 * Checks how a runtime brief is put into a user's instruction file between a begin and an end
 * marker, and how cleanup takes it out again. The file tests share one pattern: prepare a
 * temporary home, inject, compare the bytes on disk, clean up, compare again. Exact bytes matter,
 * because cleanup has to give back the text that stood around the block. The last two tests make
 * the write itself fail and check that the user's content survives.
 */
#include "daemon/execenv/instruction_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.h"
#include "daemon/execenv/brief.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

const std::string kBegin(kRuntimeBlockBegin);
const std::string kEnd(kRuntimeBlockEnd);

// The line feed after the end marker belongs to the block, so sizes and offsets taken from this
// string include it.
std::string block(const std::string& body) { return kBegin + "\n" + body + "\n" + kEnd + "\n"; }

TaskContextForEnv assignment() {
  TaskContextForEnv t;
  t.WorkspaceID = "ws-1";
  t.TaskID = "task-1";
  t.IssueID = "issue-1";
  t.AgentName = "Builder";
  t.RuntimeBriefSlim = false;
  return t;
}

// A failed read of whatever kind becomes nullopt, so a missing file compares directly with a table
// entry of nullopt.
std::optional<std::string> readIfExists(const std::string& path) {
  Result<std::string> r = ReadFile(path);
  if (!r) return std::nullopt;
  return *r;
}

// A failed ASSERT returns from this helper alone, which is why it must return void; the calling
// test records the failure and goes on.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  Error err = WriteFileAtomic(path, data, mode);
  ASSERT_FALSE(err) << err.Message();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits: a regular file whose st_mode is 0100600 comes out as 0600.
  return st.st_mode & 07777;
}

TEST(InstructionFileTest, ProviderChoosesTheFile) {
  const struct {
    const char* provider;
    const char* file;
  } cases[] = {
      {"claude", "CLAUDE.md"},         {"codebuddy", "CODEBUDDY.md"}, {"codex", "AGENTS.md"},
      {"DeepSeek-TUI", "AGENTS.md"},   {"vazazodiv", "AGENTS.md"},    {"antigravity", "AGENTS.md"},
      {"mmx", ""},                     {"qoderclicn", ""},            {"Claude", ""},
      {"deepseek-tui", ""},
  };
  for (const auto& c : cases) {
    // A provider without a file expects an empty path, not "/w/". Names match by exact case:
    // "claude" has a file and "Claude" has none, "DeepSeek-TUI" has one and "deepseek-tui" has
    // none.
    std::string want = *c.file ? std::string("/w/") + c.file : "";
    EXPECT_EQ(runtimeConfigPath("/w", c.provider), want) << c.provider;
  }
}

TEST(InstructionFileTest, ProviderWithoutFileWritesNothingButReturnsTheBrief) {
  testsupport::TempHome dir;
  InjectResult r = InjectRuntimeConfig(dir.Path(), "mmx", assignment());
  // Having no file to write counts as success, for injection and for cleanup below alike.
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Brief.starts_with("# Tavix Agent Runtime\n"));
  EXPECT_FALSE(CleanupRuntimeConfig(dir.Path(), "mmx"));
  Result<bool> any = IsDir(dir.Path());
  ASSERT_TRUE(any && *any);
  EXPECT_FALSE(PathExists(dir.Join("AGENTS.md")));
  EXPECT_FALSE(PathExists(dir.Join("CLAUDE.md")));
}

// Each row: the file before injection (none: missing), what injection must leave,
// and what cleanup must leave (none: the file is gone).
TEST(InstructionFileTest, InjectThenCleanupTable) {
  const std::string brief = "# Brief\n\nbody\n\n\n";  // trailing line breaks are dropped in the block
  const std::string b = block("# Brief\n\nbody");
  const std::string old = block("old brief");
  // Two line feeds separate existing text from a newly added block, and cleanup removes them when
  // the block ends the file: "my notes" gains two line feeds and the block, then returns to "my
  // notes". Where text follows the block, as with "bottom", the line feeds before it stay. An
  // empty file gets them too, which tells it apart from a missing one: a file holding just the
  // block is deleted on cleanup, while the empty file comes back empty.
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string afterInject;
    std::optional<std::string> afterCleanup;
  } cases[] = {
      {"missing", std::nullopt, b, std::nullopt},
      {"empty", std::string(""), "\n\n" + b, std::string("")},
      {"text without final newline", std::string("my notes"), "my notes\n\n" + b, std::string("my notes")},
      {"text with final newline", std::string("my notes\n"), "my notes\n\n\n" + b, std::string("my notes\n")},
      {"existing block between user text", "top\n\n" + old + "bottom\n", "top\n\n" + b + "bottom\n",
       std::string("top\n\nbottom\n")},
      {"existing block without its line feed", "top\n\n" + kBegin + "\nx\n" + kEnd, "top\n\n" + b,
       std::string("top")},
      // A begin marker the user left without an end is text, never a block to cut.
      {"stray begin marker", "intro\n" + kBegin + "\nuser text after it\n",
       "intro\n" + kBegin + "\nuser text after it\n\n\n" + b, "intro\n" + kBegin + "\nuser text after it\n"},
      {"stray begin marker before a block", kBegin + "\nmine\n\n" + old, kBegin + "\nmine\n\n" + b,
       kBegin + "\nmine"},
      {"two blocks", "a\n\n" + old + "b\n" + old, "a\n\n" + b + "b\n" + old, "a\n\nb\n" + old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome dir;
    const std::string path = dir.Join("CLAUDE.md");
    // An empty string still creates a file, so the "empty" row differs from "missing", where
    // nothing is written.
    if (c.before) writeFile(path, *c.before);
    ASSERT_FALSE(writeRuntimeConfigFile(path, brief));
    EXPECT_EQ(readIfExists(path), c.afterInject);
    // A second injection replaces the block in place: nothing moves, no blank lines pile up.
    ASSERT_FALSE(writeRuntimeConfigFile(path, brief));
    EXPECT_EQ(readIfExists(path), c.afterInject);
    ASSERT_FALSE(CleanupRuntimeConfig(dir.Path(), "claude"));
    EXPECT_EQ(readIfExists(path), c.afterCleanup);
  }
}

TEST(InstructionFileTest, LocateFindsTheFirstCompleteBlock) {
  const std::string x = block("x");
  // Offsets are half-open and count the final line feed: "ab" before the block gives 2 to 2 +
  // x.size(). An end marker ahead of the begin marker makes no block, and where a second begin
  // marker comes before the end, the block starts at the second one.
  const struct {
    std::string text;
    std::optional<MarkerBlock> want;
  } cases[] = {
      {"", std::nullopt},
      {"no markers", std::nullopt},
      {kBegin + "\nunterminated", std::nullopt},
      {kEnd + "\n" + kBegin, std::nullopt},
      {x, MarkerBlock{0, x.size()}},
      {"ab" + x + "cd", MarkerBlock{2, 2 + x.size()}},
      {kBegin + " " + x, MarkerBlock{kBegin.size() + 1, kBegin.size() + 1 + x.size()}},
      {x + x, MarkerBlock{0, x.size()}},
  };
  for (const auto& c : cases) EXPECT_EQ(locateMarkerBlock(c.text), c.want) << c.text;
}

TEST(InstructionFileTest, RewriteKeepsTheUsersModeAndCreatesNewFiles0644) {
  testsupport::TempHome dir;
  const std::string mine = dir.Join("AGENTS.md");
  // Mode 0600 differs from the 0644 used for new files, so a rewrite that forgot the old mode
  // would show here.
  writeFile(mine, "private notes\n", 0600);
  InjectResult r = InjectRuntimeConfig(dir.Path(), "codex", assignment());
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(modeOf(mine), 0600);
  ASSERT_FALSE(CleanupRuntimeConfig(dir.Path(), "codex"));
  EXPECT_EQ(modeOf(mine), 0600);
  EXPECT_EQ(readIfExists(mine), "private notes\n");

  testsupport::TempHome fresh;
  ASSERT_FALSE(InjectRuntimeConfig(fresh.Path(), "claude", assignment()).Err);
  EXPECT_EQ(modeOf(fresh.Join("CLAUDE.md")), 0644);
}

TEST(InstructionFileTest, InjectedFileHoldsTheBriefBetweenTheMarkers) {
  testsupport::TempHome dir;
  InjectResult r = InjectRuntimeConfig(dir.Path(), "codex", assignment());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Brief, buildMetaSkillContent("codex", assignment()));
  // The returned brief keeps its trailing line feeds while the block in the file drops them, so
  // they are stripped before comparing.
  std::string body = r.Brief;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  EXPECT_EQ(readIfExists(dir.Join("AGENTS.md")), block(body));
}

TEST(InstructionFileTest, LinkedInstructionFileIsRewrittenThroughTheLink) {
  testsupport::TempHome dir;
  const std::string shared = dir.Join("shared.md");
  writeFile(shared, "shared rules\n");
  ASSERT_EQ(::symlink(shared.c_str(), dir.Join("CLAUDE.md").c_str()), 0);
  ASSERT_FALSE(writeRuntimeConfigFile(dir.Join("CLAUDE.md"), "brief"));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat(dir.Join("CLAUDE.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(readIfExists(shared), "shared rules\n\n\n" + block("brief"));
  ASSERT_FALSE(CleanupRuntimeConfig(dir.Path(), "claude"));
  EXPECT_EQ(readIfExists(shared), "shared rules\n");
}

TEST(InstructionFileTest, ReadFailureWritesNothing) {
  testsupport::TempHome dir;
  // Reading a directory fails in another way than reading a missing file. It must surface as an
  // error, not be taken as leave to create the file.
  ASSERT_FALSE(MkdirAll(dir.Join("CLAUDE.md"), 0755));  // a directory where the file should be
  Error err = writeRuntimeConfigFile(dir.Join("CLAUDE.md"), "brief");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("read existing runtime config " + dir.Join("CLAUDE.md") + ": "))
      << err.Message();
  Error cleanup = CleanupRuntimeConfig(dir.Path(), "claude");
  ASSERT_TRUE(cleanup);
  EXPECT_TRUE(cleanup.Message().starts_with("read runtime config ")) << cleanup.Message();
}

// A write that cannot finish (the file-size limit stops it midway) must leave the
// user's file exactly as it was, with no temporary file left beside it.
TEST(InstructionFileTest, FailedWriteLeavesTheOriginalIntact) {
  testsupport::TempHome dir;
  const std::string path = dir.Join("CLAUDE.md");
  const std::string original = "keep me\n";
  writeFile(path, original, 0640);
  const std::string bigBrief(256 * 1024, 'x');

  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit returns
  // an error that the code under test can handle.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards. 4096
  // bytes is far below the 256 KiB brief, so the write stops partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeRuntimeConfigFile(path, bigBrief);
  // The limit covers the whole process, so it is restored before any expectation can write output
  // to a file.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);

  EXPECT_TRUE(err) << "the write should have failed";
  EXPECT_EQ(readIfExists(path), original);
  EXPECT_EQ(modeOf(path), 0640);
  // The one entry expected is CLAUDE.md itself.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(InstructionFileTest, ReadOnlyDirectoryLeavesTheOriginalIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind root; the size-limit test covers this";
  testsupport::TempHome dir;
  const std::string sub = dir.Join("ro");
  ASSERT_FALSE(MkdirAll(sub, 0755));
  writeFile(sub + "/AGENTS.md", "keep me\n");
  // Without write permission on the directory no file can be created or renamed in it, though
  // AGENTS.md itself stays writable.
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  // The mode is put back before the checks, because entries of a read-only directory cannot be
  // removed afterwards.
  InjectResult r = InjectRuntimeConfig(sub, "codex", assignment());
  ::chmod(sub.c_str(), 0755);
  EXPECT_TRUE(r.Err);
  // The brief is returned even when writing the file fails.
  EXPECT_FALSE(r.Brief.empty());
  EXPECT_EQ(readIfExists(sub + "/AGENTS.md"), "keep me\n");
}

}  // namespace
}  // namespace tavix::execenv
