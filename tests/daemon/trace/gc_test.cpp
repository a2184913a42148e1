/*
 * Checks which task directories the trace store's collector removes for a given cutoff and what it
 * counts. Files and directories are given modification times around the cutoff, GC runs once, and
 * the returned counts and warnings are compared with what is left on disk. Further tests cover
 * appending to a collected run, a missing or unusable root, and collecting after the store was
 * closed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "daemon/trace/store.h"
#include "trace_fixture.h"

namespace tavix::trace::testing {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

class TraceGCTest : public TraceStoreTest {
 protected:
  // A run file of `bytes` bytes last modified at `t`.
  void RunFile(const std::string& task, const std::string& run, std::size_t bytes, SysTime t) {
    // Written before the time is set, since writing would renew the modification time.
    WriteText(RunPath(task, run), std::string(bytes, 'j'));
    SetModTime(RunPath(task, run), t);
  }

  bool Exists(const std::string& rel) const {
    // Looks at the entry itself, so a link counts as present whatever has become of its target.
    return fs::exists(fs::symlink_status(root_ + "/" + rel));
  }

  // Lies a week back, so whatever a test has just written is fresh until its time is set back.
  const SysTime cutoff_ = std::chrono::system_clock::now() - hours(24 * 7);
};

TEST_F(TraceGCTest, RemovesTasksWhoseNewestRunIsAtOrBeforeTheCutoff) {
  // Expired: newest run file exactly at the cutoff; its other files go along uncounted.
  RunFile("old", "a", 100, cutoff_);
  // The newer file "a" decides for the task; this one only adds to the counts.
  RunFile("old", "b", 50, cutoff_ - hours(3));
  WriteText(root_ + "/old/notes.txt", "not counted");
  SetModTime(root_ + "/old/notes.txt", cutoff_);
  // Kept: one run file a nanosecond after the cutoff, alone or beside an old one.
  RunFile("fresh", "a", 10, cutoff_ + nanoseconds(1));
  RunFile("mixed", "a", 10, cutoff_ - hours(1));
  RunFile("mixed", "b", 10, cutoff_ + hours(1));
  // Without run files the directory's own time decides, whatever else it holds.
  fs::create_directories(root_ + "/empty-old");
  SetModTime(root_ + "/empty-old", cutoff_ - seconds(1));
  fs::create_directories(root_ + "/empty-new");
  // Creating the file gives the directory a current time. The old time set on the note must not
  // count, because it is not a run file.
  WriteText(root_ + "/notes-only/notes.txt", "n");
  SetModTime(root_ + "/notes-only/notes.txt", cutoff_ - hours(5));
  // Links and plain files in the root are neither followed nor removed.
  RunFile("../outside", "a", 10, cutoff_ - hours(1));
  // The target holds an expired run, so following the link would remove it.
  fs::create_directory_symlink(tmp_ + "/workspaces/outside", root_ + "/link");
  // It has a run file's extension and an old time, and stays only because it lies directly in the
  // root.
  WriteText(root_ + "/stray.jsonl", "s");
  SetModTime(root_ + "/stray.jsonl", cutoff_ - hours(1));

  auto [stats, warnings] = store_->GC(cutoff_);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(stats.TaskDirsRemoved, 2);
  EXPECT_EQ(stats.FilesRemoved, 2);
  // Just the two run files of "old" count, 100 + 50; the note removed with them adds nothing.
  EXPECT_EQ(stats.BytesReclaimed, 150);
  EXPECT_FALSE(Exists("old"));
  EXPECT_FALSE(Exists("empty-old"));
  for (const char* kept : {"fresh", "mixed", "empty-new", "notes-only", "link", "stray.jsonl"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(tmp_ + "/workspaces/outside/a.jsonl"));
}

TEST_F(TraceGCTest, CollectedRunStartsAfreshWhileOtherTasksKeepTheirFiles) {
  for (int i = 0; i < 3; ++i) {
    MustAppend(MakeLine("expired", "R"));
    MustAppend(MakeLine("live", "R"));
  }
  // Ages one run only; the "live" run keeps the time of its last append.
  SetModTime(RunPath("expired", "R"), cutoff_ - hours(1));

  auto [stats, warnings] = store_->GC(cutoff_);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(stats.TaskDirsRemoved, 1);
  EXPECT_FALSE(Exists("expired"));

  // The numbering has to be dropped together with the file. A remembered counter would give 4
  // here, as it rightly does for the live run below.
  EXPECT_EQ(MustAppend(MakeLine("expired", "R")), 1);
  EXPECT_THAT(Seqs(MustListSince("expired", "R", 0)), ElementsAre(1));
  EXPECT_EQ(MustAppend(MakeLine("live", "R")), 4);
}

TEST_F(TraceGCTest, RootProblems) {
  // A root that does not exist means there is nothing to collect, so it brings no warning.
  fs::remove_all(root_);
  auto [missingStats, missingWarnings] = store_->GC(cutoff_);
  EXPECT_EQ(missingStats.TaskDirsRemoved, 0);
  EXPECT_THAT(missingWarnings, IsEmpty());

  // A root that exists but cannot be listed is reported as a warning, and the counts stay zero.
  WriteText(root_, "not a directory");
  auto [stats, warnings] = store_->GC(cutoff_);
  EXPECT_EQ(stats.TaskDirsRemoved, 0);
  EXPECT_THAT(warnings, ElementsAre("read trace root: open " + root_ + ": not a directory"));
}

TEST_F(TraceGCTest, WorksAfterClose) {
  MustAppend(MakeLine("T", "R"));
  // Close gives back an error value, which is false on success.
  ASSERT_FALSE(store_->Close());
  // Exactly the cutoff, which already counts as expired.
  SetModTime(RunPath("T", "R"), cutoff_);
  auto [stats, warnings] = store_->GC(cutoff_);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(stats.TaskDirsRemoved, 1);
  EXPECT_EQ(stats.FilesRemoved, 1);
}

}  // namespace
}  // namespace tavix::trace::testing
