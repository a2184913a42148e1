/*
 * Checks a disk cache of skill bundles, from the names it builds paths with to what it accepts
 * back. A bundle is stored under workspace, source, id and hash, and a load hands it out after
 * validating it against the caller's reference. A file that fails validation is deleted, so a
 * damaged entry turns into a miss. Since different names can share a directory and links can point
 * elsewhere, the tests also pin down that neither leads to a wrong bundle or to files outside the
 * root.
 */
#include "daemon/runner/skill_bundle_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

namespace fs = std::filesystem;

// A bundle whose hash is its own manifest's, so it validates against its own reference.
SkillData Bundle(std::string id = "sk1", std::string source = "workspace") {
  SkillData b;
  b.ID = std::move(id);
  b.Source = std::move(source);
  b.Name = "Review";
  b.Content = "# Review\nLook closely.\n";
  // The empty digest and zero size mean "not stated", so validation skips them. Once filled in
  // they are compared: the first file holds 8 bytes, so a stated size of 99 is refused.
  b.Files = {{"refs/checklist.md", "- tests\n", "", 0}, {"run.sh", "echo hi\n", "", 0}};
  // Hash and size derive from the content and file list, so they must be set last. Later edits
  // leave them stale, which the changed-content rows rely on.
  b.Hash = skillRefFromBundle(b).Hash;
  b.SizeBytes = skillRefFromBundle(b).SizeBytes;
  return b;
}

// Sorting makes the result independent of directory order. A directory that cannot be opened gives
// an empty list instead of an exception.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Replacement works per character, not per byte: "é" becomes one underscore, while two invalid
// bytes become two. A leading underscore keeps "." and ".." from naming a directory above or the
// same one; "..." needs none.
TEST(SkillBundleCacheTest, SafeSegments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "_"},          {".", "_."},         {"..", "_.."},        {"...", "..."},
      {"a/b c", "a_b_c"}, {"sha256:ab", "sha256_ab"}, {"ok-1.2_X", "ok-1.2_X"},
      {"é", "_"},         {"\xff\xfe", "__"},  {"../etc", ".._etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeCacheSegment(in), want) << in;
}

// Whole segments are judged, so "..a" passes while "a/../b" does not. The NUL case states its
// length of 3, because a plain literal would end at "a" and test a valid path.
TEST(SkillBundleCacheTest, SafeFilePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.md", true},       {"refs/a.md", true},   {"", false},        {".", false},
      {"./a", false},       {"a/./b", false},      {"a//b", false},    {"../x", false},
      {"a/../b", false},    {"..", false},         {"/etc/x", false},  {"a\\b", false},
      {std::string("a\0b", 3), false},             {"a/", false},      {"..a", true},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(safeSkillFilePath(path), safe) << path;
}

TEST(SkillBundleCacheTest, ValidationAgainstTheReference) {
  struct Case {
    std::string name;
    std::function<void(SkillRefData&, SkillData&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"own reference", [](SkillRefData&, SkillData&) {}, true},
      {"reference without size or file list",
       [](SkillRefData& r, SkillData&) {
         // A zero size and an empty file list in the reference also count as not stated, so the
         // hash and file count decide.
         r.SizeBytes = 0;
         r.Files.clear();
       },
       true},
      {"other id", [](SkillRefData& r, SkillData&) { r.ID = "sk2"; }, false},
      {"other source", [](SkillRefData& r, SkillData&) { r.Source = "Workspace"; }, false},
      {"other declared hash", [](SkillRefData& r, SkillData&) { r.Hash = "sha256:00"; }, false},
      {"file count", [](SkillRefData& r, SkillData&) { r.FileCount = 3; }, false},
      {"wrong size", [](SkillRefData& r, SkillData&) { r.SizeBytes += 1; }, false},
      {"content changed", [](SkillRefData&, SkillData& b) { b.Content += "x"; }, false},
      {"file content changed", [](SkillRefData&, SkillData& b) { b.Files[1].Content = "rm -rf ~\n"; }, false},
      {"escaping path with a matching hash",
       [](SkillRefData& r, SkillData& b) {
         // The hash is recomputed on both sides after the path changes. With the hashes equal
         // again, the path check is what has to refuse the bundle.
         b.Files[1].Path = "../run.sh";
         b.Hash = r.Hash = skillRefFromBundle(b).Hash;
       },
       false},
      {"stated file digest differs",
       [](SkillRefData&, SkillData& b) { b.Files[0].SHA256 = Sha256Hex("other"); }, false},
      {"stated file digest matches, with or without its label",
       [](SkillRefData&, SkillData& b) {
         // A digest is accepted as bare hex or with the "sha256:" label.
         b.Files[0].SHA256 = Sha256Hex(b.Files[0].Content);
         b.Files[1].SHA256 = "sha256:" + Sha256Hex(b.Files[1].Content);
       },
       true},
      {"stated file size differs", [](SkillRefData&, SkillData& b) { b.Files[0].SizeBytes = 99; }, false},
      {"reference file digest differs",
       [](SkillRefData& r, SkillData&) { r.Files[0].SHA256 = "sha256:" + Sha256Hex("x"); }, false},
      {"reference file size differs", [](SkillRefData& r, SkillData&) { r.Files[1].SizeBytes = 1; }, false},
      {"reference names another file", [](SkillRefData& r, SkillData&) { r.Files[1].Path = "other.sh"; }, false},
  };
  for (const Case& c : cases) {
    SkillData b = Bundle();
    // The reference is taken before the change, so an edit to one side shows up as a disagreement
    // between the two.
    SkillRefData ref = skillRefFromBundle(b);
    c.change(ref, b);
    EXPECT_EQ(validateSkillBundle(ref, b), c.valid) << c.name;
  }
}

TEST(SkillBundleCacheTest, StoreThenLoadAndReplace) {
  testsupport::TempHome home;
  SkillBundleCache cache(SkillBundleCache::rootFor(home.Path()));
  SkillData b = Bundle();
  SkillRefData ref = skillRefFromBundle(b);
  EXPECT_FALSE(cache.Load("w1", ref));

  ASSERT_FALSE(cache.Store("w1", b));
  // Storing the same bundle twice must succeed; a false Error means no failure.
  ASSERT_FALSE(cache.Store("w1", b));
  const std::string path = cache.bundlePath("w1", "workspace", "sk1", b.Hash);
  // The hash needs the segment rule as well, since its colon turns into an underscore in the
  // directory name.
  EXPECT_EQ(path, home.Path() + "/.skill-cache/v1/w1/workspace/sk1/" + safeCacheSegment(b.Hash) + "/bundle.json");
  // Exactly one file may remain, so the second store replaced the first and left no temporary file
  // behind.
  EXPECT_THAT(FilesBelow(cache.root()), ::testing::ElementsAre(fs::relative(path, cache.root()).string()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto got = cache.Load("w1", ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, b.Content);
  ASSERT_EQ(got->Files.size(), 2u);
  EXPECT_EQ(got->Files[1].Path, "run.sh");
  EXPECT_FALSE(cache.Load("w2", ref)) << "one cache per workspace";
}

TEST(SkillBundleCacheTest, InvalidFilesAreDeletedOnLoad) {
  testsupport::TempHome home;
  SkillBundleCache cache(SkillBundleCache::rootFor(home.Path()));
  SkillData b = Bundle();
  SkillRefData ref = skillRefFromBundle(b);
  // The path is worked out from the same four parts the cache uses, so the test can tamper with
  // the very file Load will read.
  const std::string path = cache.bundlePath("w1", b.Source, b.ID, b.Hash);

  struct Case {
    std::string name;
    std::function<std::string(std::string)> tamper;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](std::string) { return std::string("{"); }},
       {"a file's bytes changed",
        [](std::string s) { return ReplaceAll(s, "echo hi", "echo ho"); }},
       {"another hash inside", [&](std::string s) { return ReplaceAll(s, b.Hash, "sha256:00"); }},
  };
  for (const Case& c : cases) {
    // The load in the previous round deleted the file, so each round has to store it again.
    ASSERT_FALSE(cache.Store("w1", b));
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    // Tampering starts from the stored text, which leaves the rest of the bundle intact and the
    // one change as the reason for the miss.
    ASSERT_FALSE(WriteFileAtomic(path, c.tamper(*text), 0644));
    EXPECT_FALSE(cache.Load("w1", ref)) << c.name;
    EXPECT_FALSE(PathExists(path)) << c.name;
  }
}

// "team/a" and "team a" both become the segment "team_a". A collision may cost an extra miss, but
// must not return the other source's bundle.
TEST(SkillBundleCacheTest, CollidingSegmentsShareADirectoryButNotABundle) {
  testsupport::TempHome home;
  SkillBundleCache cache(SkillBundleCache::rootFor(home.Path()));
  SkillData slash = Bundle("sk1", "team/a");
  SkillData space = Bundle("sk1", "team a");
  space.Hash = slash.Hash;  // same directory; validation tells them apart
  ASSERT_EQ(cache.bundlePath("w", slash.Source, slash.ID, slash.Hash),
            cache.bundlePath("w", space.Source, space.ID, space.Hash));
  ASSERT_FALSE(cache.Store("w", slash));
  // Built from the stored bundle and then given the other source, so hash, size and files all
  // match and the source alone differs.
  SkillRefData spaceRef = skillRefFromBundle(slash);
  spaceRef.Source = "team a";
  EXPECT_FALSE(cache.Load("w", spaceRef));
  EXPECT_FALSE(cache.Load("w", skillRefFromBundle(slash))) << "the other's load deleted it";
}

TEST(SkillBundleCacheTest, LinksOutOfTheCacheAreNotFollowed) {
  testsupport::TempHome home;
  const std::string outside = home.Join("outside");
  ASSERT_FALSE(MkdirAll(outside, 0755));
  SkillBundleCache cache(SkillBundleCache::rootFor(home.Join("ws")));
  ASSERT_FALSE(MkdirAll(cache.root(), 0755));
  // The link sits where the workspace's own directory would be, so each path for "w1" runs through
  // it.
  ASSERT_EQ(::symlink(outside.c_str(), JoinPath(cache.root(), "w1").c_str()), 0);

  SkillData b = Bundle();
  Error err = cache.Store("w1", b);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("leads out of the cache root"));
  // The refusal must come before directories are created, or they would appear on the far side of
  // the link.
  EXPECT_THAT(FilesBelow(outside), ::testing::IsEmpty());

  // A bundle someone placed outside is neither read nor deleted through the link.
  const std::string planted = JoinPath(outside, "workspace", "sk1", safeCacheSegment(b.Hash), "bundle.json");
  ASSERT_FALSE(MkdirAll(PathDir(planted), 0755));
  // "{" is invalid JSON, which a load inside the root would delete. Its survival shows that the
  // link check comes before reading and cleaning up.
  ASSERT_FALSE(WriteFileAtomic(planted, "{", 0644));
  EXPECT_FALSE(cache.Load("w1", skillRefFromBundle(b)));
  EXPECT_TRUE(PathExists(planted));
}

// An empty root turns the cache off without making it an error: storing reports success, loading
// misses, and the lock helper still runs its function and passes the error on.
TEST(SkillBundleCacheTest, EmptyRootStoresNothing) {
  SkillBundleCache cache("");
  SkillData b = Bundle();
  EXPECT_FALSE(cache.Store("w1", b));
  EXPECT_FALSE(cache.Load("w1", skillRefFromBundle(b)));
  Error fnErr = NewError("from fn");
  EXPECT_EQ(cache.WithRefLock("w1", skillRefFromBundle(b), [&] { return fnErr; }).Message(), "from fn");
}

// The rows fit one second per 51200 bytes, rounded down and held between 30 and 300. So 2000000
// bytes give 39 seconds, and 25600000 would give 500 but stop at 300.
TEST(SkillBundleCacheTest, ResolveTimeLimit) {
  const std::vector<std::pair<std::int64_t, int>> cases = {
      {25600000, 300}, {1000, 30}, {2000000, 39}, {0, 30}, {-5, 30}, {51200 * 31, 31}};
  for (auto [size, secs] : cases) {
    EXPECT_EQ(skillBundleResolveTimeout(size), std::chrono::seconds(secs)) << size;
  }
}

}  // namespace
}  // namespace tavix::daemon
