/*
 * Checks the manifest that identifies a skill bundle by its content: one hash over the skill's
 * fields and its files sorted by path, plus the size, the file count and a hash for each file.
 * Several tests rebuild the hashed byte stream by hand, so a change in the order or framing of the
 * parts fails here.
 */
#include "skillbundle/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/pinned_thread.h"

namespace tavix::skillbundle {
namespace {

// The files are given out of order, so a manifest that did not sort them would show.
Skill workedExample() {
  return Skill{"s1", "local", "demo", "d", "hi", {{"b.txt", "y"}, {"a.txt", "x"}}};
}

TEST(BuildManifestTest, MatchesTheServersHashOfTheWorkedExample) {
  Manifest m = BuildManifest(workedExample());
  EXPECT_EQ(m.Hash, "sha256:91c10b930b9fb14057442812bcfa9adeb13afd23f106f9766f9a2cee4b01f12c");
  // Two bytes of document, "hi", and one byte in each of the two files.
  EXPECT_EQ(m.SizeBytes, 4);
  EXPECT_EQ(m.FileCount, 2);
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0],
            (FileRef{"a.txt", "sha256:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881", 1}));
  EXPECT_EQ(m.Files[1].Path, "b.txt");
}

TEST(BuildManifestTest, HashesTheLengthPrefixedParts) {
  // The stream spelled out by hand: each part as length, ":", bytes, "\n".
  std::string digestX = "sha256:" + Sha256Hex("x");
  std::string digestY = "sha256:" + Sha256Hex("y");
  // The digest parts below have length 71: 7 characters of "sha256:" and 64 of hex.
  std::string stream = "2:v1\n5:local\n2:s1\n4:demo\n1:d\n2:hi\n";
  stream += "5:a.txt\n71:" + digestX + "\n1:x\n";
  stream += "5:b.txt\n71:" + digestY + "\n1:y\n";
  EXPECT_EQ(BuildManifest(workedExample()).Hash, "sha256:" + Sha256Hex(stream));
}

TEST(BuildManifestTest, SkillWithoutFilesCoversTheLeadingPartsOnly) {
  Skill s{"s1", "local", "demo", "d", "hello", {}};
  Manifest m = BuildManifest(s);
  EXPECT_EQ(m.Hash, "sha256:" + Sha256Hex("2:v1\n5:local\n2:s1\n4:demo\n1:d\n5:hello\n"));
  EXPECT_EQ(m.FileCount, 0);
  EXPECT_TRUE(m.Files.empty());
  // Only the document's five bytes count; the name and the description add nothing.
  EXPECT_EQ(m.SizeBytes, 5);
}

TEST(BuildManifestTest, FileOrderDoesNotMatterAndTheCallersListStaysAsGiven) {
  Skill a = workedExample();
  Skill b = workedExample();
  std::swap(b.Files[0], b.Files[1]);
  EXPECT_EQ(BuildManifest(a), BuildManifest(b));
  // The sorting must happen on a copy.
  EXPECT_EQ(a.Files[0].Path, "b.txt");
}

TEST(BuildManifestTest, SourceAndIDAreDistinctParts) {
  Skill swapped = workedExample();
  std::swap(swapped.ID, swapped.Source);
  EXPECT_NE(BuildManifest(swapped).Hash, BuildManifest(workedExample()).Hash);
}

TEST(BuildManifestTest, LargeBundlesHashAsSmallOnesDo) {
  // Large enough for the helper threads; the sequential stream is the reference.
  Skill s{"id", "src", "n", "", "doc", {}};
  // An empty description still contributes its own part, "0:".
  std::string stream = "2:v1\n3:src\n2:id\n1:n\n0:\n3:doc\n";
  std::vector<File> files;
  for (int i = 0; i < 40; ++i) {
    std::string content(65536 + i, static_cast<char>('a' + i % 26));
    // Starting at f100 keeps three digits in each name up to f139, so text order equals creation
    // order.
    files.push_back({fmt::format("f{}", 100 + i), content});
  }
  for (const File& f : files) {
    stream += fmt::format("{}:{}\n71:sha256:{}\n{}:{}\n", f.Path.size(), f.Path,
                          Sha256Hex(f.Content), f.Content.size(), f.Content);
  }
  // The stream was built in ascending order, and the skill now gets the files backwards. From here
  // files.front() is f139, the last entry of the sorted manifest.
  std::reverse(files.begin(), files.end());
  s.Files = files;
  auto check = [&] {
    Manifest m = BuildManifest(s);
    EXPECT_EQ(m.Hash, "sha256:" + Sha256Hex(stream));
    EXPECT_EQ(m.FileCount, 40);
    EXPECT_EQ(m.Files.front().Path, "f100");
    EXPECT_EQ(m.Files.back().SHA256, "sha256:" + Sha256Hex(files.front().Content));
  };
  check();
  // Held to one processor there is no helper: the caller's thread computes them all.
  if (!testsupport::RunPinned(1, check)) GTEST_SKIP() << "the processor mask cannot be set here";
}

TEST(SlugTest, Table) {
  struct Case {
    const char* name;
    const char* want;
  };
  // A run of other characters becomes a single dash, and dashes at the ends are dropped. In "café
  // bar" the two bytes of é and the blank together give one dash. If nothing is left, the slug is
  // "skill".
  for (const Case& c : std::vector<Case>{
           {"", "skill"},
           {"___", "skill"},
           {"\xe6\x8a\x80\xe8\x83\xbd", "skill"},  // Chinese characters only
           {"My Skill, version 2!", "my-skill-version-2"},
           {"  --Deploy__Helper--  ", "deploy-helper"},
           {"caf\xc3\xa9 bar", "caf-bar"},
       }) {
    EXPECT_EQ(Slug(c.name), c.want) << c.name;
  }
}

TEST(IsLocalPreviewBuiltinTest, NeedsBothIDAndSource) {
  EXPECT_TRUE(IsLocalPreviewBuiltin("builtin:tavix-local-preview", "builtin"));
  EXPECT_FALSE(IsLocalPreviewBuiltin("builtin:tavix-local-preview", "local"));
  EXPECT_FALSE(IsLocalPreviewBuiltin("tavix-local-preview", "builtin"));
}

}  // namespace
}  // namespace tavix::skillbundle
