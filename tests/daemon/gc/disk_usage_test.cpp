// The disk-usage scan over a fixture root: what counts as a workspace and a task,
// sizes without .git and links, artifact sizes in full, ages, and the JSON nulls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "daemon/gc/disk_usage.h"
#include "daemon/gc/gc_fs.h"
#include "support/temp_home.h"

namespace tavix::daemon::gc {
namespace {

using namespace std::chrono_literals;

// Builds a workspaces tree under a temporary home. Paths given to the helpers are relative to
// root, and root is initialised from home, so home must be declared first.
class DiskUsageTest : public ::testing::Test {
 protected:
  void file(const std::string& rel, std::size_t bytes) {
    std::string path = JoinPath(root, rel);
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, std::string(bytes, 'x'), 0644));
  }
  // Sets access and modification time on the entry itself, not on a link's target. Call it after
  // the directory's contents are in place, since adding an entry renews the directory's
  // modification time.
  void setAge(const std::string& rel, Duration age) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, JoinPath(root, rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  testsupport::TempHome home;
  std::string root = home.Join("workspaces");
  // Cut to whole seconds, because setAge stores whole seconds and the tests compare ages exactly.
  SysTime now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(DiskUsageTest, ScanCountsWhatGarbageCollectionWouldSee) {
  const std::string ws = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  const std::string meta = Json{{"kind", "chat"}, {"completed_at", FormatRFC3339(now - 10s)}}.dump();
  // The empty file is only there to create the task directory; the next line replaces it with the
  // real metadata.
  file(ws + "/t1/.gc_meta.json", 0);
  ASSERT_FALSE(WriteFileAtomic(JoinPath(root, ws, "t1/.gc_meta.json"), meta, 0644));
  file(ws + "/t1/src/a.c", 100);
  file(ws + "/t1/.git/objects/big", 5000);                  // left out
  file(ws + "/t1/node_modules/p/index.js", 40);             // artifact
  file(ws + "/t1/node_modules/p/.git/HEAD", 7);             // inside an artifact: counted in full
  file(ws + "/t2/out.bin", 10);
  // The link points at the home that contains root itself, so following it would count the whole
  // fixture again; t2 must stay at 10 bytes.
  ASSERT_EQ(::symlink(home.Path().c_str(), JoinPath(root, ws, "t2/home-link").c_str()), 0);
  file(ws + "/.code-wiki/page.md", 999);                    // a cache, not a task
  file(".traces/t9/r.jsonl", 999);                          // the daemon's own
  file(".skill-cache/v1/s.md", 999);
  file(".repos/x/y", 999);
  file("Not An Id/t/f", 999);
  ASSERT_FALSE(MkdirAll(JoinPath(root, "bbbbbbbb-empty"), 0755));
  setAge(ws + "/t1", 400h);
  setAge(ws + "/t2", 2h);

  // The blank pattern and the one with a slash are dropped, so the result reports node_modules
  // alone.
  auto r = ScanDiskUsage(root, {"node_modules", " ", "a/b"}, now);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Tasks);
  ASSERT_EQ(r->Tasks->size(), 2u);
  const TaskDiskUsage& t1 = (*r->Tasks)[0];
  EXPECT_EQ(t1.TaskShort, "t1");
  EXPECT_EQ(t1.WorkspaceShort, "aaaaaaaa");
  EXPECT_EQ(t1.Kind, "chat");
  EXPECT_EQ(t1.AgeSeconds, 10);  // from the metadata, not the old directory
  // 100 for a.c plus 40 and 7 under node_modules make 147, on top of the metadata file's own
  // length; the 5000 bytes in the task's .git are missing.
  EXPECT_EQ(t1.SizeBytes, static_cast<std::int64_t>(meta.size()) + 147);
  EXPECT_EQ(t1.ArtifactSizeBytes, 47);
  const TaskDiskUsage& t2 = (*r->Tasks)[1];
  EXPECT_EQ(t2.Kind, "unknown");
  // Without metadata the age comes from the directory's modification time: 2h is 7200 seconds.
  EXPECT_EQ(t2.AgeSeconds, 7200);
  EXPECT_EQ(t2.SizeBytes, 10);
  ASSERT_TRUE(r->Workspaces);
  // bbbbbbbb-empty has a valid name but no task directory, so it is not listed.
  ASSERT_EQ(r->Workspaces->size(), 1u);
  EXPECT_EQ((*r->Workspaces)[0].TaskCount, 2);
  // The larger of the task ages 10 and 7200; t1's directory time of 400h plays no part.
  EXPECT_EQ((*r->Workspaces)[0].OldestAgeSeconds, 7200);
  EXPECT_EQ(r->ArtifactPatterns, (std::vector<std::string>{"node_modules"}));
  EXPECT_EQ(r->TotalTaskCount, 2);
  EXPECT_EQ(r->TotalSizeBytes, t1.SizeBytes + 10);
  EXPECT_EQ(countDiskUsageTaskDirs(root), 2);
}

TEST_F(DiskUsageTest, SizesAndNulls) {
  file("ws-1/t1/a.c", 100);
  file("ws-1/t1/node_modules/x", 47);
  file("ws-1/t1/.git/x", 1000);
  EXPECT_EQ(taskSize(JoinPath(root, "ws-1/t1"), {"node_modules"}), (std::pair<std::int64_t, std::int64_t>{147, 47}));
  // Without patterns the total stays 100 + 47 and only the artifact share drops to zero.
  EXPECT_EQ(taskSize(JoinPath(root, "ws-1/t1"), {}), (std::pair<std::int64_t, std::int64_t>{147, 0}));
  EXPECT_EQ(taskSize("", {"node_modules"}), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  struct Case {
    const char* name;
    std::string root;
    const char* tasks;
    const char* workspaces;
  };
  ASSERT_FALSE(MkdirAll(home.Join("empty/ws-2"), 0755));
  // A root that does not exist is no error and gives null for both lists. An existing root gives
  // an empty workspace list, even though it holds ws-2, which has no tasks. Patterns are an empty
  // list in both cases.
  for (const Case& c : {Case{"missing root", home.Join("nope"), "null", "null"},
                        Case{"root without task directories", home.Join("empty"), "null", "[]"}}) {
    auto r = ScanDiskUsage(c.root, {}, now);
    ASSERT_TRUE(r) << c.name;
    OrderedJson j = ToJSON(*r);
    EXPECT_EQ(j["tasks"].dump(), c.tasks) << c.name;
    EXPECT_EQ(j["workspaces"].dump(), c.workspaces) << c.name;
    EXPECT_EQ(j["artifact_patterns"].dump(), "[]") << c.name;
  }
  // An empty root path, unlike a missing directory, is an error.
  EXPECT_EQ(ScanDiskUsage("", {}).error().Message(), "disk-usage: workspaces root is required");
  auto agg = ScanDiskUsageRoots({}, {}, now);
  ASSERT_TRUE(agg);
  EXPECT_EQ(ToJSON(*agg)["roots"].dump(), "null");
}

TEST(DiskUsageNames, ShortIDsAndWorkspaceNames) {
  EXPECT_EQ(ShortID("0192f3a4-5b6c-7d8e-9f00-112233445566"), "0192f3a4");
  // Hyphens are removed before cutting to eight characters, so a shorter id comes back whole
  // without them.
  EXPECT_EQ(ShortID("ab-cd-ef"), "abcdef");
  EXPECT_EQ(ShortID("12345678"), "12345678");
  for (const char* yes : {"0192f3a4-5b6c-7d8e-9f00-112233445566", "ws_1", "A"}) EXPECT_TRUE(isIDLikeName(yes)) << yes;
  // Names starting with a dot or hyphen, or containing a space, slash or non-ASCII letter, are
  // refused, which covers the dot-directories in the scan test.
  for (const char* no : {"", ".repos", ".skill-cache", "-x", "has space", "a/b", "..", "dé"}) {
    EXPECT_FALSE(isIDLikeName(no)) << no;
  }
}

}  // namespace
}  // namespace tavix::daemon::gc
