// The local snapshot copies: where they live, what a replacement installs, and that
// the swap leaves nothing half-done behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/codewiki/cache.h"
#include "support/temp_home.h"

namespace tavix::codewiki {
namespace {

namespace stdfs = std::filesystem;

// Checks the on-disk copies of wiki snapshots in a temporary home by comparing sorted directory
// listings. A copy is staged beside its destination and then swapped in, so the tests look at two
// places: the tree inside the copy, for what was installed, and its parent directory, for what
// staging or an earlier copy left there. Staged copies are also held open by hand, to overlap two
// replacements or to end one after its context was cancelled. The remaining tests cover the path
// rules, the sync stamp and the link from a work directory.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing directory gives an empty list instead of an exception.
  for (const auto& e : stdfs::recursive_directory_iterator(dir, ec)) {
    out.push_back(e.path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names beside a copy in its parent directory, sorted.
std::vector<std::string> siblings(const std::string& parent) {
  std::vector<std::string> out;
  // Only one level deep, and without an error code: a missing parent throws here.
  for (const auto& e : stdfs::directory_iterator(parent)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CodeWikiCacheDirTest, OnlySafeIdsNameADirectory) {
  struct Case {
    std::string root, workspace, project, want;
  } cases[] = {
      {"/w", "ws-1", "wp-1", "/w/ws-1/.code-wiki/wp-1"},
      {"/w", "..", "wp-1", ""},
      {"/w", "a/b", "wp-1", ""},
      {"/w", "ws-1", "..", ""},
      {"/w", "ws-1", "x\\y", ""},
      {"/w", "ws-1", "", ""},
      {"  ", "ws-1", "wp-1", ""},
  };
  // An empty result means refusal. Dots, either kind of slash, an empty id and a blank root are
  // all turned down, so no id can lead out of the root.
  for (const Case& c : cases) {
    EXPECT_EQ(CodeWikiCacheDir(c.root, c.workspace, c.project), c.want) << c.workspace << " " << c.project;
  }
}

TEST(ReplaceCodeWikiCacheTest, InstallsOnlyValidPagesWithTheStamp) {
  testsupport::TempHome home;
  const std::string dir = CodeWikiCacheDir(home.Path(), "ws-1", "wp-1");
  const std::vector<CodeWikiPage> pages = {
      {"index.md", "Index", "# Index\n"},
      {" guide/setup.md ", "Setup", "steps\n"},
      {"/etc/evil.md", "", "x"},
      {"a/../../escape.md", "", "x"},
      {"notes.txt", "", "x"},
      {"a//b.md", "", "x"},
      {"huge.md", "", std::string(kMaxWikiPageBytes + 1, 'x')},
  };
  // An empty Error converts to false, so ASSERT_FALSE means success here. Invalid pages are
  // skipped without failing the replacement: two of the seven get installed.
  ASSERT_FALSE(ReplaceCodeWikiCache(Context::Background(), dir, "wp-1", "  s1 ", pages));
  // Directories are listed as well as files, hence the separate guide entry. The padded path \"
  // guide/setup.md \" was trimmed before it was used.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".meta.json", "guide", "guide/setup.md", "index.md"}));
  EXPECT_EQ(*ReadFile(JoinPath(dir, "guide/setup.md")), "steps\n");
  EXPECT_EQ(*ReadFile(JoinPath(dir, ".meta.json")), R"({"wiki_project_id":"wp-1","synced_at":"s1"})");
  EXPECT_FALSE(PathExists(home.Join("escape.md")));
  // The stamp is trimmed on both sides: it was given as \"  s1 \" and stored as \"s1\", and \"
  // s1\" still matches.
  EXPECT_TRUE(WikiCacheCurrent(dir, " s1"));
  EXPECT_FALSE(WikiCacheCurrent(dir, "s2"));
  // An empty stamp never counts as current, so a caller without one cannot take the copy for up to
  // date.
  EXPECT_FALSE(WikiCacheCurrent(dir, ""));
}

TEST(ReplaceCodeWikiCacheTest, RotationReplacesTheWholeCopyAndClearsCrashLeftovers) {
  testsupport::TempHome home;
  const std::string dir = CodeWikiCacheDir(home.Path(), "ws-1", "wp-1");
  // Only kept.md is in the next set of pages, so old.md shows whether the copy is replaced whole
  // or merged.
  ASSERT_FALSE(ReplaceCodeWikiCache(Context::Background(), dir, "wp-1", "s1", {{"old.md", "", "old"}, {"kept.md", "", "v1"}}));
  // What a replacement that crashed half-way leaves: a staging directory and a
  // rotated-away copy. A sibling project's own names are not ours to touch.
  const std::string parent = PathDir(dir);
  ASSERT_FALSE(MkdirAll(JoinPath(parent, "wp-1.tmp-crashed/x"), 0700));
  ASSERT_FALSE(MkdirAll(JoinPath(parent, "wp-1.old"), 0755));
  // This name also begins with \"wp-1\", so a cleanup that matched the bare project id would
  // delete another project's staging directory.
  ASSERT_FALSE(MkdirAll(JoinPath(parent, "wp-10.tmp-other"), 0700));

  ASSERT_FALSE(ReplaceCodeWikiCache(Context::Background(), dir, "wp-1", "s2", {{"kept.md", "", "v2"}}));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".meta.json", "kept.md"}));
  EXPECT_EQ(*ReadFile(JoinPath(dir, "kept.md")), "v2");
  EXPECT_EQ(LocalWikiSyncedAt(dir), "s2");
  EXPECT_EQ(siblings(parent), (std::vector<std::string>{"wp-1", "wp-10.tmp-other"}));
}

// Copies are written side by side without a lock: one replacement being written is
// not a leftover to the next one, and each swap installs a whole copy.
TEST(ReplaceCodeWikiCacheTest, ALiveStagingIsNoLeftover) {
  testsupport::TempHome home;
  const std::string dir = CodeWikiCacheDir(home.Path(), "ws-1", "wp-1");
  Result<StagedWikiCopy> first = StageCodeWikiCopy(Context::Background(), dir, "wp-1", "s1", {{"a.md", "", "1"}});
  ASSERT_TRUE(first) << first.error().Message();
  // Both copies are staged before either is installed, so the second staging meets the first one's
  // live directory and must leave it alone.
  Result<StagedWikiCopy> second = StageCodeWikiCopy(Context::Background(), dir, "wp-1", "s2", {{"b.md", "", "2"}});
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_FALSE(first->Install());
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".meta.json", "a.md"}));
  ASSERT_FALSE(second->Install());
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".meta.json", "b.md"}));
  EXPECT_EQ(LocalWikiSyncedAt(dir), "s2");
  // Assigning an error destroys the staged copy held in the result. That has to happen before the
  // parent is listed, because the copy replaced by the second install may remain until then.
  first = Fail(NewError("dropped"));
  second = Fail(NewError("dropped"));
  EXPECT_EQ(siblings(PathDir(dir)), std::vector<std::string>{"wp-1"}) << "the replaced copies were not removed";
}

// After the daemon's stop, what a copy leaves (a staging directory never installed, or
// the copy an install replaced) is removed only within the stop's cleanup budget; the
// rest is a leftover, unlocked, which the next replacement of the copy clears.
TEST(ReplaceCodeWikiCacheTest, AfterTheStopTheNextReplacementFinishesTheCleanup) {
  testsupport::TempHome home;
  const std::string dir = CodeWikiCacheDir(home.Path(), "ws-1", "wp-1");
  const std::string parent = PathDir(dir);
  auto pages = [](const std::string& v) {
    std::vector<CodeWikiPage> out;
    // Even numbers go to d0 and odd ones to d1, so p0 is in d0 and p19 in d1. Twenty files in two
    // directories make a removal of many steps, which a spent budget can cut short.
    for (int i = 0; i < 20; ++i) out.push_back({"d" + std::to_string(i % 2) + "/p" + std::to_string(i) + ".md", "", v});
    return out;
  };
  ASSERT_FALSE(ReplaceCodeWikiCache(Context::Background(), dir, "wp-1", "s1", pages("1")));
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A cleanup budget of zero: once the context is cancelled, no time is left for removing
    // anything.
    Result<StagedWikiCopy> replaced = StageCodeWikiCopy(ctx, dir, "wp-1", "s2", pages("2"), std::chrono::milliseconds(0));
    ASSERT_TRUE(replaced) << replaced.error().Message();
    Result<StagedWikiCopy> unfinished = StageCodeWikiCopy(ctx, dir, "wp-1", "s3", pages("3"), std::chrono::milliseconds(0));
    ASSERT_TRUE(unfinished) << unfinished.error().Message();
    ASSERT_FALSE(replaced->Install());
    // Cancelled while both staged copies are alive, so their destructors at the end of the block
    // already run under the stop.
    cancel();
  }
  EXPECT_EQ(LocalWikiSyncedAt(dir), "s2");
  EXPECT_EQ(*ReadFile(JoinPath(dir, "d1/p19.md")), "2");
  const std::vector<std::string> left = siblings(parent);
  // The three names are the installed s2 copy, the s1 copy it replaced and the s3 staging that was
  // never installed.
  ASSERT_EQ(left.size(), 3u) << "the stop waited for the whole removal";
  for (const std::string& name : left) {
    EXPECT_TRUE(name == "wp-1" || HasPrefix(name, "wp-1.tmp-")) << name;
  }

  // This replacement has a live context, so it can clear both leftovers as well as the s2 copy it
  // replaces.
  ASSERT_FALSE(ReplaceCodeWikiCache(Context::Background(), dir, "wp-1", "s4", pages("4")));
  EXPECT_EQ(siblings(parent), std::vector<std::string>{"wp-1"});
  EXPECT_EQ(*ReadFile(JoinPath(dir, "d0/p0.md")), "4");
}

TEST(ReplaceCodeWikiCacheTest, RefusesAnIncompleteDestination) {
  testsupport::TempHome home;
  const std::string dir = home.Join("ws/.code-wiki/wp");
  // One bad argument at a time: no directory, an id with a slash, a blank stamp.
  for (auto [d, id, stamp] : {std::tuple{std::string(), "wp", "s"}, std::tuple{dir, "a/b", "s"},
                              std::tuple{dir, "wp", "  "}}) {
    Error err = ReplaceCodeWikiCache(Context::Background(), d, id, stamp, {{"a.md", "", "x"}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "code wiki cache: invalid destination");
  }
  // The refusal comes before anything is created, so not even an empty directory appears.
  EXPECT_FALSE(PathExists(dir));
}

TEST(LocalWikiSyncedAtTest, ReadsTheTrimmedStampOrNothing) {
  testsupport::TempHome home;
  // In the raw string the \\n is a JSON escape, so the stamp read from the file ends in a real
  // newline, which is trimmed along with the spaces.
  ASSERT_FALSE(WriteFileAtomic(home.Join(".meta.json"), R"({"synced_at":"  s1\n"})", 0644));
  EXPECT_EQ(LocalWikiSyncedAt(home.Path()), "s1");
  EXPECT_TRUE(WikiCacheCurrent(home.Path(), "s1"));
  // A damaged file reads as no stamp, just like a missing one; neither is reported as an error.
  ASSERT_FALSE(WriteFileAtomic(home.Join(".meta.json"), "not json", 0644));
  EXPECT_EQ(LocalWikiSyncedAt(home.Path()), "");
  EXPECT_EQ(LocalWikiSyncedAt(home.Join("missing")), "");
}

TEST(LinkWorkdirToWikiCacheTest, ReplacesWhateverIsThere) {
  testsupport::TempHome home;
  const std::string work = home.Join("work");
  // A real directory with content: a symlink cannot be created over an existing name, so the whole
  // tree has to be removed first.
  ASSERT_FALSE(MkdirAll(JoinPath(work, ".tavix/code-wiki/stale"), 0755));
  ASSERT_FALSE(linkWorkdirToWikiCache(work, home.Join("cache")));
  std::error_code ec;
  // The cache directory was never created. Reading the link does not follow it, so the target is
  // compared as text only.
  EXPECT_EQ(stdfs::read_symlink(JoinPath(work, ".tavix/code-wiki"), ec).string(), home.Join("cache"));
}

}  // namespace
}  // namespace tavix::codewiki
