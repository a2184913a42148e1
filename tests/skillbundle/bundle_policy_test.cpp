/*
 * Checks which files of a local skill folder may go into a bundle. Paths are first brought to one
 * relative, forward-slash form or refused; directory and file rules then decide what is skipped,
 * and fixed limits bound the rest. A path that cannot be normalised counts as skipped, so the
 * filters also keep out paths that leave the folder.
 */
#include "skillbundle/bundle_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::skillbundle {
namespace {

TEST(NormalizePathTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Backslashes count as separators before the checks, so "..\x" is refused like "../x". What
  // matters is where the path ends up: "a/b/../c" stays inside and becomes a/c, "a/../../x" climbs
  // out, and "..x" is an ordinary name.
  for (const Case& c : std::vector<Case>{
           {"", nullptr},
           {"  ", nullptr},
           {".", nullptr},
           {"./", nullptr},
           {"/etc/passwd", nullptr},
           {"\\etc\\passwd", nullptr},
           {"..", nullptr},
           {"../x", nullptr},
           {"a/../../x", nullptr},
           {"..\\x", nullptr},
           {"a\\b.txt", "a/b.txt"},
           {" docs//guide/./intro.md/ ", "docs/guide/intro.md"},
           {"a/b/../c", "a/c"},
           {"..x", "..x"},
       }) {
    NormalizedPath got = NormalizePath(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.OK) << c.in << " gave " << got.Path;
    } else {
      EXPECT_TRUE(got.OK) << c.in;
      EXPECT_EQ(got.Path, c.want) << c.in;
    }
  }
}

TEST(ShouldSkipDirTest, Table) {
  // Names are compared whole, without surrounding blanks and in any case: " Build " is skipped,
  // "builds" is not. A leading dot is enough to skip a directory.
  for (const char* name : {"", " ", ".git", ".GitHub", "node_modules", " Build ", "DIST",
                           "__pycache__", ".venv", "venv", "env", "coverage", "target", ".anything"}) {
    EXPECT_TRUE(ShouldSkipDir(name)) << name;
  }
  for (const char* name : {"src", "scripts", "builds", "environment", "docs"}) {
    EXPECT_FALSE(ShouldSkipDir(name)) << name;
  }
}

TEST(ShouldSkipFileTest, Table) {
  struct Case {
    const char* path;
    bool skip;
  };
  // The directory rules apply to the parents only and the file rules to the last part, which is
  // why "build" is kept and "Build/out.txt" is not.
  for (const Case& c : std::vector<Case>{
           {"docs/.hidden.md", true},
           {"node_modules/x/index.js", true},
           {"assets/logo.PNG", true},
           {"LICENSE", true},
           {"License.TXT", true},
           {"sub/SKILL.md", true},
           {"skill.md", true},
           {".DS_Store", true},
           {"Build/out.txt", true},      // a skipped directory in any case
           {"a/.cache/b.txt", true},     // at any depth
           {"../escape.sh", true},
           {"/abs/run.sh", true},
           {"", true},
           {"data/model.sqlite3", true},
           {"lib/tool.so", true},
           {"scripts/run.sh", false},
           {"README.md", false},
           {"build", false},             // a file named build, no directory
           {"docs/build.md", false},
           {"scripts\\run.sh", false},
           {"Makefile", false},
           {"notes.tar.md", false},      // only the last extension counts
       }) {
    EXPECT_EQ(ShouldSkipFile(c.path), c.skip) << c.path;
  }
}

// LICENSE and the logo are skipped by ShouldSkipFile but pass here.
TEST(ShouldSkipPathTest, LooksOnlyAtDirectories) {
  EXPECT_FALSE(ShouldSkipPath("LICENSE"));
  EXPECT_FALSE(ShouldSkipPath("assets/logo.png"));
  EXPECT_TRUE(ShouldSkipPath("dist/bundle.js"));
  EXPECT_TRUE(ShouldSkipPath("a/../../b"));
}

TEST(IsLikelyBinaryPathTest, Table) {
  // The extension is taken from the last path part, and ".png" counts as having one.
  for (const char* p : {"a.png", "x/y/Photo.JPEG", "f.woff2", "pkg.jar", "m.wasm", ".png"}) {
    EXPECT_TRUE(IsLikelyBinaryPath(p)) << p;
  }
  for (const char* p : {"README", "a.md", "x.png/readme", "png", "a.pngx", "script.py"}) {
    EXPECT_FALSE(IsLikelyBinaryPath(p)) << p;
  }
}

// The byte limits are 8 MiB (8 * 1024 * 1024) and 1 MiB.
TEST(LimitErrorsTest, NameTheLimits) {
  EXPECT_EQ(TooManyFilesError().Message(), "local skill exceeds 128 files");
  EXPECT_EQ(TotalSizeError().Message(), "local skill exceeds 8388608 bytes in total");
  EXPECT_EQ(SkillDocumentSizeError().Message(), "SKILL.md exceeds 1048576 bytes");
}

}  // namespace
}  // namespace tavix::skillbundle
