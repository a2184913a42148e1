/*
 * Checks that whatever is added to a user's directory is recorded and can be taken out again
 * without touching the user's own files. The record* calls fill a sidecarManifest in memory,
 * writeSidecarManifest saves it under root, and CleanupSidecars works from the saved copy, so a
 * test that cleans up has to save the manifest first. An Error converts to true on failure, which
 * is why a call that must succeed sits in ASSERT_FALSE.
 */
#include "daemon/execenv/sidecar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Exists;
using testing::Put;
using testing::Text;
using testing::Tree;

class SidecarTest : public ::testing::Test {
 protected:
  // home must stay declared before root and work, because their initializers call home.Join and
  // members are initialized in declaration order.
  testsupport::TempHome home;
  std::string root = home.Join("root");
  std::string work = home.Join("work");
};

TEST_F(SidecarTest, MkdirRecordsOnlyNewDirectoriesOutermostFirst) {
  ASSERT_FALSE(MkdirAll(work + "/a", 0755));
  sidecarManifest m = newSidecarManifest(root);
  ASSERT_FALSE(recordMkdirAll(work + "/a/b/c", 0755, &m));
  // The second call finds both directories present and must add no duplicate entries. The existing
  // /a is left out of Dirs, since cleanup must not treat it as added.
  ASSERT_FALSE(recordMkdirAll(work + "/a/b/c", 0755, &m));
  EXPECT_THAT(m.Dirs, ElementsAre(work + "/a/b", work + "/a/b/c"));
}

TEST_F(SidecarTest, RecordedWritesNeverOverwrite) {
  ASSERT_FALSE(MkdirAll(work, 0755));
  sidecarManifest m = newSidecarManifest(root);
  ASSERT_FALSE(recordWriteFile(work + "/new.txt", "n", 0644, &m));
  EXPECT_THAT(m.Files, ElementsAre(work + "/new.txt"));

  Put(work + "/old.txt", "mine");
  // The link's target does not exist, so a check that follows links would report the path as free.
  ASSERT_EQ(::symlink("nowhere", (work + "/dangling").c_str()), 0);
  for (const char* name : {"/old.txt", "/dangling", "/new.txt"}) {
    Error err = recordWriteFile(work + name, "x", 0644, &m);
    EXPECT_TRUE(Is(err, errPathPreExists)) << name;
    EXPECT_EQ(err.Message(), "execenv: refuse to overwrite pre-existing path: " + work + name);
  }
  EXPECT_EQ(Text(work + "/old.txt"), "mine");
  // A refused write leaves no record; otherwise cleanup would later delete the user's old.txt.
  // Even new.txt, written through this same manifest, is not written twice.
  EXPECT_EQ(m.Files.size(), 1u);

  // Without a manifest the writer simply replaces.
  ASSERT_FALSE(recordWriteFile(work + "/old.txt", "replaced", 0644, nullptr));
  EXPECT_EQ(Text(work + "/old.txt"), "replaced");
}

TEST_F(SidecarTest, SkillDirectoryNamesAvoidCollisions) {
  std::string skills = work + "/skills";
  ASSERT_FALSE(MkdirAll(skills, 0755));
  std::vector<std::string> want = {"code-review", "code-review-tavix", "code-review-tavix-2", "code-review-tavix-3"};
  for (const std::string& name : want) {
    auto got = allocateCollisionFreeSkillDir(skills, "code-review");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, name);
    EXPECT_EQ(got->second, skills + "/" + name);
    // Creating the directory takes the name, so the next round has to move on to the next
    // candidate.
    ASSERT_FALSE(MkdirAll(got->second, 0755));
  }
  // The loop above took four names and this one takes 60 more (4 to 63), which uses up all 64
  // attempts.
  for (int i = 4; i <= 63; ++i) ASSERT_FALSE(MkdirAll(skills + "/code-review-tavix-" + std::to_string(i), 0755));
  auto full = allocateCollisionFreeSkillDir(skills, "code-review");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "allocate collision-free skill dir under " + skills +
                                        ": exhausted 64 attempts for base \"code-review\"");
}

TEST_F(SidecarTest, CleanupTakesAwayExactlyWhatWasAdded) {
  Put(work + "/keep/user.txt", "user");
  auto before = Tree(work);

  sidecarManifest m = newSidecarManifest(root);
  ASSERT_FALSE(MkdirAll(root, 0755));
  // keep already exists, so only added and deeper are recorded, and keep with user.txt has to
  // survive.
  ASSERT_FALSE(recordMkdirAll(work + "/keep/added/deeper", 0755, &m));
  ASSERT_FALSE(recordWriteFile(work + "/keep/added/deeper/f.txt", "f", 0644, &m));
  ASSERT_FALSE(recordMkdirAll(work + "/agentfilled", 0755, &m));
  ASSERT_FALSE(recordWriteFile(work + "/gone.txt", "g", 0644, &m));
  ASSERT_FALSE(writeSidecarManifest(root, &m));
  // The agent writes a file of its own in a directory preparation made, and deletes a
  // recorded file.
  Put(work + "/agentfilled/agents-own.txt", "agent");
  // Cleanup has to accept a recorded file that is already gone instead of stopping with an error.
  ASSERT_EQ(::unlink((work + "/gone.txt").c_str()), 0);

  ASSERT_FALSE(CleanupSidecars(root));
  auto after = Tree(work);
  // agentfilled was recorded but is not empty, so it stays. Each erase proves that the entry
  // exists and drops it, so the rest can be compared with the earlier snapshot.
  EXPECT_EQ(after.erase("agentfilled"), 1u);
  EXPECT_EQ(after.erase("agentfilled/agents-own.txt"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(Exists(root + "/.tavix_sidecar_manifest.json"));
}

TEST_F(SidecarTest, ReplacedFilesComeBackByteForByte) {
  std::string path = work + "/.agent_context/issue_context.md";
  // The explicit length of 26 carries the text past the embedded NUL; without it the string would
  // end after 18 bytes. The 0xff byte is not valid UTF-8, so the backup has to keep raw bytes.
  Put(path, std::string("user's own notes\n\xff\0 binary", 26), 0600);
  auto before = Tree(work);
  sidecarManifest m = newSidecarManifest(root);
  ASSERT_FALSE(recordReplaceFile(path, "daemon content", 0644, &m));
  EXPECT_EQ(Text(path), "daemon content");
  // The path goes into Replaced and not into Files, because it has to be restored on cleanup, not
  // deleted.
  EXPECT_TRUE(m.Files.empty());
  ASSERT_EQ(m.Replaced.size(), 1u);
  ASSERT_FALSE(writeSidecarManifest(root, &m));

  ASSERT_FALSE(CleanupSidecars(root));
  EXPECT_EQ(Tree(work), before);
  EXPECT_FALSE(Exists(root + "/" + std::string(kSidecarBackupDirName)));

  // Only regular files are replaced; a link stays as it is.
  ASSERT_EQ(::symlink("elsewhere", (work + "/link").c_str()), 0);
  EXPECT_TRUE(Is(recordReplaceFile(work + "/link", "x", 0644, &m), errPathPreExists));
}

TEST_F(SidecarTest, CleanupReadsTheLegacyManifestAndRefusesABrokenOne) {
  ASSERT_FALSE(MkdirAll(root, 0755));
  Put(work + "/a.txt", "a");
  Put(root + "/.pellumo_sidecar_manifest.json", R"({"files":[")" + work + R"(/a.txt"]})");
  ASSERT_FALSE(CleanupSidecars(root));
  EXPECT_FALSE(Exists(work + "/a.txt"));
  EXPECT_FALSE(Exists(root + "/.pellumo_sidecar_manifest.json"));

  Put(work + "/b.txt", "b");
  // The closing brackets are left off, so the JSON does not parse. b.txt is named in the readable
  // part and must still survive, as a broken manifest removes nothing.
  Put(root + "/.tavix_sidecar_manifest.json", R"({"files":[")" + work + R"(/b.txt")");
  Error err = CleanupSidecars(root);
  EXPECT_THAT(err.Message(), HasSubstr("parse sidecar manifest " + root + "/.tavix_sidecar_manifest.json: "));
  EXPECT_TRUE(Exists(work + "/b.txt"));

  EXPECT_FALSE(CleanupSidecars(home.Join("no-such-root")));
}

TEST_F(SidecarTest, ReuseRollbackRemovesRecordedSkillDirsWithTheirContent) {
  std::string skills = work + "/.claude/skills";
  sidecarManifest m = newSidecarManifest(root);
  ASSERT_FALSE(MkdirAll(root, 0755));
  // Nothing in this test has made work yet, so its new parents, skills among them, are recorded
  // along with review. The rollback may still take only what lies below skills.
  ASSERT_FALSE(recordMkdirAll(skills + "/review", 0755, &m));
  ASSERT_FALSE(MkdirAll(skills + "/users-skill", 0755));
  ASSERT_FALSE(writeSidecarManifest(root, &m));
  // This file is not in the manifest. The rollback deletes it with its directory, whereas
  // CleanupSidecars keeps a directory that holds unrecorded files.
  Put(skills + "/review/added-later.md", "x");

  ASSERT_FALSE(removeReusedManagedSkillDirs(root, skills + "/"));
  EXPECT_FALSE(Exists(skills + "/review"));
  EXPECT_TRUE(Exists(skills + "/users-skill"));
  EXPECT_TRUE(Exists(skills));
}

}  // namespace
}  // namespace tavix::execenv
